// Benchmark: a 20 MiB flood (`cat` of a file) through the same broker and daemon into (a) the
// console and (b) the simplest web terminal a user could write: a page that is only xterm.js
// fed by a bare /ui WebSocket on its main thread, writing every terminal.output as it comes and
// sending onData as terminal.input. The two alternate in one run (which goes first alternates
// too); each is timed from the first flood byte reaching the page's socket to the last line
// drawn. Target: console <= 1.15x the minimal page, median of the pairs. xterm.js alone writing
// the same bytes in the same page is kept for information. During every flood a command is
// typed; it must reach the shell (and its output appear).
//
// The minimal page is not shipped by the broker: the benchmark opens the broker's own /healthz
// (same origin, so its socket carries the login cookie and an allowed Origin, as the console's
// does) and builds the page there from a script: xterm.js and its fit addon from /vendor, the
// same size, font and theme as the console's terminal. The broker's Content-Security-Policy
// holds there too, so it loads js/xterm-csp.js as the console does: xterm.js draws no styles
// under that policy without it.
//
// The browser is driven without DevTools network instrumentation (bare-chromium.mjs says why).
//
// Run from the top of the repository after building the dev preset:
//   NOLVA_BROKER_BIN=build/dev/nolva-broker NOLVAD_BIN=build/dev/nolvad \
//   NOLVA_FAKE_BIN_DIR=build/dev/tests/fakes/bin node console/bench/flood.mjs
// (chromium from PATH, or NOLVA_CHROMIUM; NOLVA_BENCH_RUNS pairs, 5 by default.) Prints one
// line per figure.

import fs from 'node:fs';
import path from 'node:path';
import { World, bins } from '../tests/harness.mjs';
import { BareChromium } from './bare-chromium.mjs';

const kBytes = 20 * 1024 * 1024;
const kChunk = 16384; // what the daemon puts in one terminal.output
const kRuns = Math.max(1, Number(process.env.NOLVA_BENCH_RUNS || 5));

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
  return floodWithTypedCommand(browser, {
    started: () => browser.waitForInWorker('the flood to start', () => self.bench.first > 0, null, 60000),
    measure: async () => {
      const { drawn, keyAt } = await browser.evaluate(() => window.bench);
      const { first, last, inputSentAt } = await browser.evaluateInWorker(() => self.bench);
      return { ms: drawn - first, arrivalMs: last - first, keyToSendMs: inputSentAt.map((t, i) => t - (keyAt[i] || t)) };
    },
    has: shownTerminalHas,
  });
}

