// The one WebSocket to the broker's /ui (it lives in socket-worker.js): envelopes out and in,
// reconnection with backoff, request ids. Which answer settles which request is requests.js's.

import { Requests, RequestError } from './requests.js';
import { senderOf } from './sender.js';

export { RequestError };

const kWorkerUrl = '/js/socket-worker.js';
// Bytes handed to xterm.js and not yet parsed, above which no more is taken from the socket.
const kBacklogLimit = 1 << 20;
const kMinBackoffMs = 500;
const kMaxBackoffMs = 15000;

function lostConnection() {
  return new RequestError('connection_lost', 'the connection to the broker was lost before an answer came');
}

function randomTag() {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export class Connection {
  /// onEnvelope(envelope, {settled, unclaimed}) for every envelope that arrives, after the
  /// requests it answers are settled (terminal.output and terminal.snapshot.result with their
  /// base64 `data` decoded into `bytes`, a Uint8Array); `unclaimed` is an error of this page's
  /// that no request took ({code, message, about}), for the page's top strip;
  /// onStatus({state, retryInMs, attempt}) with state 'connecting' | 'open' | 'closed'.
  constructor({ onEnvelope, onStatus, url }) {
    this.onEnvelope = onEnvelope;
    this.onStatus = onStatus;
    this.url = url || `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/ui`;
    this.tag = randomTag();
    this.counter = 0;
    this.worker = null; // holds the socket: see socket-worker.js
    this.generation = 0; // of the worker's current connection; older news is ignored
    this.state = 'closed'; // 'connecting' | 'open' | 'closed'
    this.ackDue = false; // the last batch is handled; the worker waits to hear so
    this.backlog = 0; // bytes of work on received data still going on (see track)
    this.attempt = 0;
    this.retryTimer = null;
    this.requests = new Requests({ tag: this.tag });
    // A page kept in the back/forward cache is frozen with its worker, whose socket would stay
    // open unread: the broker would hold the user's daemons back for it until it gave up.
    addEventListener('pagehide', (event) => { if (event.persisted) this.suspend(); });
    addEventListener('pageshow', (event) => { if (event.persisted) this.start(); });
  }

  get open() {
    return this.state === 'open';
  }

  nextId(prefix) {
    this.counter += 1;
    return `${prefix}_${this.tag}_${this.counter}`;
  }

  start() {
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.onStatus({ state: 'connecting', attempt: this.attempt });
    if (!this.worker) {
      try {
        this.worker = new Worker(kWorkerUrl, { type: 'module' });
      } catch {
        this.scheduleRetry();
        return;
      }
      this.worker.onmessage = ({ data }) => this.fromWorker(data);
      this.worker.onerror = () => {
        // It failed (its script did not load, or threw): the next try makes a new one.
        this.worker.terminate();
        this.worker = null;
        if (this.state !== 'closed') this.closed(this.generation, false);
      };
    }
    this.generation += 1;
    this.state = 'connecting';
    this.ackDue = false;
    this.worker.postMessage({ type: 'connect', url: this.url, generation: this.generation });
  }

  /// Ends the connection, and the worker with its socket, without trying again.
  suspend() {
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    if (this.worker) this.worker.terminate();
    this.worker = null;
    this.generation += 1;
    this.state = 'closed';
    this.requests.failAll(lostConnection());
  }

  fromWorker(message) {
    if (message.generation !== this.generation) return;
    switch (message.type) {
      case 'open':
        this.state = 'open';
        this.attempt = 0;
        this.onStatus({ state: 'open' });
        break;
      case 'envelopes':
        for (const envelope of message.envelopes) {
          try {
            this.onEnvelope(envelope, this.requests.settle(envelope.content, senderOf(envelope)));
          } catch (error) {
            // One view's fault must not stop the rest of the batch, or the acknowledgement.
            reportError(error);
          }
        }
        this.ackDue = true;
        if (this.backlog <= kBacklogLimit) this.ack();
        break;
      case 'closed':
        this.closed(message.generation, message.opened);
        break;
      default:
        break;
    }
  }

  ack() {
    this.ackDue = false;
    if (this.worker) this.worker.postMessage({ type: 'ack' });
  }

  /// Work that received data starts and that ends later (xterm.js parses what it is given when
  /// it finds the time): while more than kBacklogLimit bytes of such work wait, the worker is
  /// asked for nothing more. Returns the function to call once the work is done.
  track(bytes) {
    this.backlog += bytes;
    let done = false;
    return () => {
      if (done) return;
      done = true;
      this.backlog -= bytes;
      if (this.ackDue && this.backlog <= kBacklogLimit) this.ack();
    };
  }

  async closed(generation, opened) {
    this.state = 'closed';
    this.requests.failAll(lostConnection());
    // A refused upgrade looks like any other close; ask plainly whether we are logged in.
    const loggedOut = !opened && await this.refusedForLogin();
    if (generation !== this.generation) return;
    this.loggedOut = loggedOut;
    this.scheduleRetry();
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
    if (this.state !== 'closed') return;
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
    this.requests.sent(id, content.type);
    this.post(id, machineId, content);
    return id;
  }

  post(id, machineId, content) {
    const to = machineId ? { kind: 'daemon', machineId } : { kind: 'allUserDaemons' };
    this.worker.postMessage({ type: 'send', text: JSON.stringify({ v: 1, id, to, content }) });
  }

  /// See Requests.watch.
  watch(requestId) {
    this.requests.watch(requestId);
  }

  /// Sends a request and resolves with the first answer that carries its requestId, or with
  /// the first message `until(content)` accepts; rejects with a RequestError for
  /// request.failed, broker.error, a lost connection or the time limit. A `requestId` in
  /// `content` is kept (a caller that must know it before the answer makes it with nextId).
  request(machineId, content, { until, timeoutMs = 30000 } = {}) {
    const requestId = content.requestId || this.nextId('req');
    const body = { type: content.type, requestId, ...content };
    return new Promise((resolve, reject) => {
      if (!this.open) {
        reject(new RequestError('not_connected', 'not connected to the broker'));
        return;
      }
      const envelopeId = this.nextId('ui');
      this.requests.add({ requestId, envelopeId, machineId, type: body.type, until, timeoutMs, resolve, reject });
      this.post(envelopeId, machineId, body);
    });
  }
}
