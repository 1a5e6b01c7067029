// Assistant threads of a workspace: the list, one open thread with its items, starting a
// thread, sending a message, interrupting a turn; and the approval card, which the inbox
// shows as well.

import { el, replaceChildren, errorNode } from '../el.js';
import { threadKey, historyClipped, kThreadItemLimit, commandOutcome } from '../store.js';
import { describeApproval } from '../approval-details.js';
import { renderDiff } from './changes.js';
import { renderMarkdown } from './markdown.js';

const statusWords = {
  idle: 'idle', running: 'running', 'waiting-for-approval': 'waiting for approval',
  errored: 'errored', archived: 'archived',
};

function isRunning(thread) {
  return thread.status === 'running' || thread.status === 'waiting-for-approval' || !!thread.activeTurnId;
}

const outcomeWords = {
  approved: 'approved', declined: 'declined', interrupted: 'interrupted', 'answered elsewhere': 'answered on another device',
};

/// An item's text: Codex's own words (answers, plans, reasoning) as Markdown, a command and
/// its output as a terminal would show them, what the person wrote as written.
function itemBody(item) {
  const text = typeof item.text === 'string' ? item.text : '';
  if (item.kind === 'assistant' || item.kind === 'status') return el('div', { class: 'item-text item-md' }, renderMarkdown(text));
  if (item.kind === 'command') {
    const [first, ...rest] = text.split('\n');
    return el('div', { class: 'item-command', role: 'group', 'aria-label': 'Command and output' },
      el('pre', { class: 'cmd-line' }, first),
      rest.length ? el('pre', { class: 'cmd-output' }, rest.join('\n')) : null);
  }
  return el('div', { class: 'item-text' }, text);
}

/// What the approval asks, as the card shows it: the command and its directory, the files with
/// their diffs, or the permissions as a list.
function approvalBody(approval) {
  const what = describeApproval(approval);
  return el('div', { class: `approval-body kind-${what.kind}` },
    what.command !== null ? el('p', { class: 'approval-command' }, el('code', {}, what.command)) : null,
    what.cwd !== null ? el('p', { class: 'approval-cwd muted small' }, `cwd: ${what.cwd}`) : null,
    what.notes.length ? el('pre', { class: 'approval-details' }, what.notes.join('\n')) : null,
    what.permissions.length ? el('ul', { class: 'approval-permissions', 'aria-label': 'Permissions requested' },
      what.permissions.map((p) => el('li', {}, p))) : null,
    what.files.map((f) => el('section', { class: 'approval-file', 'aria-label': `Change to ${f.path}` },
      el('h5', { class: 'approval-file-path' }, f.path, f.kind ? el('span', { class: 'muted' }, ` (${f.kind})`) : null),
      renderDiff(f.diff))));
}

/// The actionable card of a pending approval. `entry` is the store's approval entry.
export function approvalCard({ entry, store, connection, states, rerender, showPlace }) {
  const key = threadKey(entry.workspaceId, entry.threadId);
  const state = states.get(key) || {};
  const workspace = store.workspaces.get(entry.workspaceId);
  const machine = store.machines.get(entry.machineId);
  const decide = async (decision) => {
    states.set(key, { sending: decision });
    store.intend(entry.workspaceId, entry.threadId, decision);
    rerender();
    try {
      await connection.request(entry.machineId, {
        type: 'assistant.thread.approval.requested', workspaceId: entry.workspaceId, provider: 'codex',
        threadId: entry.threadId, approvalId: entry.approval.id, decision,
      }, { until: (c) => c.type === 'assistant.thread.updated' && c.workspaceId === entry.workspaceId && c.thread.id === entry.threadId
            && !(c.thread.pendingApproval && c.thread.pendingApproval.id === entry.approval.id), timeoutMs: 60000 });
      states.delete(key);
    } catch (error) {
      store.intend(entry.workspaceId, entry.threadId, null);
      states.set(key, { error });
    }
    rerender();
  };
  const decisions = entry.approval.decisions && entry.approval.decisions.length ? entry.approval.decisions : ['approve', 'cancel'];
  return el('article', { class: 'approval-card', 'aria-label': `Approval: ${entry.approval.summary}` },
    el('p', { class: 'approval-where muted small' },
      `${machine ? machine.name || machine.machineId : entry.machineId || 'machine'} · ${workspace ? workspace.displayName : entry.workspaceId} · `,
      showPlace ? el('button', { type: 'button', class: 'link', onclick: () => showPlace(entry) }, entry.thread.title || entry.threadId)
        : (entry.thread.title || entry.threadId)),
    el('h4', { class: 'approval-summary' }, entry.approval.summary),
    approvalBody(entry.approval),
    el('div', { class: 'approval-actions' }, decisions.map((d) => el('button', {
      type: 'button', class: d === 'approve' ? 'primary' : 'danger', disabled: !!state.sending,
      dataset: { focus: `decide-${key}-${d}` },
      onclick: () => decide(d),
    }, d === 'approve' ? 'Approve' : d === 'cancel' ? 'Decline' : d))),
    state.sending ? el('p', { class: 'muted' }, `Sending ${state.sending === 'cancel' ? 'decline' : state.sending}…`) : null,
    state.error ? [errorNode(state.error),
      el('button', { type: 'button', onclick: () => { states.delete(key); store.dropApproval(key); } }, 'Dismiss')] : null);
}

