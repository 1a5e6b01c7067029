// The ordering rules of one terminal, without a screen: which output bytes to draw and when,
// when to ask the machine's replay and from where, which drawn bytes are a replay, and which
// input to send with which seq. The view carries the steps out (xterm.js writes, requests,
// sends); nothing here touches the DOM.
//
// Output: bytes are drawn strictly in seq order. Bytes already drawn are skipped; a gap (bytes
// lost with a connection) is fetched from the first missing byte, and what came after it is
// held until the fetch answers. A `resynchronized` answer cannot be continued: the screen is
// reset and redrawn from what the machine kept. A failed fetch is asked again by the next
// output (or, before the first snapshot, the next key typed), never by the failure itself: at
// most one fetch is on its way, and a failing machine costs one request per message it sends,
// not a loop.
//
// Replay: bytes drawn from a snapshot (a reload, a second tab attaching, a gap, a
// resynchronisation) were produced before this view could answer them; the programs that asked
// have had their answers or given up. Only bytes drawn from live terminal.output beyond what
// this view drew are live.
//
// Input: each input gets the next seq and is kept until a snapshot's nextInputSeq shows the
// daemon has it; after a reconnection what it lacks goes again with the same seqs, so nothing
// typed is lost or doubled.

const kKeptInputs = 4096;

export class TerminalStream {
  constructor() {
    this.nextSeq = null; // output position of the next byte to draw; null until known
    this.fetching = false; // a snapshot was asked for and has not come
    this.asked = false; // a snapshot was ever asked for (this view attached, or found a gap)
    this.held = []; // [{seq, bytes}] live output waiting for that snapshot
    this.inputSeq = null; // seq of the next new input; null until the daemon told us
    this.unsent = []; // inputs typed while they could not go
    this.sent = []; // [{seq, data}] sent, not yet known to have arrived
  }

  /// This view created the terminal: output starts at 0 and input at `nextInputSeq`. Returns
  /// the steps for what was held meanwhile.
  created(nextInputSeq) {
    this.nextSeq = 0;
    this.inputSeq = nextInputSeq;
    return [...this.release(), ...this.flush()];
  }

  /// One terminal.output. Returns one step: {kind: 'draw', bytes, replay: false},
  /// {kind: 'skip'} (all drawn already), {kind: 'hold'} (a snapshot is awaited), or
  /// {kind: 'fetch', from} (bytes are missing before it: ask from `from`, it is held).
  accept(seq, bytes) {
    if (this.nextSeq === null && this.asked && !this.fetching) {
      // The first snapshot failed: ask again, or nothing would ever be drawn.
      this.held.push({ seq, bytes });
      return this.fetch();
    }
    if (this.nextSeq === null || this.fetching) {
      this.held.push({ seq, bytes });
      return { kind: 'hold' };
    }
    if (seq > this.nextSeq) {
      this.held.push({ seq, bytes });
      return this.fetch();
    }
    return this.continueAt(seq, bytes, false);
  }

  /// Asks the replay from the position after the last byte drawn (or all of it, before the
  /// first). Returns {kind: 'fetch', from} (from undefined: from the oldest byte kept), or
  /// {kind: 'hold'} when a fetch is already on its way.
  fetch() {
    if (this.fetching) return { kind: 'hold' };
    this.fetching = true;
    this.asked = true;
    return { kind: 'fetch', from: this.nextSeq === null ? undefined : this.nextSeq };
  }

  /// The answer to a fetch (terminal.snapshot.result: startSeq, endSeq, resynchronized,
  /// nextInputSeq, bytes). Returns the steps: maybe {kind: 'reset'}, the draws (replay first,
  /// then held live output beyond it), then the inputs to send.
  snapshot({ startSeq, endSeq, resynchronized, nextInputSeq, bytes }) {
    this.fetching = false;
    const steps = [];
    if (resynchronized || this.nextSeq === null) {
      // What is drawn cannot be continued: redraw from what the machine kept.
      if (resynchronized && this.nextSeq !== null) steps.push({ kind: 'reset' });
      if (bytes.length) steps.push({ kind: 'draw', bytes, replay: true });
      this.nextSeq = endSeq;
    } else {
      const step = this.continueAt(startSeq, bytes, true);
      if (step.kind === 'draw') steps.push(step);
      // A snapshot that ends before what is drawn (an older answer) moves nothing back.
      this.nextSeq = Math.max(this.nextSeq, endSeq);
    }
    steps.push(...this.release());
    steps.push(...this.acknowledge(nextInputSeq));
    return steps;
  }

  /// The fetch failed: what was held is dropped (a later fetch brings it again). Returns the
  /// sends of what was typed meanwhile: a send that does not arrive stays in `sent` and goes
  /// again after the next snapshot.
  fetchFailed() {
    this.fetching = false;
    this.held = [];
    return this.flush();
  }

  /// The daemon has every input below `nextInputSeq`. Returns the sends: inputs it lacks,
  /// again with their seqs, then those that waited.
  acknowledge(nextInputSeq) {
    this.sent = this.sent.filter((s) => s.seq >= nextInputSeq);
    const steps = this.sent.map(({ seq, data }) => ({ kind: 'send', seq, data }));
    this.inputSeq = this.sent.length ? this.sent[this.sent.length - 1].seq + 1 : nextInputSeq;
    return [...steps, ...this.flush()];
  }

  /// An inventory (terminal.created without requestId) says which input seq the terminal
  /// expects next: the daemon has every input below it, ours or another console's, and drops
  /// any that comes again. Ours below it need no resending; with none of ours beyond it on its
  /// way, continue from there, or our next inputs would be dropped as duplicates.
  inventory(nextInputSeq) {
    if (this.inputSeq === null) return;
    this.sent = this.sent.filter((s) => s.seq >= nextInputSeq);
    if (!this.sent.length) this.inputSeq = Math.max(this.inputSeq, nextInputSeq);
  }

  /// One input. `ready`: the terminal can take it now (connected, machine online, no fetch on
  /// its way). Returns the sends (none when it is kept for later), or a fetch when the first
  /// snapshot failed and nothing else would ask again.
  input(data, ready) {
    if (!ready || this.inputSeq === null || this.fetching) {
      this.unsent.push(data);
      if (ready && this.inputSeq === null && this.asked && !this.fetching) return [this.fetch()];
      return [];
    }
    return [...this.flush(), this.send(data)];
  }

  /// The inputs kept while they could not go, now sent.
  flush() {
    if (this.inputSeq === null || this.fetching) return [];
    const unsent = this.unsent;
    this.unsent = [];
    return unsent.map((data) => this.send(data));
  }

  send(data) {
    const seq = this.inputSeq;
    this.inputSeq += 1;
    this.sent.push({ seq, data });
    if (this.sent.length > kKeptInputs) this.sent.shift();
    return { kind: 'send', seq, data };
  }

  continueAt(seq, bytes, replay) {
    const skip = this.nextSeq - seq;
    if (skip >= bytes.length) return { kind: 'skip' };
    this.nextSeq = seq + bytes.length;
    return { kind: 'draw', bytes: skip > 0 ? bytes.subarray(skip) : bytes, replay };
  }

  release() {
    const held = this.held;
    this.held = [];
    const steps = [];
    for (const { seq, bytes } of held) {
      const step = this.accept(seq, bytes);
      if (step.kind === 'draw' || step.kind === 'fetch') steps.push(step);
    }
    return steps;
  }
}
