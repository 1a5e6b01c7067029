// One terminal on the page: its xterm.js instance and its requests. The ordering rules (what
// to draw, hold or fetch, which bytes are a replay, which input goes with which seq) are
// terminal-stream.js; telling the terminal's answers from typing is terminal-answers.js.

import { Terminal } from '/vendor/xterm.mjs';
import { FitAddon } from '/vendor/addon-fit.mjs';
import { SearchAddon } from '/vendor/addon-search.mjs';
import { WebLinksAddon } from '/vendor/addon-web-links.mjs';
import { safeHref } from '../markdown-tree.js';
import { el, errorText } from '../el.js';
import { KeyBar } from './keybar.js';
import { RequestError } from '../connection.js';
import { TerminalStream } from '../terminal-stream.js';
import { AnswerGate } from '../terminal-answers.js';
import { panelState } from '../terminal-inventory.js';

/// The bytes of a terminal.output or snapshot, which the connection's worker decoded.
function bytesOf(content) {
  if (content.bytes instanceof Uint8Array) return content.bytes;
  throw new RequestError('bad_output', 'the machine sent terminal output that is not base64');
}

export class TerminalView {
  /// theme: the xterm.js theme to start with; toggleFull() switches the page's full-window mode.
  constructor({ connection, store, machineId, workspaceId, onChange, onLeave, theme, toggleFull }) {
    this.onLeave = onLeave || (() => {});
    this.toggleFull = toggleFull || (() => {});
    this.connection = connection;
    this.store = store;
    this.machineId = machineId;
    this.workspaceId = workspaceId;
    this.onChange = onChange;
    this.terminalId = null;
    this.machineSince = null;
    this.stream = new TerminalStream();
    this.undrawn = new Set(); // for each write xterm.js has not parsed yet, its done function
    this.exited = false;
    this.exitCode = undefined;
    this.lost = false;
    this.statusText = 'Starting…';

    this.term = new Terminal({
      cursorBlink: true, scrollback: 5000, fontSize: 14, convertEol: false,
      fontFamily: 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace',
      theme,
    });
    this.fit = new FitAddon();
    this.term.loadAddon(this.fit);
    this.search = new SearchAddon();
    this.term.loadAddon(this.search);
    // Links in the output open in a new tab, http(s) only, without a way back to this page.
    this.term.loadAddon(new WebLinksAddon((event, uri) => {
      const href = safeHref(uri);
      if (href) window.open(href, '_blank', 'noopener,noreferrer');
    }));
    // Copy on selection, as terminals on the desktop do; the clipboard may refuse (no focus).
    this.term.onSelectionChange(() => {
      const text = this.term.hasSelection() ? this.term.getSelection() : '';
      if (text && navigator.clipboard) navigator.clipboard.writeText(text).catch(() => {});
    });
    this.screen = el('div', { class: 'term-screen' });
    this.status = el('span', { role: 'status' }, this.statusText);
    this.statusLine = el('p', { class: 'term-status' }, this.status,
      el('span', { class: 'muted small term-hint' }, ' · F6 leaves the terminal'));
    this.error = el('div', { class: 'term-error' });
    this.keybar = new KeyBar((data) => this.input(data), () => this.term.modes.applicationCursorKeysMode,
      () => this.term.focus(), () => this.pasteFromClipboard());
    this.pasteBox = el('textarea', { class: 'paste-box', rows: '2', 'aria-label': 'Text to paste into the terminal' });
    this.pasteForm = el('form', { class: 'term-paste', hidden: true, onsubmit: (e) => { e.preventDefault(); this.pasteTyped(); } },
      el('label', {}, 'Paste here (long-press), then Send'), this.pasteBox,
      el('div', { class: 'row' }, el('button', { type: 'submit', class: 'primary' }, 'Send'),
        el('button', { type: 'button', onclick: () => { this.pasteForm.hidden = true; this.term.focus(); } }, 'Cancel')));
    this.searchInput = el('input', {
      type: 'text', class: 'term-search-input', 'aria-label': 'Search the scrollback', placeholder: 'Search the scrollback',
      onkeydown: (event) => this.searchKey(event),
      oninput: () => this.find('next', true),
    });
    this.searchNote = el('span', { class: 'muted small', role: 'status' });
    this.searchBar = el('div', { class: 'term-search', role: 'search', hidden: true }, this.searchInput,
      el('button', { type: 'button', 'aria-label': 'Previous match', onclick: () => this.find('previous') }, '↑'),
      el('button', { type: 'button', 'aria-label': 'Next match', onclick: () => this.find('next') }, '↓'),
      this.searchNote,
      el('button', { type: 'button', class: 'icon', 'aria-label': 'Close the search', onclick: () => this.closeSearch() }, '×'));
    this.tools = el('div', { class: 'term-tools' },
      el('button', { type: 'button', onclick: () => this.openSearch() }, 'Search'),
      el('button', { type: 'button', class: 'full-toggle', onclick: () => this.toggleFull() }, 'Full window'));
    this.element = el('section', { class: 'term', 'aria-label': 'Terminal' },
      this.tools, this.searchBar, this.screen, this.keybar.element, this.pasteForm, this.statusLine, this.error);
    this.opened = false;
    this.answers = new AnswerGate((data, typed) => this.input(typed ? this.keybar.apply(data) : data));
    this.term.onData((data) => this.answers.data(data));
    this.term.onBinary((data) => this.answers.data(data));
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

  setTheme(theme) {
    this.term.options.theme = theme;
  }

  openSearch() {
    this.searchBar.hidden = false;
    this.searchInput.focus();
    this.searchInput.select();
  }

  closeSearch() {
    this.searchBar.hidden = true;
    this.search.clearDecorations();
    this.term.clearSelection();
    this.term.focus();
  }

  searchKey(event) {
    if (event.key === 'Enter') {
      event.preventDefault();
      this.find(event.shiftKey ? 'previous' : 'next');
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      this.closeSearch();
    }
  }

  /// Moves to the next or previous match; `incremental` keeps the current one while typing.
  find(direction, incremental = false) {
    const query = this.searchInput.value;
    if (!query) {
      this.searchNote.textContent = '';
      this.term.clearSelection();
      return;
    }
    const found = direction === 'previous' ? this.search.findPrevious(query) : this.search.findNext(query, { incremental });
    this.searchNote.textContent = found ? '' : 'No match';
  }

  /// The key bar's Paste: the clipboard when the browser lets the page read it, else a field
  /// where a touch device's own paste works.
  async pasteFromClipboard() {
    try {
      const text = await navigator.clipboard.readText();
      if (text) this.term.paste(text);
      this.term.focus();
    } catch {
      this.pasteForm.hidden = false;
      this.pasteBox.value = '';
      this.pasteBox.focus();
    }
  }

  pasteTyped() {
    const text = this.pasteBox.value;
    this.pasteForm.hidden = true;
    if (text) this.term.paste(text);
    this.term.focus();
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
    this.failed = null;
    this.clearError();
    try {
      const created = await this.connection.request(this.machineId, {
        type: 'terminal.create.requested', workspaceId: this.workspaceId,
        cols: this.term.cols, rows: this.term.rows,
      });
      this.bind(created.terminalId);
      this.setStatus('Running');
      this.run(this.stream.created(created.nextInputSeq));
      if (created.cols !== this.term.cols || created.rows !== this.term.rows) {
        this.sendResize(this.term.cols, this.term.rows);
      }
    } catch (error) {
      this.failed = error;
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

  requestSnapshot() {
    this.run([this.stream.fetch()]);
  }

  async fetch(from) {
    const content = { type: 'terminal.snapshot.requested', terminalId: this.terminalId };
    if (from !== undefined) content.fromSeq = from;
    try {
      const result = await this.connection.request(this.machineId, content);
      const steps = this.stream.snapshot({ ...result, bytes: bytesOf(result) });
      if (!this.exited) this.setStatus('Running');
      this.run(steps);
      this.clearError();
    } catch (error) {
      const steps = this.stream.fetchFailed();
      if (error.code === 'terminal_not_found') {
        this.lost = true;
        this.setStatus('This terminal no longer exists on the machine');
      } else {
        this.run(steps);
      }
      this.showError(error);
    }
  }

  /// Carries out the stream's steps, in their order.
  run(steps) {
    for (const step of steps) {
      switch (step.kind) {
        case 'draw': this.draw(step.bytes, step.replay); break;
        case 'reset': this.term.reset(); break;
        case 'fetch': this.fetch(step.from); break;
        case 'send': this.sendInput(step.seq, step.data); break;
        default: break; // hold, skip
      }
    }
  }

  /// terminal.output for this terminal.
  output(c) {
    // A lost terminal's id may name a new daemon's terminal: draw nothing of it here.
    if (this.lost) return;
    this.run([this.stream.accept(c.seq, bytesOf(c))]);
  }

  /// terminal.created of a machine snapshot's inventory for this terminal.
  inventory(c) {
    this.stream.inventory(c.nextInputSeq);
  }

  /// Gives xterm.js bytes to parse; the connection counts them until it has.
  draw(bytes, replay) {
    const done = this.connection.track(bytes.length);
    this.undrawn.add(done);
    this.answers.wrote(replay);
    this.term.write(bytes, () => {
      this.answers.parsedOne();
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
    const state = panelState({ state: this.connection.state, loggedOut: this.connection.loggedOut }, machine || { online: true });
    if (!state.typedIsKept) return;
    this.run(this.stream.input(data, state.canCreate));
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
    this.answers.forget();
    this.resizeObserver.disconnect();
    this.term.dispose();
    this.element.remove();
  }
}
