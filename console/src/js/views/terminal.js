// One terminal: its xterm.js instance, the next input seq, the next output position, and the
// replay rule (ask from the position after the last byte drawn; on `resynchronized` clear and
// redraw). Output is written strictly in seq order, whatever arrives twice or out of turn.

import { Terminal } from '/vendor/xterm.mjs';
import { FitAddon } from '/vendor/addon-fit.mjs';
import { el, errorText } from '../el.js';
import { KeyBar } from './keybar.js';
import { RequestError } from '../connection.js';

const kKeptInputs = 4096; // inputs kept until the daemon's nextInputSeq shows it has them

/// The bytes of a terminal.output or snapshot, which the connection's worker decoded.
function bytesOf(content) {
  if (content.bytes instanceof Uint8Array) return content.bytes;
  throw new RequestError('bad_output', 'the machine sent terminal output that is not base64');
}

export class TerminalView {
  constructor({ connection, store, machineId, workspaceId, onChange, onLeave }) {
    this.onLeave = onLeave || (() => {});
    this.connection = connection;
    this.store = store;
    this.machineId = machineId;
    this.workspaceId = workspaceId;
    this.onChange = onChange;
    this.terminalId = null;
    this.machineSince = null;
    this.nextSeq = null; // output position of the next byte to draw; null before the first snapshot
    this.inputSeq = null; // seq of the next input; null until the daemon told us
    this.unsent = []; // keystrokes typed before the terminal could take them
    this.sent = []; // [{seq, data}] sent and not yet known to have arrived
    this.held = []; // outputs that arrived while a snapshot was awaited
    this.undrawn = new Set(); // for each write xterm.js has not parsed yet, its done function
    this.snapshotPending = false;
    this.exited = false;
    this.exitCode = undefined;
    this.lost = false;
    this.statusText = 'Starting…';

    this.term = new Terminal({
      cursorBlink: true, scrollback: 5000, fontSize: 14, convertEol: false,
      fontFamily: 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace',
      theme: { background: '#101418', foreground: '#e6e6e6' },
    });
    this.fit = new FitAddon();
    this.term.loadAddon(this.fit);
    this.screen = el('div', { class: 'term-screen' });
    this.status = el('span', { role: 'status' }, this.statusText);
    this.statusLine = el('p', { class: 'term-status' }, this.status,
      el('span', { class: 'muted small term-hint' }, ' · F6 leaves the terminal'));
    this.error = el('div', { class: 'term-error' });
    this.keybar = new KeyBar((data) => this.input(data), () => this.term.modes.applicationCursorKeysMode,
      () => this.term.focus());
    this.element = el('section', { class: 'term', 'aria-label': 'Terminal' },
      this.screen, this.keybar.element, this.statusLine, this.error);
    this.opened = false;
    this.term.onData((data) => this.input(this.keybar.apply(data)));
    this.term.onBinary((data) => this.input(data));
    this.term.onResize(({ cols, rows }) => this.sendResize(cols, rows));
    // The terminal keeps Tab for the shell; F6 hands the keyboard back to the page.
    this.term.attachCustomKeyEventHandler((event) => {
      if (event.key !== 'F6' || event.ctrlKey || event.altKey || event.metaKey) return true;
      if (event.type === 'keydown') {
        event.preventDefault();
        this.onLeave();
      }
      return false;
    });
    this.resizeObserver = new ResizeObserver(() => this.refit());
  }

  get label() {
    if (!this.terminalId) return 'New terminal';
    return `Terminal ${this.terminalId.replace(/^.*_/, '')}`;
  }

  /// Puts xterm.js into the page (it measures its cells there) and follows the element's size.
  open() {
    if (this.opened) return;
    this.opened = true;
    this.term.open(this.screen);
    this.resizeObserver.observe(this.screen);
    this.refit();
  }

  refit() {
    if (!this.opened || !this.screen.isConnected || this.screen.offsetParent === null) return;
    cancelAnimationFrame(this.fitFrame);
    this.fitFrame = requestAnimationFrame(() => {
      try {
        this.fit.fit();
      } catch {
        // Not measurable while hidden; the next resize fits it.
      }
    });
  }

  setStatus(text) {
    this.statusText = text;
    this.status.textContent = text;
    this.onChange();
  }

  showError(error) {
    this.error.replaceChildren(el('p', { class: 'error', role: 'alert' }, errorText(error)));
  }

  clearError() {
    this.error.replaceChildren();
  }

  /// Starts a new shell in the workspace at the size the element allows.
  async create() {
    this.open();
    try {
      this.fit.fit();
    } catch {
      // keep xterm's default size
    }
    this.setStatus('Starting a shell…');
    try {
      const created = await this.connection.request(this.machineId, {
        type: 'terminal.create.requested', workspaceId: this.workspaceId,
        cols: this.term.cols, rows: this.term.rows,
      });
      this.bind(created.terminalId);
      this.nextSeq = 0;
      this.inputSeq = created.nextInputSeq;
      this.setStatus('Running');
      this.flushHeld();
      this.flushUnsent();
      if (created.cols !== this.term.cols || created.rows !== this.term.rows) {
        this.sendResize(this.term.cols, this.term.rows);
      }
    } catch (error) {
      this.setStatus('Not started');
      this.showError(error);
    }
  }

