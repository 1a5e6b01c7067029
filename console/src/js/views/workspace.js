// The selected workspace: its header (branch, HEAD, dirty, refresh) and its tabs.

import { el, replaceChildren, errorNode } from '../el.js';

const tabs = [
  ['changes', 'Changes'],
  ['terminals', 'Terminals'],
  ['codex', 'Codex exec'],
  ['threads', 'Threads'],
];

export class WorkspaceView {
  /// finder: {available(workspaceId), open(workspaceId)} for the "Find file" button.
  constructor({ root, store, connection, panels, finder }) {
    this.root = root;
    this.finder = finder;
    this.store = store;
    this.connection = connection;
    this.panels = panels; // {changes, terminals, codex, threads}: objects with .element and setWorkspace()
    this.head = el('div', { class: 'ws-head' });
    this.tabStrip = el('div', { class: 'tabs', role: 'tablist', 'aria-label': 'Workspace views' });
    this.body = el('div', { class: 'tab-body' });
    for (const [name] of tabs) {
      const panel = panels[name];
      panel.element.id = `panel-${name}`;
      panel.element.setAttribute('role', 'tabpanel');
      panel.element.setAttribute('aria-labelledby', `tab-${name}`);
      this.body.appendChild(panel.element);
    }
    this.refreshError = null;
    this.refreshing = false;
    this.empty = el('div', { class: 'ws-empty' }, el('p', { class: 'muted' }, 'Pick a workspace on the left.'));
    root.append(this.empty, this.head, this.tabStrip, this.body);
    store.on('selection', () => this.render());
    store.on('workspace', (c) => { if (c.workspaceId === store.selection.workspaceId) this.renderHead(); this.panels.changes.render(); });
    store.on('machines', () => this.renderHead());
    store.on('connection', () => this.renderHead());
    this.render();
  }

  render() {
    const { workspaceId, tab } = this.store.selection;
    const w = this.store.workspaces.get(workspaceId);
    this.empty.hidden = !!w;
    this.head.hidden = !w;
    this.tabStrip.hidden = !w;
    this.body.hidden = !w;
    if (!w) return;
    this.renderHead();
    replaceChildren(this.tabStrip, tabs.map(([name, label]) => el('button', {
      type: 'button', role: 'tab', id: `tab-${name}`, class: 'tab', 'aria-controls': `panel-${name}`,
      'aria-selected': String(tab === name), tabindex: tab === name ? '0' : '-1', dataset: { focus: `tab-${name}` },
      onclick: () => this.store.select(workspaceId, name),
      onkeydown: (event) => this.arrowKeys(event, name),
    }, label)));
    for (const [name] of tabs) {
      const panel = this.panels[name];
      panel.element.hidden = name !== tab;
      panel.setWorkspace(workspaceId);
    }
  }

  arrowKeys(event, name) {
    const index = tabs.findIndex(([n]) => n === name);
    let next = null;
    if (event.key === 'ArrowRight') next = tabs[(index + 1) % tabs.length][0];
    if (event.key === 'ArrowLeft') next = tabs[(index + tabs.length - 1) % tabs.length][0];
    if (!next) return;
    event.preventDefault();
    this.store.select(this.store.selection.workspaceId, next);
    document.getElementById(`tab-${next}`).focus();
  }

  async refresh(w) {
    this.refreshing = true;
    this.refreshError = null;
    this.renderHead();
    try {
      await this.connection.request(w.machineId, { type: 'git.refresh.requested', workspaceId: w.workspaceId }, {
        until: (c) => c.type === 'workspace.state.updated' && c.workspaceId === w.workspaceId,
      });
    } catch (error) {
      this.refreshError = error;
    }
    this.refreshing = false;
    this.renderHead();
  }

  renderHead() {
    const w = this.store.workspaces.get(this.store.selection.workspaceId);
    if (!w) return;
    const machine = this.store.machines.get(w.machineId);
    const state = this.store.machineState(w.machineId);
    const git = w.gitStatus;
    replaceChildren(this.head,
      el('h2', {}, w.displayName),
      el('p', { class: 'ws-facts' },
        el('span', { class: 'muted' }, `${machine ? machine.name || machine.machineId : w.machineId}${state === 'online' ? '' : state === 'offline' ? ' (offline)' : ' (status unknown)'} · `),
        el('span', { class: 'ws-root' }, w.rootPath)),
      el('p', { class: 'ws-facts' },
        git ? [
          el('span', { class: 'ws-branch' }, git.branch || 'detached HEAD'), ' ',
          el('code', { class: 'ws-head-sha', title: git.headSha || '' }, git.headSha ? git.headSha.slice(0, 7) : 'no commit'), ' ',
          git.dirty ? el('span', { class: 'dirty' }, '● uncommitted changes') : el('span', { class: 'clean' }, 'clean'),
        ] : el('span', { class: 'note' }, 'The git state could not be read.'),
        ' ',
        el('button', { type: 'button', disabled: this.refreshing, dataset: { focus: 'refresh' }, onclick: () => this.refresh(w) },
          this.refreshing ? 'Refreshing…' : 'Refresh'),
        ' ',
        this.finder && this.finder.available(w.workspaceId) ? el('button', {
          type: 'button', class: 'find-file', dataset: { focus: 'find-file' }, title: 'Find a file (Alt+Shift+F)',
          onclick: () => this.finder.open(w.workspaceId),
        }, 'Find file') : null),
      this.refreshError ? errorNode(this.refreshError) : null);
  }
}
