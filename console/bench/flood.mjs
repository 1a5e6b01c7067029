// Benchmark: a 20 MiB flood (`cat` of a file) in a terminal of the console, from the first
// flood byte reaching the page (its socket's worker) to the last line drawn, beside xterm.js
// alone writing the same bytes in the same page (same element size, same chunks). Target:
// console <= 1.3x xterm.js. While the flood runs a command is typed; it must reach the shell
// (and its output appear).
//
// The browser is driven without DevTools network instrumentation (bare-chromium.mjs says why).
//
// Run from the top of the repository after building the dev preset:
//   NOLVA_BROKER_BIN=build/dev/nolva-broker NOLVAD_BIN=build/dev/nolvad \
//   NOLVA_FAKE_BIN_DIR=build/dev/tests/fakes/bin node console/bench/flood.mjs
// (chromium from PATH, or NOLVA_CHROMIUM.) Prints one line per figure.

import fs from 'node:fs';
import path from 'node:path';
import { World, bins } from '../tests/harness.mjs';
import { BareChromium } from './bare-chromium.mjs';

const kBytes = 20 * 1024 * 1024;
const kChunk = 16384; // what the daemon puts in one terminal.output
const kRuns = Number(process.env.NOLVA_BENCH_RUNS || 3);

function floodText() {
  const lines = [];
  let size = 0;
  for (let n = 0; size < kBytes - 64; n += 1) {
    const line = `${String(n).padStart(10, '0')} the quick brown fox jumps over the lazy dog 0123456789\n`;
    lines.push(line);
    size += line.length;
  }
  let text = lines.join('');
  const end = 'FLOOD-END\n';
  text = text.slice(0, kBytes - end.length) + end;
  return text;
}

// Times are taken as performance.timeOrigin + performance.now() (the page's and the worker's
// clocks start at different moments).
//
// Installed in the page before its scripts: the keystrokes typed while armed, and (see
// watchForEnd) the first frame where a row shows the end marker.
function instrument() {
  window.bench = { armed: false, drawn: 0, keyAt: [] };
  window.addEventListener('keydown', () => {
    if (window.bench.armed) window.bench.keyAt.push(performance.timeOrigin + performance.now());
  }, true);
}

// Installed in the console's socket worker before its script, on whichever socket it uses:
// the first and last big terminal.output received and the terminal.input sent while armed.
function instrumentWorker() {
  self.bench = { armed: false, first: 0, last: 0, inputSentAt: [] };
  const now = () => performance.timeOrigin + performance.now();
  const received = (data) => {
    if (!self.bench.armed || typeof data !== 'string' || !data.includes('"terminal.output"')) return;
    if (!self.bench.first && data.length > 8192) self.bench.first = now();
    if (self.bench.first) self.bench.last = now();
  };
  const sent = (data) => {
    if (self.bench.armed && typeof data === 'string' && data.includes('"terminal.input"')) self.bench.inputSentAt.push(now());
  };
  if (self.WebSocketStream) {
    const opened = Object.getOwnPropertyDescriptor(self.WebSocketStream.prototype, 'opened').get;
    Object.defineProperty(self.WebSocketStream.prototype, 'opened', {
      get() {
        return opened.call(this).then((streams) => {
          const getReader = streams.readable.getReader.bind(streams.readable);
          streams.readable.getReader = (...args) => {
            const reader = getReader(...args);
            const read = reader.read.bind(reader);
            reader.read = () => read().then((result) => { if (!result.done) received(result.value); return result; });
            return reader;
          };
          const getWriter = streams.writable.getWriter.bind(streams.writable);
          streams.writable.getWriter = (...args) => {
            const writer = getWriter(...args);
            const write = writer.write.bind(writer);
            writer.write = (data) => { sent(data); return write(data); };
            return writer;
          };
          return streams;
        });
      },
    });
  }
  const Native = self.WebSocket;
  self.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => received(event.data));
      const send = this.send.bind(this);
      this.send = (data) => { sent(data); send(data); };
    }
  };
}

