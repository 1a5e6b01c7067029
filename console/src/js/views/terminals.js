// Every terminal view of the page, their tabs per workspace, and the routing of terminal
// messages to them. Open terminals are remembered for this browser tab, so a reload shows them
// again from the machine's replay.

import { el, replaceChildren } from '../el.js';
import { TerminalView } from './terminal.js';
import { panelState, retryWhenBack } from '../terminal-inventory.js';
import { kCloseRequest } from '../additions.js';

const kCloseTimeoutMs = 15000;

const kOpenKey = 'nolva.openTerminals';
const kOrphanLimit = 256;
// Output kept per terminal not shown here. It bridges the moment between a terminal's first
// bytes and the answer to its creation; a view that finds output missing beyond this asks the
// machine's replay for it, so the output of terminals other consoles opened is not hoarded.
const kOrphanBytes = 64 << 10;

export class Terminals {
  /// support: the machines' AdditionSupport; theme(): the xterm.js theme of the page now;
  /// toggleFull(): the page's full-window mode for the shown terminal.
  constructor({ connection, store, host, support, theme, toggleFull }) {
    this.support = support;
    this.theme = theme;
    this.toggleFull = toggleFull;
    this.ending = new Map(); // view -> 'confirm' | 'sending'
    this.connection = connection;
    this.store = store;
    this.host = host; // one element that holds every terminal's screen, never re-rendered
    this.views = new Map(); // terminalId -> view (also views still being created, by a temp key)
    this.active = new Map(); // workspaceId -> view shown in that workspace
    this.orphans = new Map(); // terminalId -> {outputs, bytes, cut}: output before its terminal.created
    this.saved = loadSaved();
    this.strip = el('div', { class: 'term-tabs', role: 'tablist', 'aria-label': 'Terminals' });
    this.reopen = el('div', { class: 'term-reopen' });
    this.panel = el('div', { class: 'terminals' }, this.strip, this.reopen, this.host);
    this.workspaceId = null;
    store.on('message', (envelope) => this.route(envelope.content));
    store.on('terminals', () => this.render());
    store.on('connection', () => this.render());
    store.on('machines', () => this.render());
  }

  route(c) {
    switch (c.type) {
      case 'terminal.output': {
        const view = this.views.get(c.terminalId);
        if (view) view.output(c);
        else this.keepOrphan(c);
        break;
      }
      case 'terminal.exited': {
        const view = this.views.get(c.terminalId);
        if (view) view.exit(c.exitCode);
        break;
      }
      case 'terminal.created':
        if (!c.requestId) this.inventory(c);
        break;
      default:
        break;
    }
  }

  keepOrphan(c) {
    if (!this.orphans.has(c.terminalId)) {
      if (this.orphans.size >= kOrphanLimit) this.orphans.delete(this.orphans.keys().next().value);
      this.orphans.set(c.terminalId, { outputs: [], bytes: 0, cut: false });
    }
    const kept = this.orphans.get(c.terminalId);
    const bytes = c.bytes ? c.bytes.length : 0;
    if (kept.bytes + bytes > kOrphanBytes) {
      kept.cut = true;
      return;
    }
    kept.outputs.push(c);
    kept.bytes += bytes;
  }

  /// A terminal listed by a machine snapshot: reopen it if this tab had it open.
  inventory(c) {
    const open = this.views.get(c.terminalId);
    if (open) {
      open.inventory(c);
      return;
    }
    const saved = this.saved.find((s) => s.terminalId === c.terminalId);
    const machine = this.store.machines.get(this.store.machineOfWorkspace(c.workspaceId));
    if (!saved || !machine || (saved.since && saved.since !== machine.since)) return;
    this.openExisting(c.terminalId, c.workspaceId, saved.since);
  }

  /// The connection is back: every open terminal fetches what it missed, and one that could
  /// not start because the machine was away starts now.
  resumeAll(machineId) {
    for (const view of new Set(this.views.values())) {
      if (view.machineId !== machineId) continue;
      if (!view.terminalId && retryWhenBack(view.failed)) this.start(view);
      else view.resume();
    }
  }

  async create(workspaceId) {
    const machineId = this.store.machineOfWorkspace(workspaceId);
    const view = this.newView(machineId, workspaceId);
    this.views.set(`pending_${Math.random()}`, view);
    this.show(view);
    await this.start(view);
    view.focus();
  }

