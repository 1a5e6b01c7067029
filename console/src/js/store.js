// What the console knows: plain objects updated by the envelopes that arrive. Views subscribe
// to topics and render from here; nothing else holds state that another view needs. No DOM:
// the rules are tested with node alone (tests/unit/store.test.mjs).
//
// Trust: an envelope the broker relays from a daemon names its sender (`from.machineId`).
// Everything in it is filed under that machine; content that names another machine (a
// `machineId`, a terminal id, a workspace or thread known to be another machine's) is dropped
// whole, since its ids are derived from the machine it names and would be filed beside, or
// over, that machine's own. An envelope without `from` (an older broker) is taken as it says.
//
// Approvals: the inbox is what the machines' thread records say. A record carrying
// `pendingApproval` puts its card in; a later record of that thread without it takes the card
// out (answered here or elsewhere), unless it still says "waiting-for-approval" (an older daemon
// leaves the approval out of lists and snapshots). A machine that goes offline, or whose daemon
// restarted, takes its cards with it: its turns ended with it. Nothing is kept across a reload:
// the machine snapshot every connection asks for brings the waiting approvals back.

import { senderOf } from './sender.js';
import { TerminalInventory, terminalMachine } from './terminal-inventory.js';

const kDecisionsKey = 'nolva.approval-decisions';
const kDecisionsLimit = 50;
/// At most this many items come with a thread record; a record holding that many may have had
/// earlier ones clipped.
export const kThreadItemLimit = 20;
/// The daemon lists this many threads per workspace, the most recent first.
export const kListedThreads = 5;

export function threadKey(workspaceId, threadId) {
  return `${workspaceId}/${threadId}`;
}

/// A thread's updatedAt as a number to sort by (larger is more recent); -Infinity when unknown.
export function recency(updatedAt) {
  if (typeof updatedAt !== 'string') return -Infinity;
  const unix = /^unix:(-?\d+)$/.exec(updatedAt);
  if (unix) return Number(unix[1]) * 1000;
  const parsed = Date.parse(updatedAt);
  return Number.isNaN(parsed) ? -Infinity : parsed;
}

/// Whether the record's history may start after the thread's first item: the mapping keeps only
/// the last kThreadItemLimit items and says nothing else (hasMoreBefore is always false).
export function historyClipped(thread, hasMoreBefore = false) {
  return !!hasMoreBefore || (thread && Array.isArray(thread.items) && thread.items.length >= kThreadItemLimit);
}

/// How the approval to run a command item's command ended, when one of the thread's answered
/// approvals (oldest first) asked for it; the latest such answer counts.
export function commandOutcome(item, decided) {
  if (!item || item.kind !== 'command' || typeof item.text !== 'string') return null;
  const command = item.text.split('\n')[0].replace(/^\$ /, '');
  const match = [...decided].reverse().find((d) => d.summary === `Run command: ${command}`);
  return match ? match.outcome : null;
}

function defaultStorage() {
  try {
    return globalThis.localStorage || null;
  } catch {
    return null; // refused (a sandboxed frame)
  }
}

export class Store {
  /// `storage`: where decisions made on approvals are kept across reloads (localStorage in
  /// the page; null keeps nothing).
  constructor({ storage = defaultStorage() } = {}) {
    this.storage = storage;
    this.connection = { state: 'connecting' };
    this.userId = null;
    this.machines = new Map(); // machineId -> {machineId, name, online, since}
    this.machinesKnown = false; // broker.machines has arrived on this connection
    this.snapshotted = new Set(); // machines whose snapshot finished on this connection
    this.workspaces = new Map(); // workspaceId -> workspace.state.updated content
    this.terminals = new TerminalInventory();
    this.threads = new Map(); // threadKey -> AssistantThread (the latest record seen)
    this.threadMeta = new Map(); // threadKey -> {hasMoreBefore}
    this.approvals = new Map(); // threadKey -> {machineId, workspaceId, threadId, approval, thread, turnId, arrivedAt}
    this.announced = new Set(); // approval keys already announced (notified) by this page
    this.intents = new Map(); // threadKey/approvalId -> 'approve' | 'cancel' | 'interrupt' sent from here
    this.decisions = []; // [{workspaceId, threadId, approvalId, summary, details, outcome, at}], oldest first
    this.dropped = 0; // envelopes refused by the sender rule
    this.selection = { workspaceId: null, tab: 'changes' };
    this.listeners = new Map();
    this.loadDecisions();
  }