/// The flood as both pages run it: `cat flood.txt` in the terminal that has the keyboard and,
/// once it has started (`started` waits for that), a command typed while it runs, which the
/// shell runs after cat. `measure` reads the figures once the flood is drawn, before the typed
/// command's output moves them; `has(text)`, run in the page, tells whether its terminal shows
/// `text`. Returns what `measure` read.
async function floodWithTypedCommand(browser, { started, measure, has }) {
  await browser.type('cat flood.txt');
  await browser.pressEnter();
  await started();
  const marker = `typed-${Math.floor(Math.random() * 1e6)}`;
  await browser.type(`echo ${marker.replace('-', '-""')}`);
  await browser.pressEnter();
  await browser.waitFor('the flood to be drawn', () => window.bench.drawn > 0, null, 300000);
  const figures = await measure();
  await browser.waitFor('the command typed during the flood to run', has, marker, 120000);
  return figures;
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

// The minimal page, built in the broker's /healthz document (see the header). Leaves
// `window.bench` = {first, drawn, ready}: the first big terminal.output received, the end marker
// drawn, the shell's first output seen.
async function minimalPage({ width, height, machineId, workspaceId }) {
  document.body.replaceChildren();
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = '/vendor/xterm.css';
  await new Promise((resolve) => { link.onload = resolve; document.head.append(link); });
  const { Terminal } = await import('/vendor/xterm.mjs');
  const { FitAddon } = await import('/vendor/addon-fit.mjs');
  const { mirrorInlineStyles } = await import('/js/xterm-csp.js');
  const host = document.createElement('div');
  host.style.width = `${width}px`;
  host.style.height = `${height}px`;
  document.body.append(host);
  mirrorInlineStyles(host);
  const term = new Terminal({ scrollback: 5000, fontSize: 14,
    fontFamily: 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace',
    theme: { background: '#101418', foreground: '#e6e6e6' } });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(host);
  fit.fit();
  const now = () => performance.timeOrigin + performance.now();
  window.bench = { ...window.bench, first: 0, drawn: 0, ready: false, armed: false };
  const rows = host.querySelector('.xterm-rows');
  const observer = new MutationObserver(() => {
    if (!window.bench.drawn && rows.textContent.includes('FLOOD-END')) window.bench.drawn = now();
  });
  observer.observe(rows, { childList: true, subtree: true, characterData: true });

  const socket = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ui`);
  await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onclose = reject; });
  const to = { kind: 'daemon', machineId };
  let terminalId = null;
  let inputSeq = 0;
  socket.onmessage = (event) => {
    const c = JSON.parse(event.data).content;
    if (c.type === 'terminal.created' && c.requestId === 'min_create') {
      terminalId = c.terminalId;
      inputSeq = c.nextInputSeq;
    } else if (c.type === 'terminal.output' && (c.terminalId === terminalId || !terminalId)) {
      const bytes = Uint8Array.fromBase64(c.data);
      if (window.bench.armed && !window.bench.first && bytes.length > 8192) window.bench.first = now();
      term.write(bytes);
      window.bench.ready = true;
    }
  };
  term.onData((data) => {
    if (!terminalId) return;
    socket.send(JSON.stringify({ v: 1, id: `min_in_${inputSeq}`, to, content: { type: 'terminal.input', terminalId, seq: inputSeq, data } }));
    inputSeq += 1;
  });
  socket.send(JSON.stringify({ v: 1, id: 'min_create', to, content: { type: 'terminal.create.requested', requestId: 'min_create', workspaceId, cols: term.cols, rows: term.rows } }));
  host.querySelector('.xterm-helper-textarea').focus();
  const grid = host.querySelector('.xterm-screen');
  return [grid.clientWidth, grid.clientHeight];
}

async function minimalRun(browser, setup) {
  await browser.goto(`${world.origin}/healthz`);
  await browser.waitFor('a page without the console', (url) => location.href === url && document.readyState === 'complete',
    `${world.origin}/healthz`);
  const grid = await browser.evaluate(minimalPage, setup);
  if (grid.join('x') !== setup.grid.join('x')) {
    throw new Error(`the minimal page draws a ${grid.join('x')} px grid, the console ${setup.grid.join('x')} px`);
  }
  await browser.waitFor('the minimal page\'s shell', () => window.bench.ready);
  await browser.evaluate(() => { window.bench.armed = true; });
  const { first, drawn } = await floodWithTypedCommand(browser, {
    started: () => browser.waitFor('the flood to start', () => window.bench.first > 0, null, 60000),
    measure: () => browser.evaluate(() => window.bench),
    has: (text) => document.querySelector('.xterm-rows').textContent.includes(text),
  });
  await browser.type('exit');
  await browser.pressEnter();
  await browser.goto(`${world.origin}/`);
  await waitForTerminal(browser);
  return drawn - first;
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
  const minimalMs = [];
  const aloneMs = [];
  const keyLag = [];
  const arrival = [];
  const workspaceId = await browser.evaluate(() => sessionStorage.getItem('nolva.workspace'));
  // The console's terminal element, whose size the minimal page copies; the size of the cell
  // grid drawn in it shows that both terminals have the same columns and rows.
  const setup = await browser.evaluate(() => {
    const screen = document.querySelector('.term:not([hidden]) .term-screen');
    const grid = screen.querySelector('.xterm-screen');
    return { width: screen.clientWidth, height: screen.clientHeight, grid: [grid.clientWidth, grid.clientHeight] };
  });
  setup.machineId = world.machineId;
  setup.workspaceId = workspaceId;
  for (let run = 0; run < kRuns; run += 1) {
    const consoleFirst = run % 2 === 0;
    let c;
    let m;
    if (consoleFirst) {
      c = await consoleRun(browser);
      m = await minimalRun(browser, setup);
    } else {
      m = await minimalRun(browser, setup);
      c = await consoleRun(browser);
    }
    consoleMs.push(c.ms);
    minimalMs.push(m);
    keyLag.push(...c.keyToSendMs);
    arrival.push(c.arrivalMs);
    aloneMs.push(await xtermAloneRun(browser));
    console.log(`pair ${run + 1} (${consoleFirst ? 'console first' : 'minimal page first'}): console ${c.ms.toFixed(0)} ms, minimal page ${m.toFixed(0)} ms, ${(c.ms / m).toFixed(2)}x`);
  }
  const median = (xs) => {
    const sorted = [...xs].sort((a, b) => a - b);
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  };
  const c = median(consoleMs);
  const m = median(minimalMs);
  const a = median(aloneMs);
  const ratios = consoleMs.map((x, i) => x / minimalMs[i]);
  console.log(`flood 20 MiB through the console: median ${c.toFixed(0)} ms (runs ${consoleMs.map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`the same flood through a minimal page (xterm.js and a bare /ui WebSocket): median ${m.toFixed(0)} ms (runs ${minimalMs.map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`ratio console / minimal page: median of the pairs ${median(ratios).toFixed(2)}x (pairs ${ratios.map((x) => x.toFixed(2)).join(', ')}); of the medians ${(c / m).toFixed(2)}x (target <= 1.15x)`);
  console.log(`for information, xterm.js alone writing the same bytes in the same page: median ${a.toFixed(0)} ms (runs ${aloneMs.map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`of which the bytes took to arrive at the console's worker: median ${median(arrival).toFixed(0)} ms`);
  console.log(`keystroke during the flood: reached the shell; key to terminal.input sent, median ${median(keyLag).toFixed(1)} ms, worst ${Math.max(...keyLag).toFixed(1)} ms`);
} finally {
  if (browser) await browser.close();
  await world.stop();
}