  async start(view) {
    await view.create();
    if (view.terminalId) {
      for (const [key, v] of this.views) if (v === view && key !== view.terminalId) this.views.delete(key);
      this.views.set(view.terminalId, view);
      const kept = this.orphans.get(view.terminalId);
      this.orphans.delete(view.terminalId);
      for (const c of kept ? kept.outputs : []) view.output(c);
      if (kept && kept.cut) view.requestSnapshot();
      this.save();
    }
    this.render();
  }

  openExisting(terminalId, workspaceId, since) {
    const existing = this.views.get(terminalId);
    if (existing) {
      this.show(existing);
      return existing;
    }
    const machineId = this.store.machineOfWorkspace(workspaceId);
    const view = this.newView(machineId, workspaceId);
    this.views.set(terminalId, view);
    this.host.appendChild(view.element);
    if (!this.active.has(workspaceId)) this.active.set(workspaceId, view);
    this.placeAll();
    view.attach(terminalId, since);
    const known = this.store.terminals.get(terminalId);
    if (known && known.exited) view.exit(known.exitCode);
    this.orphans.delete(terminalId);
    this.save();
    this.render();
    return view;
  }

  newView(machineId, workspaceId) {
    return new TerminalView({
      connection: this.connection, store: this.store, machineId, workspaceId,
      theme: this.theme(), toggleFull: (on) => this.toggleFull(on),
      onChange: () => this.render(),
      onLeave: () => {
        const tab = this.strip.querySelector('[aria-selected="true"]');
        if (tab) tab.focus();
      },
    });
  }

  close(view) {
    for (const [key, v] of this.views) if (v === view) this.views.delete(key);
    if (this.active.get(view.workspaceId) === view) {
      this.active.delete(view.workspaceId);
      const next = [...this.views.values()].find((v) => v.workspaceId === view.workspaceId);
      if (next) this.active.set(view.workspaceId, next);
    }
    view.dispose();
    this.save();
    this.placeAll();
    this.render();
  }

  show(view) {
    if (!view.element.isConnected) this.host.appendChild(view.element);
    this.active.set(view.workspaceId, view);
    this.placeAll();
    view.open();
    view.refit();
    this.render();
    // xterm.js does not draw while off screen; on a phone the terminal sits below the fold.
    view.element.scrollIntoView({ block: 'nearest' });
  }

  /// Shows the active terminal of the workspace on screen, hides every other one.
  setWorkspace(workspaceId) {
    if (workspaceId !== this.workspaceId && document.body.classList.contains('term-full')) this.toggleFull(false);
    this.workspaceId = workspaceId;
    this.placeAll();
    this.render();
  }

  placeAll() {
    const shown = this.active.get(this.workspaceId);
    for (const view of new Set(this.views.values())) {
      view.element.hidden = view !== shown;
      if (view === shown) view.refit();
    }
  }

  setTheme(theme) {
    for (const view of new Set(this.views.values())) view.setTheme(theme);
  }

  /// The shown terminal of the current workspace, if any.
  shown() {
    const view = this.active.get(this.workspaceId);
    return view && view.element.isConnected && !view.element.hidden && !this.panel.hidden ? view : null;
  }

  /// Shows the next (+1) or previous (-1) terminal of the workspace and gives it the keyboard.
  cycle(step) {
    const views = this.viewsOf(this.workspaceId);
    if (!views.length) return false;
    const at = views.indexOf(this.active.get(this.workspaceId));
    const next = views[(at + step + views.length) % views.length];
    this.show(next);
    next.focus();
    return true;
  }

  canEnd(view) {
    if (!view.terminalId || view.exited || view.lost) return false;
    return this.support.supported(view.machineId, this.store.machineSince(view.machineId), kCloseRequest);
  }

  /// Hangs up the terminal's shell; the machine's terminal.exited ends the wait.
  async end(view) {
    this.ending.set(view, 'sending');
    view.clearError();
    this.render();
    const terminalId = view.terminalId;
    const since = this.store.machineSince(view.machineId);
    try {
      await this.connection.request(view.machineId, { type: kCloseRequest, terminalId }, {
        until: (c) => c.type === 'terminal.exited' && c.terminalId === terminalId, timeoutMs: kCloseTimeoutMs,
      });
    } catch (error) {
      if (!view.exited) {
        if (this.support.failed(view.machineId, since, kCloseRequest, error) === 'unsupported') {
          view.showError({ message: 'This machine cannot end a terminal from here: type exit in the shell.' });
        } else {
          view.showError(error);
        }
      }
    }
    this.ending.delete(view);
    this.render();
  }