  on(topic, listener) {
    if (!this.listeners.has(topic)) this.listeners.set(topic, new Set());
    this.listeners.get(topic).add(listener);
    return () => this.listeners.get(topic).delete(listener);
  }

  emit(topic, detail) {
    for (const listener of this.listeners.get(topic) || []) listener(detail);
  }

  machineOfWorkspace(workspaceId) {
    const workspace = this.workspaces.get(workspaceId);
    return workspace ? workspace.machineId : null;
  }

  machineSince(machineId) {
    const machine = this.machines.get(machineId);
    return machine ? machine.since : undefined;
  }

  /// 'online', 'offline', or 'unknown' while the broker has not told this connection (not
  /// connected, logged out, or the login revoked).
  machineState(machineId) {
    const machine = this.machines.get(machineId);
    if (!machine || !this.machinesKnown) return 'unknown';
    return machine.online ? 'online' : 'offline';
  }

  /// Whether every online machine has sent its state since this connection opened: until then
  /// an empty inbox may only mean that the waiting approvals have not come yet.
  inboxComplete() {
    return this.machinesKnown && [...this.machines.values()].every((m) => !m.online || this.snapshotted.has(m.machineId));
  }

  workspacesOf(machineId) {
    return [...this.workspaces.values()]
      .filter((w) => w.machineId === machineId)
      .sort((a, b) => a.displayName.localeCompare(b.displayName) || a.rootPath.localeCompare(b.rootPath));
  }

  terminalsOf(workspaceId) {
    return this.terminals.of(workspaceId);
  }

  /// The workspace's most recent threads, most recent first: those the daemon lists and those
  /// seen since, in the order the daemon would list them after a reload.
  threadsOf(workspaceId) {
    const workspace = this.workspaces.get(workspaceId);
    const listed = workspace ? workspace.assistantThreads || [] : [];
    const position = new Map(listed.map((t, i) => [t.id, i]));
    const byId = new Map();
    for (const t of listed) byId.set(t.id, this.threads.get(threadKey(workspaceId, t.id)) || t);
    for (const t of this.threads.values()) {
      if (t.workspaceId === workspaceId && !byId.has(t.id)) byId.set(t.id, t);
    }
    const rank = (t) => (position.has(t.id) ? position.get(t.id) : -1);
    return [...byId.values()].sort((a, b) => recency(b.updatedAt) - recency(a.updatedAt)
      || rank(a) - rank(b) || a.id.localeCompare(b.id)).slice(0, kListedThreads);
  }

  select(workspaceId, tab) {
    this.selection = { workspaceId, tab: tab || this.selection.tab };
    this.emit('selection', this.selection);
  }

  setConnection(status) {
    this.connection = status;
    if (status.state !== 'open') this.snapshotted.clear();
    if (status.state !== 'open' && this.machinesKnown) {
      this.machinesKnown = false;
      this.emit('machines', { cameOnline: [] });
    }
    this.emit('connection', status);
  }

  /// Applies one envelope; returns false when it was dropped by the sender rule. Topics
  /// emitted: hello, machines, workspace, terminals, thread, approvals, and 'message' for every
  /// envelope kept.
  apply(envelope) {
    const c = envelope && envelope.content;
    if (!c || typeof c !== 'object') return false;
    const sender = senderOf(envelope);
    if (sender && !this.sentBy(sender, c)) {
      this.dropped += 1;
      return false;
    }
    switch (c.type) {
      case 'broker.hello':
        this.userId = c.userId;
        this.emit('hello', c);
        break;
      case 'broker.machines':
        this.applyMachines(c.machines || []);
        break;
      case 'workspace.state.updated':
        this.applyWorkspace(sender ? { ...c, machineId: sender } : c);
        break;
      case 'terminal.created': {
        const machine = sender || terminalMachine(c.terminalId) || this.machineOfWorkspace(c.workspaceId);
        this.terminals.created(c, machine, this.machineSince(machine));
        this.emit('terminals', c);
        break;
      }
      case 'terminal.exited':
        this.terminals.exited(c);
        this.emit('terminals', c);
        break;
      case 'machine.snapshot.finished': {
        const machine = sender || c.machineId;
        this.snapshotted.add(machine);
        if (this.terminals.finished(machine, this.machineSince(machine)).length) this.emit('terminals', c);
        this.emit('snapshot', { machineId: machine });
        break;
      }
      case 'assistant.thread.updated':
      case 'assistant.thread.create.result':
      case 'assistant.thread.snapshot.result':
        if (c.thread && typeof c.thread.id === 'string') {
          if (c.type === 'assistant.thread.snapshot.result') {
            this.threadMeta.set(threadKey(c.workspaceId, c.thread.id), { hasMoreBefore: !!c.hasMoreBefore });
          }
          this.applyThread(c.workspaceId, { ...c.thread, workspaceId: c.workspaceId }, sender);
        }
        break;
      default:
        break;
    }
    this.emit('message', envelope);
    return true;
  }