  bind(terminalId) {
    this.terminalId = terminalId;
    const machine = this.store.machines.get(this.machineId);
    this.machineSince = machine ? machine.since : null;
    this.onChange();
  }

  /// Shows a terminal that already runs (a reload, or one reopened from the inventory).
  attach(terminalId, since) {
    this.open();
    this.bind(terminalId);
    if (since) this.machineSince = since;
    this.requestSnapshot();
  }

  /// After the connection came back: fetch what was missed.
  resume() {
    if (!this.terminalId || this.lost) return;
    const machine = this.store.machines.get(this.machineId);
    if (machine && this.machineSince && machine.since !== this.machineSince) {
      // The daemon has restarted since: its terminals ended with it.
      this.lost = true;
      this.setStatus('Ended: the machine restarted, so this shell is gone');
      return;
    }
    this.requestSnapshot();
  }

  async requestSnapshot() {
    if (this.snapshotPending) return;
    this.snapshotPending = true;
    const content = { type: 'terminal.snapshot.requested', terminalId: this.terminalId };
    if (this.nextSeq !== null) content.fromSeq = this.nextSeq;
    try {
      const result = await this.connection.request(this.machineId, content);
      this.applySnapshot(result);
      this.clearError();
    } catch (error) {
      this.snapshotPending = false;
      this.held = [];
      if (error.code === 'terminal_not_found') {
        this.lost = true;
        this.setStatus('This terminal no longer exists on the machine');
      }
      this.showError(error);
    }
  }

  applySnapshot(result) {
    this.snapshotPending = false;
    const bytes = bytesOf(result);
    if (result.resynchronized || this.nextSeq === null) {
      // What we hold cannot be continued: redraw from what the machine kept.
      if (result.resynchronized) this.term.reset();
      this.draw(bytes);
    } else {
      this.writeAt(result.startSeq, bytes);
    }
    this.nextSeq = result.endSeq;
    this.inputSeq = result.nextInputSeq;
    this.sent = this.sent.filter((s) => s.seq >= result.nextInputSeq);
    if (!this.exited) this.setStatus('Running');
    this.flushHeld();
    // Inputs the daemon never got (lost with the connection) go again, with their seqs.
    for (const s of this.sent) this.sendInput(s.seq, s.data);
    if (this.sent.length) this.inputSeq = this.sent[this.sent.length - 1].seq + 1;
    this.flushUnsent();
  }

  flushHeld() {
    const held = this.held;
    this.held = [];
    for (const c of held) this.output(c);
  }

  /// terminal.output for this terminal.
  output(c) {
    if (this.nextSeq === null || this.snapshotPending) {
      this.held.push(c);
      return;
    }
    if (c.seq > this.nextSeq) {
      // Bytes are missing in between (lost with a connection): fetch them first.
      this.held.push(c);
      this.requestSnapshot();
      return;
    }
    this.writeAt(c.seq, bytesOf(c));
  }

  writeAt(seq, bytes) {
    const skip = this.nextSeq - seq;
    if (skip >= bytes.length) return;
    const fresh = skip > 0 ? bytes.subarray(skip) : bytes;
    this.draw(fresh);
    this.nextSeq = seq + bytes.length;
  }

  /// Gives xterm.js bytes to parse; the connection counts them until it has.
  draw(bytes) {
    const done = this.connection.track(bytes.length);
    this.undrawn.add(done);
    this.term.write(bytes, () => {
      this.undrawn.delete(done);
      done();
    });
  }

  exit(code) {
    this.exited = true;
    this.exitCode = code;
    this.setStatus(code === undefined ? 'Exited' : `Exited with code ${code}`);
  }

  input(data) {
    if (!data || this.exited || this.lost) return;
    const machine = this.store.machines.get(this.machineId);
    if (this.inputSeq === null || this.snapshotPending || !this.connection.open || (machine && !machine.online)) {
      this.unsent.push(data);
      return;
    }
    this.flushUnsent();
    this.sendOne(data);
  }

  flushUnsent() {
    if (this.inputSeq === null) return;
    const unsent = this.unsent;
    this.unsent = [];
    for (const data of unsent) this.sendOne(data);
  }

  sendOne(data) {
    const seq = this.inputSeq;
    this.inputSeq += 1;
    this.sent.push({ seq, data });
    if (this.sent.length > kKeptInputs) this.sent.shift();
    this.sendInput(seq, data);
  }

  sendInput(seq, data) {
    this.connection.send(this.machineId, { type: 'terminal.input', terminalId: this.terminalId, seq, data });
  }

  async sendResize(cols, rows) {
    if (!this.terminalId || this.exited || this.lost || !this.connection.open) return;
    try {
      await this.connection.request(this.machineId, {
        type: 'terminal.resize.requested', terminalId: this.terminalId, cols, rows,
      });
      this.clearError();
    } catch (error) {
      this.showError(error);
    }
  }

  focus() {
    this.term.focus();
  }

  dispose() {
    // Writes still queued in xterm.js may never be parsed now: they no longer hold the socket.
    for (const done of this.undrawn) done();
    this.undrawn.clear();
    this.resizeObserver.disconnect();
    this.term.dispose();
    this.element.remove();
  }
}
