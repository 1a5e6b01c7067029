// Tells the terminal's answers apart from what the person types. xterm.js answers the
// questions programs put in their output (device attributes, cursor position, colours, modes)
// through the same onData as keystrokes and pastes. An answer to replayed output would be typed
// into whatever runs now, so it is dropped; an answer to live output goes (the program that
// asked is reading it); what the person types always goes.
//
// How an answer is recognised: xterm.js parses each write in one go and calls its callback at
// once after it, in the same task; it emits answers synchronously while parsing. Keystrokes come
// from DOM events, in tasks where no write is parsed. So data that came while writes were
// queued is decided at the end of its task: if a write finished parsing after it in the same
// task, it was that write's answer (the oldest write not yet parsed, whose kind is known);
// otherwise it was typed.

export class AnswerGate {
  /// deliver(data, typed): data to send; `typed` is true for what the person typed (the key
  /// bar's sticky modifiers apply to it), false for an answer to live output.
  /// `later(fn)` runs fn at the end of the current task (queueMicrotask in the page).
  constructor(deliver, later = (fn) => queueMicrotask(fn)) {
    this.deliver = deliver;
    this.later = later;
    this.queued = []; // kinds ('replay' | 'live') of writes not yet parsed, oldest first
    this.parsed = 0; // writes parsed so far
    this.waiting = []; // [{data, parsed, kind}] data whose origin the end of the task tells
    this.dropped = 0; // answers to replayed output not sent (for tests and curiosity)
  }

  /// A write was handed to xterm.js; call `parsed()` from its callback.
  wrote(replay) {
    this.queued.push(replay ? 'replay' : 'live');
  }

  /// xterm.js has parsed the oldest queued write.
  parsedOne() {
    this.queued.shift();
    this.parsed += 1;
  }

  /// Writes queued in xterm.js will never be parsed (the terminal was reset or disposed).
  forget() {
    this.queued = [];
  }

  /// onData (and onBinary) of xterm.js.
  data(data) {
    if (!this.queued.length && !this.waiting.length) {
      this.deliver(data, true);
      return;
    }
    if (!this.waiting.length) this.later(() => this.decide());
    this.waiting.push({ data, parsed: this.parsed, kind: this.queued[0] });
  }

  decide() {
    const waiting = this.waiting;
    this.waiting = [];
    for (const w of waiting) {
      const answer = w.kind !== undefined && this.parsed > w.parsed;
      if (!answer) this.deliver(w.data, true);
      else if (w.kind === 'live') this.deliver(w.data, false);
      else this.dropped += 1;
    }
  }
}
