// The /ui socket, in a worker of its own. On the page's thread a terminal flood keeps xterm.js
// busy, the browser then reads the socket late and the daemon backs off, so receiving and
// drawing take turns. Here the socket is read while the page draws; what arrives is parsed
// (terminal bytes decoded from base64 too) and handed to the page as one batch of envelopes,
// all that came since the page asked for the last one.
//
// Memory: what waits here for the page is bounded. Where the browser has WebSocketStream the
// worker stops reading once kHeldLimit characters wait, and the network pushes back (the broker
// pauses the daemon, and drops a console that takes nothing for seconds). A plain WebSocket
// cannot stop reading: past kDropLimit characters the worker closes it, and the page reconnects
// and redraws its terminals from the daemon's replay.
//
// From the page: {type: 'connect', url, generation}, {type: 'send', text}, {type: 'ack'} (the
// last batch is handled: send the next). To the page, each with its connection's generation:
// {type: 'open'}, {type: 'envelopes', envelopes}, {type: 'closed', opened}.

const kHeldLimit = 4 << 20;
const kDropLimit = 64 << 20;
// Messages whose base64 `data` is decoded here, into `bytes`.
const kDecoded = new Set(['terminal.output', 'terminal.snapshot.result']);

const kReadSliceMs = 4;
const taskChannel = new MessageChannel();

function nextTask() {
  return new Promise((resolve) => {
    taskChannel.port1.onmessage = () => resolve();
    taskChannel.port2.postMessage(null);
  });
}

function decodeBase64(text) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

class Link {
  constructor(url, generation) {
    this.generation = generation;
    this.held = []; // envelopes not yet handed to the page
    this.buffers = []; // their decoded bytes, moved (not copied) to the page
    this.heldChars = 0; // the size of the held envelopes as they came
    this.waiting = false; // a batch is with the page, not yet acknowledged
    this.room = null; // wakes a reader that stopped at kHeldLimit
    this.ended = false;
    if (typeof WebSocketStream === 'function') this.readStream(url);
    else this.readSocket(url);
  }

  post(message, transfer = []) {
    postMessage({ ...message, generation: this.generation }, transfer);
  }

  receive(text) {
    if (this.ended || typeof text !== 'string') return;
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch {
      return;
    }
    if (!envelope || typeof envelope !== 'object' || !envelope.content) return;
    const c = envelope.content;
    if (kDecoded.has(c.type) && typeof c.data === 'string') {
      try {
        c.bytes = decodeBase64(c.data);
        delete c.data;
        this.buffers.push(c.bytes.buffer);
      } catch {
        // left as it came: the terminal says it cannot read it
      }
    }
    this.held.push(envelope);
    this.heldChars += text.length;
    if (!this.waiting) this.hand();
  }

  hand() {
    if (!this.held.length) return;
    const envelopes = this.held;
    const buffers = this.buffers;
    this.held = [];
    this.buffers = [];
    this.heldChars = 0;
    this.waiting = true;
    this.post({ type: 'envelopes', envelopes }, buffers);
    this.wake();
  }

  ack() {
    this.waiting = false;
    this.hand();
  }

  wake() {
    const room = this.room;
    this.room = null;
    if (room) room();
  }

  end(opened) {
    if (this.ended) return;
    this.ended = true;
    this.wake();
    this.post({ type: 'closed', opened });
  }

  async readStream(url) {
    let opened = false;
    try {
      this.stream = new WebSocketStream(url);
      this.stream.closed.catch(() => {}); // seen through the reader
      const { readable, writable } = await this.stream.opened;
      this.writer = writable.getWriter();
      opened = true;
      if (this.ended) return;
      this.post({ type: 'open' });
      const reader = readable.getReader();
      let since = performance.now();
      for (;;) {
        if (this.heldChars >= kHeldLimit) {
          await new Promise((resolve) => { this.room = resolve; });
          since = performance.now();
        } else if (performance.now() - since > kReadSliceMs) {
          // Reads of chunks already queued resolve without letting tasks run: let the page's
          // messages (keystrokes to send) in between.
          await nextTask();
          since = performance.now();
        }
        if (this.ended) return;
        const { value, done } = await reader.read();
        if (done) break;
        this.receive(value);
      }
    } catch {
      // refused, failed or cut: the page only needs to know that it ended
    }
    this.end(opened);
  }

  readSocket(url) {
    let opened = false;
    this.socket = new WebSocket(url);
    this.socket.onopen = () => {
      opened = true;
      if (!this.ended) this.post({ type: 'open' });
    };
    this.socket.onmessage = (event) => {
      this.receive(event.data);
      if (this.heldChars > kDropLimit) {
        this.socket.close(4000, 'the page fell behind');
        this.end(true);
      }
    };
    this.socket.onclose = () => this.end(opened);
  }

  send(text) {
    if (this.ended) return;
    if (this.writer) this.writer.write(text).catch(() => {});
    else if (this.socket && this.socket.readyState === WebSocket.OPEN) this.socket.send(text);
  }

  /// The page moved on to a new connection: this one ends without a word.
  close() {
    this.ended = true;
    this.wake();
    try {
      if (this.stream) this.stream.close();
      if (this.socket) this.socket.close();
    } catch {
      // already closed
    }
  }
}

let current = null;

onmessage = ({ data }) => {
  switch (data.type) {
    case 'connect':
      if (current) current.close();
      current = new Link(data.url, data.generation);
      break;
    case 'send':
      if (current) current.send(data.text);
      break;
    case 'ack':
      if (current) current.ack();
      break;
    default:
      break;
  }
};
