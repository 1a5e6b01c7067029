// What the console knows: plain objects updated by the envelopes that arrive. Views subscribe
// to topics and render from here; nothing else holds state that another view needs.

import { TerminalInventory, terminalMachine } from './terminal-inventory.js';

const kApprovalsKey = 'nolva.approvals';

export function threadKey(workspaceId, threadId) {
  return `${workspaceId}/${threadId}`;
}

export class Store {
  constructor() {
    this.connection = { state: 'connecting' };
    this.userId = null;
    this.machines = new Map(); // machineId -> {machineId, name, online, since}
    this.machinesKnown = false; // broker.machines has arrived on this connection
    this.workspaces = new Map(); // workspaceId -> workspace.state.updated content
    this.terminals = new TerminalInventory();
    this.threads = new Map(); // threadKey -> AssistantThread (the latest record seen)
    this.approvals = new Map(); // threadKey -> {machineId, workspaceId, threadId, approval, thread, arrivedAt}
    this.selection = { workspaceId: null, tab: 'changes' };
    this.listeners = new Map();
    this.loadApprovals();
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

  workspacesOf(machineId) {
    return [...this.workspaces.values()]
      .filter((w) => w.machineId === machineId)
      .sort((a, b) => a.displayName.localeCompare(b.displayName) || a.rootPath.localeCompare(b.rootPath));
  }

  terminalsOf(workspaceId) {
    return this.terminals.of(workspaceId);
  }

  threadsOf(workspaceId) {
    const workspace = this.workspaces.get(workspaceId);
    const listed = workspace ? workspace.assistantThreads || [] : [];
    const seen = new Set(listed.map((t) => t.id));
    const extra = [...this.threads.values()].filter((t) => t.workspaceId === workspaceId && !seen.has(t.id));
    return [...extra, ...listed].map((t) => this.threads.get(threadKey(workspaceId, t.id)) || t);
  }

  select(workspaceId, tab) {
    this.selection = { workspaceId, tab: tab || this.selection.tab };
    this.emit('selection', this.selection);
  }

  setConnection(status) {
    this.connection = status;
    if (status.state !== 'open') this.machinesKnown = false;
    this.emit('connection', status);
  }

  /// Applies one envelope from the broker; returns nothing. Topics emitted: machines,
  /// workspace, terminals, thread, approvals, and 'message' for everything.
  apply(envelope) {
    const c = envelope.content;
    switch (c.type) {
      case 'broker.hello':
        this.userId = c.userId;
        this.emit('hello', c);
        break;
      case 'broker.machines':
        this.applyMachines(c.machines || []);
        break;
      case 'workspace.state.updated':
      case 'workspace.add.result':
        if (c.type === 'workspace.state.updated') this.applyWorkspace(c);
        break;
      case 'terminal.created':
        this.terminals.created(c, this.machineOfWorkspace(c.workspaceId), this.machineSince(terminalMachine(c.terminalId)));
        this.emit('terminals', c);
        break;
      case 'terminal.exited':
        this.terminals.exited(c);
        this.emit('terminals', c);
        break;
      case 'machine.snapshot.finished':
        if (this.terminals.finished(c.machineId, this.machineSince(c.machineId)).length) this.emit('terminals', c);
        break;
      case 'assistant.thread.updated':
      case 'assistant.thread.create.result':
      case 'assistant.thread.snapshot.result':
        this.applyThread(c.workspaceId, c.thread, c.type === 'assistant.thread.snapshot.result');
        break;
      default:
        break;
    }
    this.emit('message', envelope);
  }

  applyMachines(list) {
    const before = this.machines;
    this.machines = new Map();
    for (const m of list) this.machines.set(m.machineId, { ...m });
    const cameOnline = [];
    for (const m of this.machines.values()) {
      const was = before.get(m.machineId);
      if (m.online && (!this.machinesKnown || !was || !was.online)) cameOnline.push(m.machineId);
      if (!m.online && was && was.online) this.machineWentOffline(m.machineId);
    }
    this.machinesKnown = true;
    // Approvals kept from before (a reload) whose machine is not online now: their daemon
    // ended, and their turns with it.
    for (const a of [...this.approvals.values()]) {
      const machine = this.machines.get(a.machineId);
      if (!machine || !machine.online) this.machineWentOffline(a.machineId);
    }
    this.emit('machines', { cameOnline });
  }

  machineWentOffline(machineId) {
    // The daemon ends with its connection, and its turns with it: their approvals cannot be
    // answered any more.
    let changed = false;
    for (const [key, a] of this.approvals) {
      if (a.machineId === machineId) {
        this.approvals.delete(key);
        changed = true;
      }
    }
    if (changed) this.approvalsChanged();
  }

  applyWorkspace(c) {
    this.workspaces.set(c.workspaceId, c);
    for (const thread of c.assistantThreads || []) {
      const key = threadKey(c.workspaceId, thread.id);
      const known = this.threads.get(key);
      // A listed thread carries no items; keep the items of a record we already have.
      if (known) this.threads.set(key, { ...known, ...thread, items: known.items, pendingApproval: known.pendingApproval });
      if (thread.pendingApproval) this.noteApproval(c.workspaceId, thread);
      else if (thread.status !== 'waiting-for-approval' && this.approvals.has(key)) {
        this.approvals.delete(key);
        this.approvalsChanged();
      }
    }
    this.emit('workspace', c);
  }

  applyThread(workspaceId, thread, fromSnapshot) {
    const key = threadKey(workspaceId, thread.id);
    const known = this.threads.get(key);
    const merged = { ...thread };
    // A snapshot is read from Codex and never carries the pending approval that an update of
    // the running turn announced; keep it until an update says otherwise.
    if (fromSnapshot && known && known.pendingApproval && thread.status === 'waiting-for-approval') {
      merged.pendingApproval = known.pendingApproval;
    }
    this.threads.set(key, merged);
    if (merged.pendingApproval) this.noteApproval(workspaceId, merged);
    else if (this.approvals.has(key) && (!fromSnapshot || thread.status !== 'waiting-for-approval')) {
      this.approvals.delete(key);
      this.approvalsChanged();
    }
    this.emit('thread', { workspaceId, thread: merged });
  }

  noteApproval(workspaceId, thread) {
    const key = threadKey(workspaceId, thread.id);
    const known = this.approvals.get(key);
    if (known && known.approval.id === thread.pendingApproval.id) {
      known.thread = { id: thread.id, title: thread.title };
      return;
    }
    const entry = {
      machineId: this.machineOfWorkspace(workspaceId) || (known && known.machineId),
      workspaceId, threadId: thread.id, approval: thread.pendingApproval,
      thread: { id: thread.id, title: thread.title }, arrivedAt: Date.now(),
    };
    this.approvals.set(key, entry);
    this.approvalsChanged({ arrived: entry });
  }

  dropApproval(key) {
    if (this.approvals.delete(key)) this.approvalsChanged();
  }

  approvalsChanged(detail = {}) {
    try {
      localStorage.setItem(kApprovalsKey, JSON.stringify([...this.approvals.values()]));
    } catch {
      // Storage full or refused: the inbox still works for this page.
    }
    this.emit('approvals', detail);
  }

  loadApprovals() {
    try {
      const saved = JSON.parse(localStorage.getItem(kApprovalsKey) || '[]');
      for (const a of saved) {
        if (a && a.workspaceId && a.threadId && a.approval && a.approval.id) {
          this.approvals.set(threadKey(a.workspaceId, a.threadId), a);
        }
      }
    } catch {
      // A damaged entry is dropped.
    }
  }
}
