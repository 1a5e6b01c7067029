// A workspace's changed files, and the diff or content of the one picked.

import { el, replaceChildren, errorNode } from '../el.js';

function statusWords(f) {
  const where = f.untracked ? 'untracked' : [f.staged ? 'staged' : null, f.unstaged ? 'unstaged' : null].filter(Boolean).join(' + ');
  return `${f.status}${where && where !== f.status ? `, ${where}` : ''}`;
}

export class ChangesPanel {
  constructor({ store, connection }) {
    this.store = store;
    this.connection = connection;
    this.list = el('div', { class: 'changes-list' });
    this.viewer = el('div', { class: 'viewer', 'aria-live': 'polite' });
    this.element = el('div', { class: 'changes' }, this.list, this.viewer);
    this.workspaceId = null;
    this.shown = null; // {path, kind}
  }

  setWorkspace(workspaceId) {
    if (workspaceId !== this.workspaceId) {
      this.shown = null;
      this.viewer.replaceChildren();
    }
    this.workspaceId = workspaceId;
    this.render();
  }

  render() {
    const w = this.store.workspaces.get(this.workspaceId);
    if (!w) return;
    const files = w.changedFiles || [];
    replaceChildren(this.list,
      el('h3', {}, files.length ? `Changed files (${files.length})` : 'No changed files'),
      files.length ? el('ul', { class: 'files' }, files.map((f) => el('li', { class: `file status-${f.status}` },
        el('button', {
          type: 'button', class: 'file-link', dataset: { focus: `file-${f.path}` },
          'aria-pressed': String(!!(this.shown && this.shown.path === f.path)),
          onclick: () => this.open(f.path, f.untracked || f.status === 'added' && !f.unstaged ? 'file' : 'diff'),
        },
        el('span', { class: 'file-status' }, f.status[0].toUpperCase()),
        el('span', { class: 'file-path' }, f.path),
        f.oldPath ? el('span', { class: 'file-old' }, `from ${f.oldPath}`) : null),
        el('span', { class: 'file-flags muted' }, statusWords(f))))) : null);
  }

  async open(path, kind) {
    const workspaceId = this.workspaceId;
    const machineId = this.store.machineOfWorkspace(workspaceId);
    this.shown = { path, kind };
    this.render();
    const other = kind === 'diff' ? 'file' : 'diff';
    const head = el('div', { class: 'viewer-head' },
      el('h3', {}, el('span', { class: 'muted' }, kind === 'diff' ? 'Diff of ' : 'File '), path),
      el('button', { type: 'button', onclick: () => this.open(path, other) }, other === 'diff' ? 'Show diff' : 'Show file'));
    replaceChildren(this.viewer, head, el('p', { class: 'muted' }, 'Loading…'));
    try {
      const result = await this.connection.request(machineId, {
        type: kind === 'diff' ? 'diff.read.requested' : 'file.read.requested', workspaceId, path,
      });
      if (this.shown.path !== path || this.shown.kind !== kind || this.workspaceId !== workspaceId) return;
      replaceChildren(this.viewer, head,
        result.truncated ? el('p', { class: 'note' }, 'Truncated: only the first 256 KiB are shown.') : null,
        kind === 'diff' ? renderDiff(result.content) : renderFile(result.content));
    } catch (error) {
      if (this.shown.path !== path || this.shown.kind !== kind) return;
      const binary = /non-UTF-8/.test(error.message || '');
      replaceChildren(this.viewer, head,
        binary ? el('p', { class: 'note' }, 'Binary file: it cannot be shown as text.') : null,
        errorNode(error));
    }
  }
}

export function renderFile(text) {
  if (text.includes('\u0000')) return el('p', { class: 'note' }, 'Binary file: it holds NUL bytes and is not shown as text.');
  const lines = text.split('\n');
  if (lines.length > 1 && lines[lines.length - 1] === '') lines.pop();
  return el('table', { class: 'code file-view' }, el('tbody', {}, lines.map((line, i) => el('tr', {},
    el('td', { class: 'ln' }, String(i + 1)), el('td', { class: 'src' }, line)))));
}

export function renderDiff(text) {
  if (!text) return el('p', { class: 'note' }, 'No unstaged changes: the diff compares the working tree with the index.');
  if (/^Binary files .* differ$/m.test(text) && !/^@@/m.test(text)) {
    return el('p', { class: 'note' }, 'Binary file: git shows no text diff for it.');
  }
  const rows = [];
  let oldLine = 0;
  let newLine = 0;
  // Lines still due in the current hunk, by its header: past them a line is not part of it (the
  // next file's header, a note), even when it starts with "-" or "+".
  let oldLeft = 0;
  let newLeft = 0;
  const lines = text.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  for (const line of lines) {
    const hunk = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/.exec(line);
    if (hunk && oldLeft <= 0 && newLeft <= 0) {
      oldLine = Number(hunk[1]);
      newLine = Number(hunk[3]);
      oldLeft = hunk[2] === undefined ? 1 : Number(hunk[2]);
      newLeft = hunk[4] === undefined ? 1 : Number(hunk[4]);
      rows.push(row('hunk', '', '', line));
    } else if (oldLeft <= 0 && newLeft <= 0) {
      rows.push(row('meta', '', '', line));
    } else if (line.startsWith('+')) {
      newLeft -= 1;
      rows.push(row('add', '', newLine++, line));
    } else if (line.startsWith('-')) {
      oldLeft -= 1;
      rows.push(row('del', oldLine++, '', line));
    } else if (line.startsWith('\\')) {
      rows.push(row('meta', '', '', line));
    } else {
      oldLeft -= 1;
      newLeft -= 1;
      rows.push(row('ctx', oldLine++, newLine++, line));
    }
  }
  return el('table', { class: 'code diff-view' }, el('tbody', {}, rows));
}

function row(kind, oldNo, newNo, text) {
  return el('tr', { class: kind },
    el('td', { class: 'ln' }, String(oldNo)),
    el('td', { class: 'ln' }, String(newNo)),
    el('td', { class: 'src' }, text));
}
