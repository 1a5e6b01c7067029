// Requests in flight and the answers that settle them, with no socket and no DOM: the
// connection registers what it sends and hands over every content that arrives.
//
// An answer settles a request by its `requestId`; a `broker.error` by the id of the envelope
// the broker refused; a request that waits for a later update (`until`) by the first content
// that update satisfies. Errors (`request.failed`, `broker.error`) are claimed by the request
// that caused them and shown beside it; one of ours that no request claims any more (it timed
// out, or was a plain message) goes to the page's top strip. Failures of requests sent by the
// user's other consoles reach every console: they are not ours and are left alone.

export class RequestError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// What is remembered of requests and messages already settled or sent without an answer, to
// say in the top strip what an unclaimed error was about.
const kRecentLimit = 200;

export class Requests {
  /// `tag`: the part of this page's request and envelope ids ("req_<tag>_<n>") that tells ours
  /// from other consoles'. `setTimer`/`clearTimer` stand in for setTimeout in tests.
  constructor({ tag, setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id) }) {
    this.tag = tag;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.pending = new Map(); // requestId -> {resolve, reject, until, machineId, envelopeId, type, timer}
    this.byEnvelope = new Map(); // envelope id -> requestId
    this.recent = new Map(); // requestId or envelope id -> content type sent, oldest first
    this.watched = new Set(); // requestIds whose late answer a view takes from the messages
  }

  /// A request that failed here (the connection was lost) while a view still waits for its
  /// answer among the messages: a failure that comes for it is that view's to show.
  watch(requestId) {
    this.watched.add(requestId);
    while (this.watched.size > kRecentLimit) this.watched.delete(this.watched.values().next().value);
  }

  /// Whether an id ("req_<tag>_<n>", "ui_<tag>_<n>") was made by this page.
  ours(id) {
    return typeof id === 'string' && id.includes(`_${this.tag}_`);
  }

  /// A plain message sent (no answer awaited): remembered so that its refusal can be named.
  sent(envelopeId, type) {
    this.remember(envelopeId, type);
  }

  /// Registers a request sent as envelope `envelopeId` to `machineId` (null: all daemons).
  add({ requestId, envelopeId, machineId, type, until, timeoutMs, resolve, reject }) {
    const entry = { resolve, reject, until, machineId, envelopeId, type };
    entry.timer = this.setTimer(() => {
      this.forget(requestId);
      reject(new RequestError('no_answer', `no answer from the machine within ${Math.round(timeoutMs / 1000)} s`));
    }, timeoutMs);
    this.pending.set(requestId, entry);
    if (envelopeId) this.byEnvelope.set(envelopeId, requestId);
    this.remember(requestId, type);
    if (envelopeId) this.remember(envelopeId, type);
  }

  forget(requestId) {
    const entry = this.pending.get(requestId);
    if (!entry) return null;
    this.clearTimer(entry.timer);
    this.pending.delete(requestId);
    this.byEnvelope.delete(entry.envelopeId);
    return entry;
  }

  /// Settles what `content` answers. `sender` is the machine the broker says sent it (null when
  /// the broker does not say, or for the broker's own messages): a machine's answer only
  /// settles a request sent to that machine. Returns {settled: boolean, unclaimed: null or
  /// {code, message, about}}: `unclaimed` is an error of ours that no request took.
  settle(content, sender = null) {
    if (!content || typeof content !== 'object') return { settled: false, unclaimed: null };
    if (content.type === 'broker.error') {
      // The broker speaks for itself: never a machine's to send.
      if (sender) return { settled: false, unclaimed: null };
      const requestId = this.byEnvelope.get(content.envelopeId);
      const entry = requestId && this.forget(requestId);
      if (entry) {
        entry.reject(new RequestError(content.code, content.message));
        return { settled: true, unclaimed: null };
      }
      return { settled: false, unclaimed: this.unclaimed(content, content.envelopeId) };
    }
    const requestId = typeof content.requestId === 'string' ? content.requestId : null;
    const entry = requestId && this.pending.get(requestId);
    if (entry && this.from(entry, sender)) {
      if (content.type === 'request.failed') {
        this.forget(requestId);
        entry.reject(new RequestError(content.code, content.message));
        return { settled: true, unclaimed: null };
      }
      if (!entry.until || entry.until(content)) {
        this.forget(requestId);
        entry.resolve(content);
        return { settled: true, unclaimed: null };
      }
      // An answer before the awaited one (a create result before the first update).
      return { settled: false, unclaimed: null };
    }
    if (requestId && this.watched.delete(requestId)) return { settled: true, unclaimed: null };
    if (content.type === 'request.failed') {
      const mine = this.ours(requestId) && !entry;
      return { settled: false, unclaimed: mine ? this.unclaimed(content, requestId) : null };
    }
    let settled = false;
    for (const [id, waiting] of [...this.pending]) {
      if (waiting.until && this.from(waiting, sender) && waiting.until(content)) {
        this.forget(id);
        waiting.resolve(content);
        settled = true;
      }
    }
    return { settled, unclaimed: null };
  }

  /// Rejects every request in flight (the connection is gone).
  failAll(error) {
    for (const requestId of [...this.pending.keys()]) this.forget(requestId).reject(error);
  }

  from(entry, sender) {
    return !sender || !entry.machineId || entry.machineId === sender;
  }

  unclaimed(content, id) {
    return { code: content.code, message: content.message, about: this.recent.get(id) || null };
  }

  remember(id, type) {
    if (!id) return;
    this.recent.delete(id);
    this.recent.set(id, type);
    while (this.recent.size > kRecentLimit) this.recent.delete(this.recent.keys().next().value);
  }
}