async function watchForEnd(browser, selector) {
  await browser.evaluate((sel) => {
    const rows = document.querySelector(sel);
    window.bench.drawn = 0;
    const observer = new MutationObserver(() => {
      if (!window.bench.drawn && rows.textContent.includes('FLOOD-END')) {
        window.bench.drawn = performance.timeOrigin + performance.now();
        observer.disconnect();
      }
    });
    observer.observe(rows, { childList: true, subtree: true, characterData: true });
  }, selector);
}

const kShownRows = '.term:not([hidden]) .xterm-rows';

function shownTerminalHas(text) {
  return document.querySelector('.term:not([hidden]) .xterm-rows')?.textContent.includes(text);
}

async function consoleRun(browser) {
  await browser.evaluate(() => { window.bench.armed = false; window.bench.keyAt = []; });
  await browser.evaluateInWorker(() => { self.bench.armed = false; });
  await browser.evaluate(() => document.querySelector('.term:not([hidden]) .xterm-helper-textarea').focus());
  await browser.type('clear');
  await browser.pressEnter();
  // The last run's end marker must be gone before the watch for this run's begins.
  await browser.waitFor('the screen to clear',
    (sel) => !document.querySelector(sel).textContent.includes('FLOOD-END'), kShownRows);
  await watchForEnd(browser, kShownRows);
  await browser.evaluate(() => { window.bench.armed = true; });
  await browser.evaluateInWorker(() => { Object.assign(self.bench, { armed: true, first: 0, last: 0, inputSentAt: [] }); });
  await browser.type('cat flood.txt');
  await browser.pressEnter();
  await browser.waitForInWorker('the flood to start', () => self.bench.first > 0, null, 60000);
  // A command typed while the flood runs: the shell gets it and runs it after cat.
  const marker = `typed-${Math.floor(Math.random() * 1e6)}`;
  await browser.type(`echo ${marker.replace('-', '-""')}`);
  await browser.pressEnter();
  await browser.waitFor('the flood to be drawn', () => window.bench.drawn > 0, null, 300000);
  const { drawn, keyAt } = await browser.evaluate(() => window.bench);
  const { first, last, inputSentAt } = await browser.evaluateInWorker(() => self.bench);
  await browser.waitFor('the command typed during the flood to run', shownTerminalHas, marker, 120000);
  return { ms: drawn - first, arrivalMs: last - first, keyToSendMs: inputSentAt.map((t, i) => t - (keyAt[i] || t)) };
}

async function xtermAloneRun(browser) {
  return browser.evaluate(async ({ bytes, chunk }) => {
    const { Terminal } = await import('/vendor/xterm.mjs');
    const { FitAddon } = await import('/vendor/addon-fit.mjs');
    const shown = document.querySelector('.term:not([hidden]) .term-screen');
    // A screen of the same size beside the console's, holding a bare xterm.js fitted to it.
    const host = document.createElement('div');
    host.className = 'term-screen';
    host.style.width = `${shown.clientWidth}px`;
    host.style.height = `${shown.clientHeight}px`;
    shown.after(host);
    const term = new Terminal({ scrollback: 5000, fontSize: 14,
      fontFamily: 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace',
      theme: { background: '#101418', foreground: '#e6e6e6' } });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(host);
    fit.fit();
    shown.hidden = true;
    host.scrollIntoView();
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const data = new TextEncoder().encode(bytes);
    const rows = host.querySelector('.xterm-rows');
    const start = performance.now();
    const drawn = new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if (rows.textContent.includes('FLOOD-END')) { observer.disconnect(); resolve(performance.now()); }
      });
      observer.observe(rows, { childList: true, subtree: true, characterData: true });
    });
    for (let i = 0; i < data.length; i += chunk) term.write(data.subarray(i, i + chunk));
    const end = await drawn;
    term.dispose();
    host.remove();
    shown.hidden = false;
    return end - start;
  }, { bytes: fs.readFileSync(path.join(globalThis.floodFile)).toString('latin1'), chunk: kChunk });
}

