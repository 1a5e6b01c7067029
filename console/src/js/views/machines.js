// The sidebar: the user's machines with online/offline, each with its workspaces; add a
// workspace by path; ask a machine for its snapshot again.

import { el, replaceChildren, errorNode } from '../el.js';

export class MachinesView {
  constructor({ root, store, connection, snapshot }) {
    this.root = root;
    this.store = store;
    this.connection = connection;
    this.snapshot = snapshot; // (machineId) -> Promise
    this.errors = new Map(); // machineId -> error shown under it
    this.adding = new Map(); // machineId -> {form input value}
    // On a phone the list folds away once a workspace is picked, so the workspace is on screen.
    this.folded = false;
    store.on('selection', () => { this.folded = !!store.selection.workspaceId; });
    for (const topic of ['machines', 'workspace', 'selection', 'connection']) store.on(topic, () => this.render());
    this.render();
  }

  setError(machineId, error) {
    if (error) this.errors.set(machineId, error);
    else this.errors.delete(machineId);
    this.render();
  }

  render() {
    const machines = [...this.store.machines.values()].sort((a, b) => (a.name || a.machineId).localeCompare(b.name || b.machineId));
    const body = machines.length ? machines.map((m) => this.machine(m))
      : el('p', { class: 'muted' }, this.store.machinesKnown ? 'No machines yet. Add one with nolva-broker add-machine.' : 'Waiting for the broker…');
    const current = this.store.workspaces.get(this.store.selection.workspaceId);
    this.root.classList.toggle('folded', this.folded);
    replaceChildren(this.root,
      el('button', {
        type: 'button', class: 'machines-toggle', 'aria-expanded': String(!this.folded), dataset: { focus: 'machines-toggle' },
        onclick: () => { this.folded = !this.folded; this.render(); },
      }, this.folded && current ? `Machines · ${current.displayName}` : 'Machines'),
      el('div', { class: 'machines-body' }, el('h2', {}, 'Machines'), body));
  }

  machine(m) {
    const workspaces = this.store.workspacesOf(m.machineId);
    const selected = this.store.selection.workspaceId;
    const error = this.errors.get(m.machineId);
    // Not connected (or logged out, or the login revoked): the broker cannot say, and what it
    // said last may no longer hold.
    const state = this.store.machineState(m.machineId);
    return el('section', { class: `machine ${state}`, 'aria-label': `Machine ${m.name || m.machineId}` },
      el('h3', {},
        el('span', { class: 'dot', 'aria-hidden': 'true' }),
        el('span', { class: 'machine-name' }, m.name || m.machineId),
        el('span', { class: 'badge' }, state)),
      state !== 'unknown' && m.since ? el('p', { class: 'muted small' }, `${state} since ${new Date(m.since).toLocaleString()}`) : null,
      state === 'unknown' ? el('p', { class: 'muted small' }, 'Not connected to the broker: whether it is online is not known.') : null,
      el('ul', { class: 'workspaces' }, workspaces.map((w) => el('li', {},
        el('button', {
          type: 'button', class: `workspace-link${w.workspaceId === selected ? ' selected' : ''}`,
          'aria-current': w.workspaceId === selected ? 'true' : null,
          dataset: { focus: `ws-${w.workspaceId}` },
          onclick: () => this.store.select(w.workspaceId),
        },
        el('span', { class: 'ws-name' }, w.displayName),
        w.gitStatus && w.gitStatus.branch ? el('span', { class: 'ws-branch' }, w.gitStatus.branch) : null,
        w.gitStatus && w.gitStatus.dirty ? el('span', { class: 'dirty', title: 'uncommitted changes' }, '●') : null)))),
      el('div', { class: 'machine-actions' },
        el('button', {
          type: 'button', dataset: { focus: `snap-${m.machineId}` },
          onclick: () => this.snapshot(m.machineId).then(() => this.setError(m.machineId, null), (e) => this.setError(m.machineId, e)),
        }, 'Reload machine'),
        this.addForm(m)),
      error ? errorNode(error) : null);
  }

  addForm(m) {
    const input = el('input', {
      type: 'text', name: 'path', placeholder: '/path/to/a/git/repository', required: true,
      'aria-label': `Workspace path on ${m.name || m.machineId}`, dataset: { focus: `add-${m.machineId}` },
      value: this.adding.get(m.machineId) || '',
      oninput: (event) => this.adding.set(m.machineId, event.target.value),
    });
    return el('form', {
      class: 'add-workspace',
      onsubmit: async (event) => {
        event.preventDefault();
        const path = input.value.trim();
        if (!path) return;
        try {
          const result = await this.connection.request(m.machineId, { type: 'workspace.add.requested', path });
          this.adding.delete(m.machineId);
          this.setError(m.machineId, null);
          await this.snapshot(m.machineId).catch(() => {});
          this.store.select(result.workspaceId);
        } catch (error) {
          this.setError(m.machineId, error);
        }
      },
    }, input, el('button', { type: 'submit' }, 'Add workspace'));
  }
}