/// An approval answered: what it asked and how it ended, in the thread's history.
function decidedCard(d) {
  return el('article', { class: 'approval-card decided', 'aria-label': `Approval ${outcomeWords[d.outcome] || d.outcome}: ${d.summary}` },
    el('h4', { class: 'approval-summary' }, d.summary, ' ',
      el('span', { class: `outcome outcome-${d.outcome.replace(/ /g, '-')}` }, outcomeWords[d.outcome] || d.outcome)),
    d.details ? el('details', {}, el('summary', {}, 'What it asked'), approvalBody({ summary: d.summary, details: d.details })) : null);
}

export class ThreadsPanel {
  constructor({ store, connection, approvalStates }) {
    this.store = store;
    this.connection = connection;
    this.approvalStates = approvalStates;
    this.workspaceId = null;
    this.openId = null;
    this.errors = new Map(); // where -> error
    this.busy = new Set();
    this.list = el('div', { class: 'thread-list' });
    this.detail = el('div', { class: 'thread-detail' });
    this.newTitle = el('input', { type: 'text', id: 'thread-title', required: true });
    this.newText = el('textarea', { id: 'thread-text', rows: '3', required: true });
    this.newModel = el('input', { type: 'text', id: 'thread-model', placeholder: 'default' });
    this.newForm = el('form', { class: 'thread-new', onsubmit: (e) => { e.preventDefault(); this.start(); } },
      el('h3', {}, 'Start a thread'),
      el('label', { for: 'thread-title' }, 'Title'), this.newTitle,
      el('label', { for: 'thread-text' }, 'Message'), this.newText,
      el('label', { for: 'thread-model' }, 'Model (optional)'), this.newModel,
      el('button', { type: 'submit', class: 'primary' }, 'Start thread'));
    this.newError = el('div', { class: 'thread-new-error' });
    this.message = el('textarea', { id: 'thread-message', rows: '2' });
    this.element = el('div', { class: 'threads' }, el('div', { class: 'thread-side' }, this.list, this.newForm, this.newError), this.detail);
    store.on('thread', ({ workspaceId }) => { if (workspaceId === this.workspaceId) this.render(); });
    store.on('workspace', (c) => { if (c.workspaceId === this.workspaceId) this.render(); });
    store.on('approvals', () => this.render());
    store.on('open-thread', ({ workspaceId, threadId }) => {
      if (workspaceId === this.workspaceId) this.open(threadId);
    });
  }

  setWorkspace(workspaceId) {
    if (workspaceId !== this.workspaceId) this.openId = null;
    this.workspaceId = workspaceId;
    this.render();
  }

  machineId() {
    return this.store.machineOfWorkspace(this.workspaceId);
  }

  async open(threadId) {
    this.openId = threadId;
    this.errors.delete('detail');
    this.render();
    try {
      await this.connection.request(this.machineId(), {
        type: 'assistant.thread.snapshot.requested', workspaceId: this.workspaceId, provider: 'codex', threadId, itemLimit: kThreadItemLimit,
      });
    } catch (error) {
      this.errors.set('detail', error);
    }
    this.render();
  }

  async start() {
    const workspaceId = this.workspaceId;
    const content = { type: 'assistant.thread.create.requested', workspaceId, provider: 'codex', title: this.newTitle.value, text: this.newText.value };
    if (this.newModel.value.trim()) content.model = this.newModel.value.trim();
    this.newError.replaceChildren(el('p', { class: 'muted' }, 'Starting…'));
    try {
      const result = await this.connection.request(this.machineId(), content, { timeoutMs: 120000 });
      this.newTitle.value = '';
      this.newText.value = '';
      this.newError.replaceChildren();
      if (this.workspaceId === workspaceId) {
        this.openId = result.thread.id;
        this.render();
      }
    } catch (error) {
      this.newError.replaceChildren(errorNode(error));
    }
  }

  async send(thread) {
    const text = this.message.value;
    if (!text.trim()) return;
    this.busy.add('send');
    this.errors.delete('send');
    this.render();
    try {
      await this.connection.request(this.machineId(), {
        type: 'assistant.thread.message.requested', workspaceId: this.workspaceId, provider: 'codex', threadId: thread.id, text,
      }, { until: (c) => c.type === 'assistant.thread.updated' && c.thread.id === thread.id && c.workspaceId === this.workspaceId, timeoutMs: 120000 });
      this.message.value = '';
    } catch (error) {
      this.errors.set('send', error);
    }
    this.busy.delete('send');
    this.render();
  }

