// Chromium driven over its DevTools pipe with nothing but page scripts and input events: no
// Network domain is ever enabled. Playwright enables it on every page, and the browser then
// copies every WebSocket frame into a DevTools event for the driver, which on a flood costs
// about as much as the flood itself. A person's browser does none of that, so the figures of
// the flood benchmark are taken here.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export class BareChromium {
  /// Starts headless chromium with a fresh profile and one page of `width` x `height`.
  static async launch(executable, { width = 1280, height = 860 } = {}) {
    const browser = new BareChromium();
    browser.profile = fs.mkdtempSync(path.join(os.tmpdir(), 'nolva-bench-chromium-'));
    browser.process = spawn(executable, [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage', '--remote-debugging-pipe', `--user-data-dir=${browser.profile}`,
      `--window-size=${width},${height}`, 'about:blank',
    ], { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
    browser.pending = new Map();
    browser.nextId = 0;
    browser.workerScript = null;
    browser.workers = [];
    let received = '';
    browser.process.stdio[4].on('data', (chunk) => {
      received += chunk.toString('utf8');
      for (let end = received.indexOf('\0'); end >= 0; end = received.indexOf('\0')) {
        const message = JSON.parse(received.slice(0, end));
        received = received.slice(end + 1);
        if (message.id === undefined) {
          browser.event(message);
          continue;
        }
        const waiter = browser.pending.get(message.id);
        if (!waiter) continue;
        browser.pending.delete(message.id);
        if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
        else waiter.resolve(message.result);
      }
    });
    const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
    browser.sessionId = sessionId;
    await browser.page('Page.enable');
    await browser.page('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
    return browser;
  }

  send(method, params = {}, sessionId = undefined) {
    this.nextId += 1;
    const id = this.nextId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.process.stdio[3].write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    });
  }

  /// A command to the page's session.
  page(method, params = {}) {
    return this.send(method, params, this.sessionId);
  }

  /// Runs `fn(arg)` in the page and returns its (awaited, JSON-able) result.
  evaluate(fn, arg) {
    return this.evaluateIn(this.sessionId, 'the page', fn, arg);
  }

  async evaluateIn(sessionId, where, fn, arg) {
    const expression = `(${fn.toString()})(${JSON.stringify(arg)})`;
    const answer = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
    if (answer.exceptionDetails) throw new Error(`in ${where}: ${answer.exceptionDetails.exception?.description ?? answer.exceptionDetails.text}`);
    return answer.result.value;
  }

  /// Runs `source` in every document before its own scripts.
  addInitScript(fn) {
    return this.page('Page.addScriptToEvaluateOnNewDocument', { source: `(${fn.toString()})()` });
  }

  /// Runs `fn` in every dedicated worker of the page before the worker's own script; the
  /// workers' sessions are in `workers`, newest last.
  async addWorkerInitScript(fn) {
    this.workerScript = `(${fn.toString()})()`;
    await this.page('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: true, flatten: true });
  }

  async event({ method, params, sessionId }) {
    if (method !== 'Target.attachedToTarget' || sessionId !== this.sessionId) return;
    const worker = params.sessionId;
    if (params.targetInfo.type === 'worker' && this.workerScript) {
      this.workers.push(worker);
      await this.send('Runtime.evaluate', { expression: this.workerScript }, worker).catch(() => {});
    }
    await this.send('Runtime.runIfWaitingForDebugger', {}, worker).catch(() => {});
  }

  /// evaluate(), in the newest worker of the page.
  evaluateInWorker(fn, arg) {
    return this.evaluateIn(this.workers[this.workers.length - 1], 'the worker', fn, arg);
  }

  async goto(url) {
    await this.page('Page.navigate', { url });
  }

  /// Polls `fn(arg)` in the page until it returns something truthy.
  waitFor(what, fn, arg, timeoutMs = 30000) {
    return this.poll(what, () => this.evaluate(fn, arg), timeoutMs);
  }

  /// waitFor(), in the newest worker of the page.
  waitForInWorker(what, fn, arg, timeoutMs = 30000) {
    return this.poll(what, () => this.evaluateInWorker(fn, arg), timeoutMs);
  }

  async poll(what, evaluate, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await evaluate().catch(() => null);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  /// Types `text` key by key into the focused element, as a person would.
  async type(text) {
    for (const key of text) {
      await this.page('Input.dispatchKeyEvent', { type: 'keyDown', key, text: key, unmodifiedText: key });
      await this.page('Input.dispatchKeyEvent', { type: 'keyUp', key });
    }
  }

  async pressEnter() {
    const key = { key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, nativeVirtualKeyCode: 13 };
    await this.page('Input.dispatchKeyEvent', { type: 'keyDown', ...key, text: '\r', unmodifiedText: '\r' });
    await this.page('Input.dispatchKeyEvent', { type: 'keyUp', ...key });
  }

  async close() {
    await this.send('Browser.close').catch(() => {});
    await new Promise((resolve) => {
      if (this.process.exitCode !== null || this.process.signalCode !== null) resolve();
      else this.process.once('exit', resolve);
      setTimeout(() => { this.process.kill('SIGKILL'); resolve(); }, 5000).unref();
    });
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}