  /// Whether content relayed from machine `sender` names only that machine.
  sentBy(sender, c) {
    if (typeof c.type !== 'string' || c.type.startsWith('broker.')) return false;
    if (c.machineId !== undefined && c.machineId !== sender) return false;
    if (typeof c.terminalId === 'string' && terminalMachine(c.terminalId) !== sender) return false;
    const owner = (workspaceId) => {
      const known = this.machineOfWorkspace(workspaceId);
      return !known || known === sender;
    };
    if (typeof c.workspaceId === 'string' && !owner(c.workspaceId)) return false;
    if (c.thread && (typeof c.thread !== 'object' || (c.thread.workspaceId !== undefined && c.thread.workspaceId !== c.workspaceId))) return false;
    for (const t of Array.isArray(c.assistantThreads) ? c.assistantThreads : []) {
      if (!t || (t.workspaceId !== undefined && t.workspaceId !== c.workspaceId)) return false;
    }
    return true;
  }

  applyMachines(list) {
    const before = this.machines;
    const wasKnown = this.machinesKnown;
    this.machines = new Map();
    for (const m of list) this.machines.set(m.machineId, { ...m });
    const cameOnline = [];
    for (const m of this.machines.values()) {
      const was = before.get(m.machineId);
      if (m.online && (!wasKnown || !was || !was.online)) cameOnline.push(m.machineId);
      // Another daemon now (it went and came back, perhaps while we were away): the turns of
      // the one before ended with it.
      if (was && was.online && m.online && was.since !== m.since) this.dropApprovalsOf(m.machineId);
    }
    this.machinesKnown = true;
    for (const a of [...this.approvals.values()]) {
      const machine = this.machines.get(a.machineId);
      if (!machine || !machine.online) this.dropApprovalsOf(a.machineId);
    }
    this.emit('machines', { cameOnline });
  }

  dropApprovalsOf(machineId) {
    let changed = false;
    for (const [key, a] of this.approvals) {
      if (a.machineId === machineId) {
        this.approvals.delete(key);
        this.decided(a, 'interrupted');
        changed = true;
      }
    }
    if (changed) this.emit('approvals', {});
  }

  applyWorkspace(c) {
    this.workspaces.set(c.workspaceId, c);
    for (const thread of c.assistantThreads || []) {
      if (!thread || typeof thread.id !== 'string') continue;
      const key = threadKey(c.workspaceId, thread.id);
      const known = this.threads.get(key);
      // A listed thread carries no items; keep those of a record we already have.
      if (known) this.threads.set(key, { ...thread, workspaceId: c.workspaceId, items: known.items });
      this.followApproval(c.workspaceId, { ...thread, workspaceId: c.workspaceId }, c.machineId);
    }
    this.emit('workspace', c);
  }

  applyThread(workspaceId, thread, sender) {
    const key = threadKey(workspaceId, thread.id);
    const merged = { ...thread, items: Array.isArray(thread.items) ? thread.items : [] };
    this.threads.set(key, merged);
    this.followApproval(workspaceId, merged, sender || this.machineOfWorkspace(workspaceId));
    this.emit('thread', { workspaceId, thread: merged });
  }