  async interrupt(thread) {
    this.busy.add('interrupt');
    this.store.intend(this.workspaceId, thread.id, 'interrupt');
    this.errors.delete('interrupt');
    this.render();
    try {
      await this.connection.request(this.machineId(), {
        type: 'assistant.thread.interrupt.requested', workspaceId: this.workspaceId, provider: 'codex', threadId: thread.id,
      }, { until: (c) => c.type === 'assistant.thread.updated' && c.thread.id === thread.id && c.workspaceId === this.workspaceId && !c.thread.activeTurnId, timeoutMs: 60000 });
    } catch (error) {
      this.store.intend(this.workspaceId, thread.id, null);
      this.errors.set('interrupt', error);
    }
    this.busy.delete('interrupt');
    this.render();
  }

  render() {
    if (!this.workspaceId) return;
    const threads = this.store.threadsOf(this.workspaceId);
    replaceChildren(this.list, el('h3', {}, 'Threads'),
      el('p', { class: 'muted small' }, 'The 5 most recent threads of this workspace, the most recent first.'),
      threads.length ? el('ul', { class: 'threads-ul' }, threads.map((t) => el('li', {},
        el('button', {
          type: 'button', class: `thread-link${t.id === this.openId ? ' selected' : ''}`, dataset: { focus: `thread-${t.id}` },
          'aria-current': t.id === this.openId ? 'true' : null, onclick: () => this.open(t.id),
        }, el('span', { class: 'thread-title' }, t.title || t.id), el('span', { class: `thread-status s-${t.status}` }, statusWords[t.status] || t.status))))) :
        el('p', { class: 'muted' }, 'No threads in this workspace yet.'));
    const key = this.openId && threadKey(this.workspaceId, this.openId);
    // Until (or unless) its own record is read, the workspace's list says what it knows: title,
    // status and a waiting approval, without items.
    const thread = key && (this.store.threads.get(key) || threads.find((t) => t.id === this.openId));
    if (!this.openId) {
      replaceChildren(this.detail, el('p', { class: 'muted' }, 'Open a thread, or start one.'));
      return;
    }
    if (!thread) {
      replaceChildren(this.detail, this.errors.get('detail') ? errorNode(this.errors.get('detail')) : el('p', { class: 'muted' }, 'Loading the thread…'));
      return;
    }
    const approval = this.store.approvals.get(key);
    const decided = this.store.decisionsOf(this.workspaceId, thread.id);
    const meta = this.store.threadMeta.get(key);
    const running = isRunning(thread);
    const items = thread.items || [];
    replaceChildren(this.detail,
      el('div', { class: 'thread-head' },
        el('h3', {}, thread.title || thread.id),
        el('span', { class: `thread-status s-${thread.status}`, role: 'status' }, statusWords[thread.status] || thread.status),
        thread.model ? el('span', { class: 'muted small' }, thread.model) : null,
        running ? el('button', { type: 'button', class: 'danger', disabled: this.busy.has('interrupt'), dataset: { focus: 'interrupt' }, onclick: () => this.interrupt(thread) }, 'Interrupt') : null),
      this.errors.get('interrupt') ? errorNode(this.errors.get('interrupt')) : null,
      this.errors.get('detail') ? errorNode(this.errors.get('detail')) : null,
      historyClipped(thread, meta && meta.hasMoreBefore) ? el('p', { class: 'note history-clipped' },
        `Earlier items are not shown (a thread comes with its last ${kThreadItemLimit} items).`) : null,
      el('ol', { class: 'items' }, items.map((item) => {
        const outcome = commandOutcome(item, decided);
        return el('li', { class: `item kind-${item.kind}` },
          el('span', { class: 'item-kind' }, item.kind === 'assistant' && item.messagePhase === 'commentary' ? 'assistant (commentary)' : item.kind,
            outcome ? el('span', { class: `outcome outcome-${outcome.replace(/ /g, '-')}` }, outcomeWords[outcome] || outcome) : null),
          itemBody(item));
      })),
      decided.length ? el('section', { class: 'approval-history', 'aria-label': 'Approvals answered' },
        el('h4', {}, 'Approvals answered'), decided.map(decidedCard)) : null,
      approval ? approvalCard({ entry: approval, store: this.store, connection: this.connection, states: this.approvalStates, rerender: () => this.store.emit('approvals', {}) }) : null,
      thread.status === 'waiting-for-approval' && !approval ? el('p', { class: 'note' },
        'This thread waits for an approval its machine did not send to this console. Interrupt cancels it.') : null,
      el('form', { class: 'thread-send', onsubmit: (e) => { e.preventDefault(); this.send(thread); } },
        el('label', { for: 'thread-message' }, 'Message'), this.message,
        el('button', { type: 'submit', class: 'primary', disabled: this.busy.has('send') }, 'Send')),
      this.errors.get('send') ? errorNode(this.errors.get('send')) : null);
  }
}
