// The file finder of a workspace: every path the daemon lists (tracked, and untracked but not
// ignored), filtered as one types, opened with Enter in the workspace's file view. Keyboard
// first: arrows move, Enter opens, Esc closes.

import { el, replaceChildren, errorNode } from '../el.js';
import { rankPaths, moveSelection } from '../finder-rank.js';
import { kFilesRequest } from '../additions.js';

const kShown = 50;
const kListTimeoutMs = 20000;

export class FileFinder {
  /// openFile(workspaceId, path) shows the file; support: the machines' AdditionSupport;
  /// onSupport() runs when a machine turned out to lack the request (the caller hides the entry).
  constructor({ store, connection, support, openFile, onSupport }) {
    this.store = store;
    this.connection = connection;
    this.support = support;
    this.openFile = openFile;
    this.onSupport = onSupport;
    this.workspaceId = null;
    this.paths = [];
    this.truncated = false;
    this.shown = [];
    this.selected = 0;
    this.loading = false;
    this.error = null;
    this.input = el('input', {
      type: 'text', id: 'finder-input', role: 'combobox', 'aria-expanded': 'true', 'aria-controls': 'finder-list',
      'aria-autocomplete': 'list', autocomplete: 'off', spellcheck: 'false', placeholder: 'Type part of a path',
      oninput: () => { this.selected = 0; this.render(); },
      onkeydown: (event) => this.key(event),
    });
    this.list = el('ul', { id: 'finder-list', class: 'finder-list', role: 'listbox', 'aria-label': 'Files' });
    this.status = el('p', { class: 'finder-status muted small', role: 'status' });
    this.dialog = el('dialog', { class: 'finder', 'aria-label': 'Find a file' },
      el('div', { class: 'finder-head' },
        el('label', { for: 'finder-input' }, 'Find a file'),
        el('button', { type: 'button', class: 'icon', 'aria-label': 'Close the finder', onclick: () => this.close() }, '×')),
      this.input, this.status, this.list);
    this.dialog.addEventListener('close', () => { this.workspaceId = null; });
    document.body.appendChild(this.dialog);
  }

  available(workspaceId) {
    const machineId = this.store.machineOfWorkspace(workspaceId);
    return !!machineId && this.support.supported(machineId, this.store.machineSince(machineId), kFilesRequest);
  }

  async open(workspaceId) {
    if (!workspaceId || !this.available(workspaceId)) return;
    this.workspaceId = workspaceId;
    this.paths = [];
    this.truncated = false;
    this.error = null;
    this.loading = true;
    this.input.value = '';
    this.selected = 0;
    if (!this.dialog.open) this.dialog.showModal();
    this.input.focus();
    this.render();
    const machineId = this.store.machineOfWorkspace(workspaceId);
    const since = this.store.machineSince(machineId);
    try {
      const result = await this.connection.request(machineId, { type: kFilesRequest, workspaceId }, { timeoutMs: kListTimeoutMs });
      if (this.workspaceId !== workspaceId) return;
      this.paths = Array.isArray(result.paths) ? result.paths.filter((p) => typeof p === 'string') : [];
      this.truncated = !!result.truncated;
    } catch (error) {
      if (this.support.failed(machineId, since, kFilesRequest, error) === 'unsupported') {
        this.close();
        this.onSupport();
        return;
      }
      if (this.workspaceId !== workspaceId) return;
      this.error = error;
    }
    this.loading = false;
    this.render();
  }

  close() {
    if (this.dialog.open) this.dialog.close();
  }

  key(event) {
    const moved = moveSelection(event.key, this.selected, this.shown.length);
    if (moved !== null) {
      event.preventDefault();
      this.selected = moved;
      this.render();
      return;
    }
    if (event.key === 'Enter') {
      event.preventDefault();
      this.pick(this.shown[this.selected]);
    }
    // Esc: the dialog closes itself.
  }

  pick(path) {
    if (!path || !this.workspaceId) return;
    const workspaceId = this.workspaceId;
    this.close();
    this.openFile(workspaceId, path);
  }

  render() {
    this.shown = rankPaths(this.input.value, this.paths, kShown);
    if (this.selected >= this.shown.length) this.selected = Math.max(0, this.shown.length - 1);
    const count = this.paths.length;
    const words = this.loading ? 'Listing the files…'
      : this.error ? ''
      : `${this.shown.length < count ? `${this.shown.length} shown of ` : ''}${count.toLocaleString('en')} ${count === 1 ? 'file' : 'files'}`;
    replaceChildren(this.status, words,
      this.truncated && !this.loading ? el('span', { class: 'finder-truncated' }, ' · truncated: the machine listed only the first paths') : null,
      this.error ? errorNode(this.error) : null);
    this.input.setAttribute('aria-activedescendant', this.shown.length ? `finder-option-${this.selected}` : '');
    replaceChildren(this.list, this.shown.map((path, i) => {
      const slash = path.lastIndexOf('/');
      return el('li', {
        id: `finder-option-${i}`, role: 'option', class: 'finder-option', 'aria-selected': String(i === this.selected),
        onmousedown: (event) => event.preventDefault(),
        onclick: () => this.pick(path),
      }, el('span', { class: 'finder-name' }, path.slice(slash + 1)),
      slash >= 0 ? el('span', { class: 'finder-dir muted small' }, ` ${path.slice(0, slash)}`) : null);
    }));
    const current = this.list.children[this.selected];
    if (current) current.scrollIntoView({ block: 'nearest' });
  }
}