  endControls(view) {
    if (!this.canEnd(view)) return null;
    const state = this.ending.get(view);
    if (state === 'sending') return el('span', { class: 'muted small term-ending' }, 'Ending…');
    if (state === 'confirm') {
      return el('span', { class: 'term-confirm', role: 'group', 'aria-label': `End ${view.label}?` },
        el('span', { class: 'small' }, 'End this shell and what runs in it?'),
        el('button', { type: 'button', class: 'danger', dataset: { focus: `end-yes-${view.terminalId}` }, onclick: () => this.end(view) }, 'End it'),
        el('button', { type: 'button', dataset: { focus: `end-no-${view.terminalId}` }, onclick: () => { this.ending.delete(view); this.render(); } }, 'Keep'));
    }
    return el('button', {
      type: 'button', class: 'link term-end', 'aria-label': `End ${view.label}`, dataset: { focus: `end-${view.terminalId}` },
      title: 'End the shell (as closing a terminal window does)',
      onclick: () => {
        this.ending.set(view, 'confirm');
        this.render();
        const yes = this.strip.querySelector(`[data-focus="end-yes-${CSS.escape(view.terminalId)}"]`);
        if (yes) yes.focus();
      },
    }, 'End');
  }

  viewsOf(workspaceId) {
    return [...new Set(this.views.values())].filter((v) => v.workspaceId === workspaceId);
  }

  render() {
    const workspaceId = this.workspaceId;
    if (!workspaceId) return;
    const views = this.viewsOf(workspaceId);
    const shown = this.active.get(workspaceId);
    const tabs = views.map((view) => {
      const selected = view === shown;
      const state = view.lost ? ' (gone)' : view.exited ? ' (exited)' : view.terminalId ? '' : ' (not started)';
      return el('span', { class: 'term-tab' },
        el('button', {
          type: 'button', role: 'tab', 'aria-selected': String(selected), class: 'tab',
          dataset: { focus: `tab-${view.terminalId || 'new'}` },
          onclick: () => { this.show(view); view.focus(); },
        }, view.label + state),
        el('button', {
          type: 'button', class: 'icon', 'aria-label': `Close ${view.label} tab`,
          title: 'Close the tab (the shell keeps running and can be reopened)',
          onclick: () => this.close(view),
        }, '×'),
        this.endControls(view));
    });
    const machine = this.store.machines.get(this.store.machineOfWorkspace(workspaceId));
    const state = panelState({ state: this.store.connection.state, loggedOut: this.connection.loggedOut }, machine);
    replaceChildren(this.strip, tabs,
      el('button', {
        type: 'button', class: 'primary', dataset: { focus: 'new-terminal' },
        disabled: !state.canCreate, 'aria-describedby': state.note ? 'term-note' : null,
        onclick: () => this.create(workspaceId),
      }, 'New terminal'));
    const closed = state.canCreate ? this.store.terminalsOf(workspaceId).filter((t) => !this.views.has(t.terminalId)) : [];
    replaceChildren(this.reopen, state.note ? el('p', { class: 'note', id: 'term-note' }, state.note) : null, closed.length ? [
      el('span', { class: 'muted' }, 'Also on this machine: '),
      closed.map((t) => el('button', {
        type: 'button', class: 'link', dataset: { focus: `reopen-${t.terminalId}` },
        onclick: () => { const v = this.openExisting(t.terminalId, workspaceId); this.show(v); v.focus(); },
      }, `Reopen terminal ${t.terminalId.replace(/^.*_/, '')}${t.exited ? ` (exited${t.exitCode !== undefined ? ` ${t.exitCode}` : ''})` : ''}`)),
    ] : []);
  }

  save() {
    const list = [];
    for (const [id, view] of this.views) {
      if (!view.terminalId || id !== view.terminalId) continue;
      list.push({ terminalId: id, workspaceId: view.workspaceId, since: view.machineSince });
    }
    this.saved = list;
    try {
      sessionStorage.setItem(kOpenKey, JSON.stringify(list));
    } catch {
      // Without storage a reload simply shows no terminal open.
    }
  }
}

function loadSaved() {
  try {
    const list = JSON.parse(sessionStorage.getItem(kOpenKey) || '[]');
    return Array.isArray(list) ? list.filter((s) => s && typeof s.terminalId === 'string') : [];
  } catch {
    return [];
  }
}
