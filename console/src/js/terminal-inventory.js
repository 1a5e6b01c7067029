// The terminals each machine has, as its messages tell (terminal.created, terminal.exited and
// the end of a machine snapshot), and what the Terminals panel may offer given the connection
// and the machine. No DOM here.
//
// A machine snapshot lists every terminal its daemon has, then ends with
// machine.snapshot.finished; every console sees both. A terminal of that machine is gone (its
// daemon restarted, and its terminals ended with it) when the snapshot ends and no
// terminal.created named it since the previous one ended, or when it was named by an earlier
// run of the daemon (another `since`).

export function terminalMachine(terminalId) {
  const match = /^term_(.+)_(\d+)$/.exec(terminalId);
  return match ? match[1] : null;
}

function terminalNumber(terminalId) {
  const match = /_(\d+)$/.exec(terminalId);
  return match ? Number(match[1]) : 0;
}

export class TerminalInventory {
  constructor() {
    this.terminals = new Map(); // terminalId -> {terminalId, workspaceId, machineId, cols, rows, exited, exitCode}
    this.named = new Map(); // machineId -> Set of terminal ids named since its last snapshot ended
  }

  get(terminalId) {
    return this.terminals.get(terminalId);
  }

  get size() {
    return this.terminals.size;
  }

  /// terminal.created. A new daemon numbers its terminals from 1 again: what is known under the
  /// same id from before is replaced, not merged.
  /// `since`: when the machine's daemon connected, as broker.machines says.
  created(c, machineId, since) {
    const machine = terminalMachine(c.terminalId) || machineId;
    this.terminals.set(c.terminalId, {
      terminalId: c.terminalId, workspaceId: c.workspaceId, machineId: machine, since, cols: c.cols, rows: c.rows,
    });
    if (!this.named.has(machine)) this.named.set(machine, new Set());
    this.named.get(machine).add(c.terminalId);
  }

  exited(c) {
    const t = this.terminals.get(c.terminalId);
    if (!t) return;
    t.exited = true;
    t.exitCode = c.exitCode;
  }

  /// machine.snapshot.finished: returns the ids of the terminals it no longer lists.
  finished(machineId, since) {
    const named = this.named.get(machineId) || new Set();
    this.named.set(machineId, new Set());
    const gone = [];
    for (const [id, t] of this.terminals) {
      if (t.machineId === machineId && (!named.has(id) || t.since !== since)) gone.push(id);
    }
    for (const id of gone) this.terminals.delete(id);
    return gone;
  }

  of(workspaceId) {
    return [...this.terminals.values()].filter((t) => t.workspaceId === workspaceId)
      .sort((a, b) => terminalNumber(a.terminalId) - terminalNumber(b.terminalId));
  }
}

/// What the Terminals panel says and allows. `connection` is the store's connection status
/// ({state, loggedOut}); `machine` the machine of the workspace ({online}) or null when unknown.
/// Returns {note, canCreate, typedIsKept}: the note under the tabs (null for none), whether
/// "New terminal" may start a shell, and whether what is typed now is kept and sent later.
export function panelState(connection, machine) {
  if (connection.state !== 'open') {
    if (connection.loggedOut) {
      return { note: 'You are logged out: nothing typed here is sent. Open a new login link to go on.', canCreate: false, typedIsKept: false };
    }
    return { note: 'Not connected to the broker: what you type is kept and sent when the connection is back.', canCreate: false, typedIsKept: true };
  }
  if (!machine) return { note: 'The machine is not known to this console.', canCreate: false, typedIsKept: false };
  if (!machine.online) {
    return { note: 'The machine is offline: its terminals cannot be reached, and a new one cannot start until it is back.', canCreate: false, typedIsKept: true };
  }
  return { note: null, canCreate: true, typedIsKept: true };
}

/// A terminal that could not start because of `error` starts when its machine is back: the
/// request never reached the daemon. Any other failure (one that may have started a shell, or
/// a refusal) is left to the person.
export function retryWhenBack(error) {
  return Boolean(error) && (error.code === 'machine_offline' || error.code === 'not_connected');
}
