// Two requests newer daemons answer and older ones do not: the workspace's file list and
// ending a terminal. How an older setup answers decides whether the console offers them.
// No DOM (tests/unit/console-choices.test.mjs).

export const kFilesRequest = 'workspace.files.requested';
export const kCloseRequest = 'terminal.close.requested';

/// 'unsupported' when a request's failure says the type is unknown on the way (a broker that
/// cannot decode it, or relays it to no daemon) or the daemon stayed silent (a daemon drops a
/// message it cannot decode, so its requester only ever times out); 'failed' for any other
/// failure, which the request's own error explains.
export function additionVerdict(type, error) {
  if (!error) return 'failed';
  if (error.code === 'no_answer') return 'unsupported';
  if (error.code === 'not_for_daemon') return 'unsupported';
  if (error.code === 'invalid_envelope' && typeof error.message === 'string'
      && error.message.includes('unknown variant') && error.message.includes(type)) return 'unsupported';
  return 'failed';
}

/// What each machine is known to lack, by request type: machineId -> Set of types. A machine
/// that restarted (another `since`) is asked again.
export class AdditionSupport {
  constructor() {
    this.lacking = new Map(); // machineId -> {since, types: Set}
  }

  supported(machineId, since, type) {
    const known = this.lacking.get(machineId);
    if (!known || known.since !== since) return true;
    return !known.types.has(type);
  }

  /// Records a failure of `type`; returns its verdict.
  failed(machineId, since, type, error) {
    const verdict = additionVerdict(type, error);
    if (verdict !== 'unsupported') return verdict;
    let known = this.lacking.get(machineId);
    if (!known || known.since !== since) {
      known = { since, types: new Set() };
      this.lacking.set(machineId, known);
    }
    known.types.add(type);
    return verdict;
  }
}