// The same flood received by a bare WebSocket of the same origin, decoded and thrown away: how
// fast the bytes can arrive at all (daemon, broker and socket), before anything is drawn. The
// console's own connection would receive the flood too (it follows the machine), so the tab
// leaves the console for this and comes back to it after.
async function transportOnlyRun(browser, machineId, workspaceId) {
  await browser.goto(`${world.origin}/healthz`);
  await browser.waitFor('a page without the console', (url) => location.href === url && document.readyState === 'complete',
    `${world.origin}/healthz`);
  const ms = await browser.evaluate(async ({ machineId, workspaceId }) => {
    const socket = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ui`);
    await new Promise((resolve) => { socket.onopen = resolve; });
    const to = { kind: 'daemon', machineId };
    let terminalId = null;
    let first = 0;
    let last = 0;
    const done = new Promise((resolve) => {
      socket.onmessage = (event) => {
        const c = JSON.parse(event.data).content;
        if (c.type === 'terminal.created' && c.requestId === 'bench_create') {
          terminalId = c.terminalId;
          socket.send(JSON.stringify({ v: 1, id: 'bench_in', to, content: { type: 'terminal.input', terminalId, seq: 0, data: 'cat flood.txt; exit\n' } }));
        } else if (c.type === 'terminal.output' && c.terminalId === terminalId) {
          const bytes = Uint8Array.fromBase64(c.data);
          if (!first && bytes.length > 8192) first = performance.now();
          if (first) last = performance.now();
        } else if (c.type === 'terminal.exited' && c.terminalId === terminalId) {
          resolve();
        }
      };
    });
    socket.send(JSON.stringify({ v: 1, id: 'bench_create', to, content: { type: 'terminal.create.requested', requestId: 'bench_create', workspaceId, cols: 80, rows: 24 } }));
    await done;
    socket.close();
    return last - first;
  }, { machineId, workspaceId });
  await browser.goto(`${world.origin}/`);
  await waitForTerminal(browser);
  return ms;
}

async function waitForTerminal(browser) {
  await browser.waitFor('a running terminal', () => document.querySelector('.term:not([hidden]) .term-status')?.textContent.includes('Running'));
}

function clickByText({ selector, text }) {
  const node = [...document.querySelectorAll(selector)].find((n) => n.textContent.trim().includes(text));
  node?.click();
  return Boolean(node);
}

const world = new World();
let browser;
try {
  await world.start({ browser: false });
  globalThis.floodFile = path.join(world.workspace, 'flood.txt');
  fs.writeFileSync(globalThis.floodFile, floodText());
  browser = await BareChromium.launch(bins.chromium);
  await browser.addInitScript(instrument);
  await browser.addWorkerInitScript(instrumentWorker);
  await browser.goto(world.loginUrl);
  await browser.waitFor('the console after the login', (origin) => location.href === `${origin}/` && document.readyState === 'complete', world.origin);
  await browser.waitFor('the workspace', clickByText, { selector: 'button', text: 'project' });
  await browser.waitFor('the Terminals tab', clickByText, { selector: '[role=tab]', text: 'Terminals' });
  await browser.waitFor('the New terminal button', clickByText, { selector: 'button', text: 'New terminal' });
  await waitForTerminal(browser);
  const consoleMs = [];
  const aloneMs = [];
  const keyLag = [];
  const arrival = [];
  const transport = [];
  const workspaceId = await browser.evaluate(() => sessionStorage.getItem('nolva.workspace'));
  for (let run = 0; run < kRuns; run += 1) {
    const c = await consoleRun(browser);
    consoleMs.push(c.ms);
    keyLag.push(...c.keyToSendMs);
    arrival.push(c.arrivalMs);
    aloneMs.push(await xtermAloneRun(browser));
    transport.push(await transportOnlyRun(browser, world.machineId, workspaceId));
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const c = median(consoleMs);
  const a = median(aloneMs);
  console.log(`flood 20 MiB through the console: median ${c.toFixed(0)} ms (runs ${consoleMs.map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`xterm.js alone, same bytes, same page: median ${a.toFixed(0)} ms (runs ${aloneMs.map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`of which the bytes took to arrive at the page: median ${median(arrival).toFixed(0)} ms`);
  console.log(`a bare WebSocket of the same origin receiving the same flood (nothing drawn): median ${median(transport).toFixed(0)} ms`);
  console.log(`ratio ${(c / a).toFixed(2)}x (target <= 1.30x)`);
  console.log(`keystroke during the flood: reached the shell; key to terminal.input sent, median ${median(keyLag).toFixed(1)} ms, worst ${Math.max(...keyLag).toFixed(1)} ms`);
} finally {
  if (browser) await browser.close();
  await world.stop();
}