  /// The inbox rule for one thread record (see the header).
  followApproval(workspaceId, thread, machineId) {
    const key = threadKey(workspaceId, thread.id);
    const known = this.approvals.get(key);
    const pending = thread.pendingApproval;
    if (pending && typeof pending.id === 'string') {
      if (known && known.approval.id === pending.id) {
        known.thread = { id: thread.id, title: thread.title };
        return;
      }
      if (known) this.decided(known, this.outcomeOf(known, thread));
      const entry = {
        machineId: machineId || (known && known.machineId) || null,
        workspaceId, threadId: thread.id, approval: pending, turnId: thread.activeTurnId || null,
        thread: { id: thread.id, title: thread.title }, arrivedAt: Date.now(),
      };
      this.approvals.set(key, entry);
      const announce = !this.announced.has(`${key}/${pending.id}`);
      this.announced.add(`${key}/${pending.id}`);
      this.emit('approvals', announce ? { arrived: entry } : {});
      return;
    }
    if (!known || thread.status === 'waiting-for-approval') return;
    this.approvals.delete(key);
    this.decided(known, this.outcomeOf(known, thread));
    this.emit('approvals', {});
  }

  /// How an approval that is no longer pending ended, as far as this page can tell.
  outcomeOf(entry, thread) {
    const intent = this.intents.get(`${threadKey(entry.workspaceId, entry.threadId)}/${entry.approval.id}`);
    if (intent === 'approve') return 'approved';
    if (intent === 'cancel') return 'declined';
    if (intent === 'interrupt') return 'interrupted';
    if (thread && entry.turnId && thread.activeTurnId !== entry.turnId) return 'interrupted';
    return 'answered elsewhere';
  }

  /// A decision (approve, cancel) or an interrupt sent from this page for the thread's
  /// waiting approval: it names the outcome once the approval goes.
  /// `what` null: the request failed, nothing was decided here.
  intend(workspaceId, threadId, what) {
    const entry = this.approvals.get(threadKey(workspaceId, threadId));
    if (!entry) return;
    const key = `${threadKey(workspaceId, threadId)}/${entry.approval.id}`;
    if (what) this.intents.set(key, what);
    else this.intents.delete(key);
  }

  /// A card the user dismissed (its decision was refused: answered elsewhere).
  dropApproval(key) {
    const entry = this.approvals.get(key);
    if (!entry) return;
    this.approvals.delete(key);
    this.decided(entry, 'answered elsewhere');
    this.emit('approvals', {});
  }

  decided(entry, outcome) {
    this.intents.delete(`${threadKey(entry.workspaceId, entry.threadId)}/${entry.approval.id}`);
    this.decisions = this.decisions.filter((d) => !(d.workspaceId === entry.workspaceId
      && d.threadId === entry.threadId && d.approvalId === entry.approval.id));
    this.decisions.push({
      workspaceId: entry.workspaceId, threadId: entry.threadId, approvalId: entry.approval.id,
      summary: entry.approval.summary, details: entry.approval.details || null, outcome, at: Date.now(),
    });
    if (this.decisions.length > kDecisionsLimit) this.decisions.splice(0, this.decisions.length - kDecisionsLimit);
    this.saveDecisions();
  }

  /// The approvals of a thread that were answered, oldest first.
  decisionsOf(workspaceId, threadId) {
    return this.decisions.filter((d) => d.workspaceId === workspaceId && d.threadId === threadId);
  }

  saveDecisions() {
    if (!this.storage) return;
    try {
      this.storage.setItem(kDecisionsKey, JSON.stringify(this.decisions));
    } catch {
      // Storage full or refused: the history lasts as long as the page.
    }
  }

  loadDecisions() {
    if (!this.storage) return;
    try {
      // Cards were once kept here; the machines say what waits now.
      this.storage.removeItem('nolva.approvals');
      const saved = JSON.parse(this.storage.getItem(kDecisionsKey) || '[]');
      if (Array.isArray(saved)) {
        this.decisions = saved.filter((d) => d && typeof d.workspaceId === 'string' && typeof d.threadId === 'string'
          && typeof d.approvalId === 'string' && typeof d.outcome === 'string').slice(-kDecisionsLimit);
      }
    } catch {
      // A damaged entry is dropped.
    }
  }
}
