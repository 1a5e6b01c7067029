// The one WebSocket to the broker's /ui: envelopes out and in, reconnection with backoff,
// request ids and the matching of answers to requests.

const kMinBackoffMs = 500;
const kMaxBackoffMs = 15000;

export class RequestError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function randomTag() {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export class Connection {
  /// onEnvelope(envelope) for every envelope that arrives; onStatus({state, retryInMs, attempt})
  /// with state 'connecting' | 'open' | 'closed'.
  constructor({ onEnvelope, onStatus, url }) {
    this.onEnvelope = onEnvelope;
    this.onStatus = onStatus;
    this.url = url || `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/ui`;
    this.tag = randomTag();
    this.counter = 0;
    this.socket = null;
    this.attempt = 0;
    this.retryTimer = null;
    this.pending = new Map(); // requestId -> {resolve, reject, until, timer, envelopeId}
    this.byEnvelope = new Map(); // envelope id -> requestId, for broker.error
  }

  get open() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  nextId(prefix) {
    this.counter += 1;
    return `${prefix}_${this.tag}_${this.counter}`;
  }

  start() {
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.onStatus({ state: 'connecting', attempt: this.attempt });
    let socket;
    try {
      socket = new WebSocket(this.url);
    } catch (error) {
      this.scheduleRetry();
      return;
    }
    this.socket = socket;
    let opened = false;
    socket.onopen = () => {
      opened = true;
      this.attempt = 0;
      this.onStatus({ state: 'open' });
    };
    socket.onmessage = (event) => {
      if (typeof event.data !== 'string') return;
      let envelope;
      try {
        envelope = JSON.parse(event.data);
      } catch {
        return;
      }
      if (!envelope || typeof envelope !== 'object' || !envelope.content) return;
      this.settle(envelope.content);
      this.onEnvelope(envelope);
    };
    socket.onclose = async () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.failAll(new RequestError('connection_lost',
        'the connection to the broker was lost before an answer came'));
      // A refused upgrade looks like any other close; ask plainly whether we are logged in.
      this.loggedOut = !opened && await this.refusedForLogin();
      this.scheduleRetry();
    };
  }

  async refusedForLogin() {
    try {
      const answer = await fetch('/ui', { credentials: 'same-origin', cache: 'no-store' });
      return answer.status === 401;
    } catch {
      return false;
    }
  }

  /// Reconnect at once (the banner's button).
  retryNow() {
    if (this.socket) return;
    this.start();
  }

  scheduleRetry() {
    const base = Math.min(kMaxBackoffMs, kMinBackoffMs * 2 ** this.attempt);
    const delay = Math.round(base * (0.75 + Math.random() * 0.5));
    this.attempt += 1;
    this.onStatus({ state: 'closed', retryInMs: delay, attempt: this.attempt, loggedOut: this.loggedOut });
    this.retryTimer = setTimeout(() => this.start(), delay);
  }

  /// Sends one envelope to a machine's daemon; returns its id, or null when not connected.
  send(machineId, content) {
    if (!this.open) return null;
    const id = this.nextId('ui');
    const to = machineId ? { kind: 'daemon', machineId } : { kind: 'allUserDaemons' };
    this.socket.send(JSON.stringify({ v: 1, id, to, content }));
    return id;
  }

  /// Sends a request (its requestId is filled in) and resolves with the first answer that
  /// carries its requestId, or with the first message `until(content)` accepts; rejects with a
  /// RequestError for request.failed, broker.error, a lost connection or the time limit.
  request(machineId, content, { until, timeoutMs = 30000 } = {}) {
    const requestId = this.nextId('req');
    const body = { type: content.type, requestId, ...content };
    return new Promise((resolve, reject) => {
      if (!this.open) {
        reject(new RequestError('not_connected', 'not connected to the broker'));
        return;
      }
      const entry = { resolve, reject, until, requestId };
      entry.timer = setTimeout(() => {
        this.forget(requestId);
        reject(new RequestError('no_answer',
          `no answer from the machine within ${Math.round(timeoutMs / 1000)} s`));
      }, timeoutMs);
      this.pending.set(requestId, entry);
      entry.envelopeId = this.send(machineId, body);
      this.byEnvelope.set(entry.envelopeId, requestId);
    });
  }

  forget(requestId) {
    const entry = this.pending.get(requestId);
    if (!entry) return null;
    clearTimeout(entry.timer);
    this.pending.delete(requestId);
    this.byEnvelope.delete(entry.envelopeId);
    return entry;
  }

  settle(content) {
    if (content.type === 'broker.error') {
      const requestId = this.byEnvelope.get(content.envelopeId);
      const entry = requestId && this.forget(requestId);
      if (entry) entry.reject(new RequestError(content.code, content.message));
      return;
    }
    if (typeof content.requestId === 'string' && this.pending.has(content.requestId)) {
      const entry = this.pending.get(content.requestId);
      if (content.type === 'request.failed') {
        this.forget(content.requestId);
        entry.reject(new RequestError(content.code, content.message));
      } else if (!entry.until || entry.until(content)) {
        this.forget(content.requestId);
        entry.resolve(content);
      }
      // else: an answer before the awaited one (a create result before the first update).
      return;
    }
    for (const [requestId, entry] of this.pending) {
      if (entry.until && entry.until(content)) {
        this.forget(requestId);
        entry.resolve(content);
      }
    }
  }

  failAll(error) {
    for (const requestId of [...this.pending.keys()]) {
      const entry = this.forget(requestId);
      entry.reject(error);
    }
  }
}
