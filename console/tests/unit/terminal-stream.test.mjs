// The terminal's ordering rules as tables: what is drawn (and whether as a replay), held,
// skipped or fetched; which input goes with which seq; which of xterm.js's data is sent.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { TerminalStream } from '../../src/js/terminal-stream.js';
import { AnswerGate } from '../../src/js/terminal-answers.js';
import { TerminalInventory, panelState, retryWhenBack } from '../../src/js/terminal-inventory.js';

const enc = new TextEncoder();
const dec = new TextDecoder();
const bytes = (text) => enc.encode(text);

/// A step as text: "draw live abc", "draw replay abc", "reset", "fetch 3", "fetch all",
/// "send 4 x", "hold", "skip".
function show(step) {
  switch (step.kind) {
    case 'draw': return `draw ${step.replay ? 'replay' : 'live'} ${dec.decode(step.bytes)}`;
    case 'fetch': return `fetch ${step.from === undefined ? 'all' : step.from}`;
    case 'send': return `send ${step.seq} ${step.data}`;
    default: return step.kind;
  }
}

/// Events: ['created', nextInputSeq] | ['out', seq, text] | ['fetch'] |
/// ['snap', startSeq, text, {resync, next}] | ['failed'] | ['in', data, ready] | ['inventory', next].
function play(events) {
  const stream = new TerminalStream();
  const steps = [];
  for (const [what, ...args] of events) {
    let out;
    switch (what) {
      case 'created': out = stream.created(args[0]); break;
      case 'out': out = [stream.accept(args[0], bytes(args[1]))]; break;
      case 'fetch': out = [stream.fetch()]; break;
      case 'snap': {
        const [startSeq, text, { resync = false, next = 0 } = {}] = args;
        out = stream.snapshot({ startSeq, endSeq: startSeq + bytes(text).length, resynchronized: resync, nextInputSeq: next, bytes: bytes(text) });
        break;
      }
      case 'failed': out = stream.fetchFailed(); break;
      case 'in': out = stream.input(args[0], args[1] !== false); break;
      case 'inventory': stream.inventory(args[0]); out = []; break;
      default: throw new Error(what);
    }
    steps.push(...out.map(show));
  }
  return { steps, stream };
}

describe('terminal output order', () => {
  const cases = [
    { name: 'a new terminal draws its output live, in order',
      events: [['created', 0], ['out', 0, 'ab'], ['out', 2, 'cd']],
      want: ['draw live ab', 'draw live cd'] },
    { name: 'output before the creation answer is held, then drawn live',
      events: [['out', 0, 'ab'], ['out', 2, 'cd'], ['created', 0]],
      want: ['hold', 'hold', 'draw live ab', 'draw live cd'] },
    { name: 'a duplicate is skipped',
      events: [['created', 0], ['out', 0, 'ab'], ['out', 0, 'ab']],
      want: ['draw live ab', 'skip'] },
    { name: 'an overlap draws only its new bytes',
      events: [['created', 0], ['out', 0, 'abc'], ['out', 1, 'bcde']],
      want: ['draw live abc', 'draw live de'] },
    { name: 'a gap fetches from the first missing byte and holds what came after',
      events: [['created', 0], ['out', 0, 'ab'], ['out', 4, 'ef'], ['out', 6, 'gh'], ['snap', 2, 'cdefg'], ['out', 8, 'ij']],
      want: ['draw live ab', 'fetch 2', 'hold', 'draw replay cdefg', 'draw live h', 'draw live ij'] },
    { name: 'attaching fetches everything kept; all of it is a replay, later output is live',
      events: [['fetch'], ['out', 5, 'fg'], ['snap', 0, 'abcdef'], ['out', 7, 'hi']],
      want: ['fetch all', 'hold', 'draw replay abcdef', 'draw live g', 'draw live hi'] },
    { name: 'a resynchronised answer resets the screen and redraws it as a replay',
      events: [['created', 0], ['out', 0, 'ab'], ['fetch'], ['snap', 100, 'xyz', { resync: true }], ['out', 103, 'z1']],
      want: ['draw live ab', 'fetch 2', 'reset', 'draw replay xyz', 'draw live z1'] },
    { name: 'a snapshot right after a reload redraws without a reset',
      events: [['fetch'], ['snap', 40, 'kept', { resync: false }]],
      want: ['fetch all', 'draw replay kept'] },
    { name: 'an empty snapshot draws nothing and output goes on live',
      events: [['created', 0], ['out', 0, 'ab'], ['fetch'], ['snap', 2, ''], ['out', 2, 'c']],
      want: ['draw live ab', 'fetch 2', 'draw live c'] },
    { name: 'a second fetch while one is on its way is not asked',
      events: [['created', 0], ['out', 3, 'd'], ['out', 5, 'f'], ['fetch']],
      want: ['fetch 0', 'hold', 'hold'] },
    { name: 'a held output still beyond the snapshot fetches again',
      events: [['created', 0], ['out', 9, 'j'], ['snap', 0, 'abc'], ['snap', 3, 'defghi']],
      want: ['fetch 0', 'draw replay abc', 'fetch 3', 'draw replay defghi', 'draw live j'] },
    { name: 'a failed fetch drops what was held; the next output fetches again',
      events: [['created', 0], ['out', 2, 'c'], ['failed'], ['out', 3, 'd']],
      want: ['fetch 0', 'fetch 0'] },
    { name: 'a failed first fetch after attaching: the next output asks again, one fetch at a time',
      events: [['fetch'], ['out', 4, 'e'], ['failed'], ['out', 5, 'f'], ['out', 6, 'g'], ['snap', 0, 'abcdef'], ['out', 7, 'h']],
      want: ['fetch all', 'hold', 'fetch all', 'hold', 'draw replay abcdef', 'draw live g', 'draw live h'] },
    { name: 'a failure asks nothing by itself; each later output asks once',
      events: [['fetch'], ['failed'], ['out', 0, 'a'], ['failed'], ['failed'], ['out', 1, 'b']],
      want: ['fetch all', 'fetch all', 'fetch all'] },
    { name: 'a snapshot older than what is drawn moves nothing back',
      events: [['created', 0], ['out', 0, 'abcd'], ['fetch'], ['snap', 1, 'bc'], ['out', 4, 'e']],
      want: ['draw live abcd', 'fetch 4', 'draw live e'] },
  ];
  for (const { name, events, want } of cases) {
    it(name, () => assert.deepEqual(play(events).steps, want));
  }
});

describe('terminal input order', () => {
  const cases = [
    { name: 'inputs take the seqs from the creation on',
      events: [['created', 3], ['in', 'a'], ['in', 'b']],
      want: ['send 3 a', 'send 4 b'] },
    { name: 'input typed before the creation answer waits for it',
      events: [['in', 'a'], ['in', 'b'], ['created', 0]],
      want: ['send 0 a', 'send 1 b'] },
    { name: 'input while not ready waits, and goes before the next one',
      events: [['created', 0], ['in', 'a', false], ['in', 'b']],
      want: ['send 0 a', 'send 1 b'] },
    { name: 'a reconnect with input in flight sends again what the daemon lacks, with its seqs',
      events: [['created', 0], ['in', 'a'], ['in', 'b'], ['in', 'c'], ['in', 'd', false], ['fetch'], ['in', 'e'], ['snap', 0, '', { next: 1 }], ['in', 'f']],
      want: ['send 0 a', 'send 1 b', 'send 2 c', 'fetch 0', 'send 1 b', 'send 2 c', 'send 3 d', 'send 4 e', 'send 5 f'] },
    { name: 'a reconnect after everything arrived sends nothing again',
      events: [['created', 0], ['in', 'a'], ['fetch'], ['snap', 0, '', { next: 1 }], ['in', 'b']],
      want: ['send 0 a', 'fetch 0', 'send 1 b'] },
    { name: 'another console typed meanwhile: go on from the seq the daemon expects',
      events: [['created', 0], ['in', 'a'], ['fetch'], ['snap', 0, '', { next: 7 }], ['in', 'b']],
      want: ['send 0 a', 'fetch 0', 'send 7 b'] },
    { name: 'an inventory past our inputs moves the input seq on (another console typed)',
      events: [['created', 0], ['inventory', 5], ['in', 'a'], ['inventory', 9], ['in', 'b']],
      want: ['send 5 a', 'send 9 b'] },
    { name: 'an inventory behind an input on its way changes nothing',
      events: [['created', 0], ['in', 'a'], ['in', 'b'], ['inventory', 1], ['in', 'c'], ['fetch'], ['snap', 0, '', { next: 1 }]],
      want: ['send 0 a', 'send 1 b', 'send 2 c', 'fetch 0', 'send 1 b', 'send 2 c'] },
    { name: 'input typed during a fetch that fails goes at once, and again if the daemon lacks it',
      events: [['created', 0], ['in', 'a'], ['fetch'], ['in', 'b'], ['failed'], ['fetch'], ['snap', 0, '', { next: 1 }]],
      want: ['send 0 a', 'fetch 0', 'send 1 b', 'fetch 0', 'send 1 b'] },
    { name: 'a failed first fetch after attaching: a key typed asks again and goes once it answers',
      events: [['fetch'], ['in', 'a'], ['failed'], ['in', 'b'], ['in', 'c'], ['snap', 0, 'ab', { next: 4 }]],
      want: ['fetch all', 'fetch all', 'draw replay ab', 'send 4 a', 'send 5 b', 'send 6 c'] },
  ];
  for (const { name, events, want } of cases) {
    it(name, () => assert.deepEqual(play(events).steps, want));
  }
});

describe('answers to replayed output', () => {
  /// A fake xterm.js: write() queues, parse() parses the oldest write (its answers fire
  /// first, then its callback), all within one "task" whose end runs the gate's decisions.
  function rig() {
    const delivered = [];
    let pending = [];
    const gate = new AnswerGate((data, typed) => delivered.push(`${typed ? 'typed' : 'answer'} ${data}`), (fn) => pending.push(fn));
    const writes = [];
    const endTask = () => { const fns = pending; pending = []; for (const fn of fns) fn(); };
    return {
      delivered,
      gate,
      write(replay, answers = []) { gate.wrote(replay); writes.push(answers); },
      parse() { for (const a of writes.shift()) gate.data(a); gate.parsedOne(); },
      type(data) { gate.data(data); },
      endTask,
    };
  }

  const cases = [
    { name: 'typing with nothing queued goes at once',
      run: (r) => { r.type('ls\r'); }, want: ['typed ls\r'] },
    { name: 'an answer to a replay is dropped',
      run: (r) => { r.write(true, ['\x1b[?1;2c']); r.parse(); r.endTask(); }, want: [] },
    { name: 'an answer to live output goes, not as typing',
      run: (r) => { r.write(false, ['\x1b[?1;2c']); r.parse(); r.endTask(); }, want: ['answer \x1b[?1;2c'] },
    { name: 'typing while a replay waits to be parsed goes as typing',
      run: (r) => { r.write(true, ['\x1b]11;rgb:1/1/1\x1b\\']); r.type('x'); r.endTask(); r.parse(); r.endTask(); },
      want: ['typed x'] },
    { name: 'replay then live in one task: only the live answer goes',
      run: (r) => { r.write(true, ['R1']); r.write(false, ['L1']); r.parse(); r.parse(); r.endTask(); }, want: ['answer L1'] },
    { name: 'a key typed between two parsed slices of a replay goes; the answers do not',
      run: (r) => { r.write(true, ['A1']); r.write(true, ['A2']); r.parse(); r.endTask(); r.type('k'); r.endTask(); r.parse(); r.endTask(); },
      want: ['typed k'] },
    { name: 'order is kept: a key typed after an answer in the queue goes after it',
      run: (r) => { r.write(false, ['L1']); r.parse(); r.type('k'); r.endTask(); }, want: ['answer L1', 'typed k'] },
  ];
  for (const { name, run, want } of cases) {
    it(name, () => {
      const r = rig();
      run(r);
      assert.deepEqual(r.delivered, want);
    });
  }
});

describe('terminal inventory', () => {
  const created = (id, workspaceId = 'ws_1') => ({ type: 'terminal.created', terminalId: id, workspaceId, cols: 80, rows: 24, nextInputSeq: 0 });

  it('a machine snapshot that no longer lists a terminal drops it, on that machine only', () => {
    const inv = new TerminalInventory();
    inv.created(created('term_m1_1'), null, 'a');
    inv.created(created('term_m1_2'), null, 'a');
    inv.created(created('term_m2_1', 'ws_2'), null, 'a');
    assert.deepEqual(inv.finished('m1', 'a'), []);
    inv.created(created('term_m1_1'), null, 'a');
    assert.deepEqual(inv.finished('m1', 'a'), ['term_m1_2']);
    assert.deepEqual(inv.of('ws_1').map((t) => t.terminalId), ['term_m1_1']);
    assert.deepEqual(inv.of('ws_2').map((t) => t.terminalId), ['term_m2_1']);
  });

  it('a terminal created live since the last snapshot stays', () => {
    const inv = new TerminalInventory();
    assert.deepEqual(inv.finished('m1', 'a'), []);
    inv.created(created('term_m1_1'), null, 'a');
    assert.deepEqual(inv.finished('m1', 'a'), []);
    assert.equal(inv.of('ws_1').length, 1);
  });

  it('the first snapshot of a restarted daemon drops every terminal of the run before', () => {
    const inv = new TerminalInventory();
    inv.created(created('term_m1_1'), null, 'a');
    inv.created(created('term_m1_2'), null, 'a');
    // No snapshot ended in between: the terminals were named live, by the old daemon.
    inv.created(created('term_m1_1'), null, 'b');
    assert.deepEqual(inv.finished('m1', 'b'), ['term_m1_2']);
    assert.deepEqual(inv.of('ws_1').map((t) => t.terminalId), ['term_m1_1']);
  });

  it('a terminal listed again under the same id by a new daemon is not the old, exited one', () => {
    const inv = new TerminalInventory();
    inv.created(created('term_m1_1'));
    inv.exited({ terminalId: 'term_m1_1', exitCode: 0 });
    inv.created(created('term_m1_1'));
    assert.equal(inv.get('term_m1_1').exited, undefined);
  });

  it('lists by number, not by text', () => {
    const inv = new TerminalInventory();
    for (const n of [10, 2, 1]) inv.created(created(`term_m1_${n}`));
    assert.deepEqual(inv.of('ws_1').map((t) => t.terminalId), ['term_m1_1', 'term_m1_2', 'term_m1_10']);
  });

  const states = [
    { name: 'online', connection: { state: 'open' }, machine: { online: true }, canCreate: true, kept: true, note: null },
    { name: 'machine offline', connection: { state: 'open' }, machine: { online: false }, canCreate: false, kept: true, note: /offline/ },
    { name: 'connection lost', connection: { state: 'closed' }, machine: { online: true }, canCreate: false, kept: true, note: /kept and sent when the connection is back/ },
    { name: 'reconnecting', connection: { state: 'connecting' }, machine: { online: true }, canCreate: false, kept: true, note: /Not connected/ },
    { name: 'logged out or revoked', connection: { state: 'closed', loggedOut: true }, machine: { online: true }, canCreate: false, kept: false, note: /logged out: nothing typed here is sent/ },
    { name: 'logged out, trying again', connection: { state: 'connecting', loggedOut: true }, machine: { online: true }, canCreate: false, kept: false, note: /logged out/ },
    { name: 'back after a login: a stale flag does not count', connection: { state: 'open', loggedOut: true }, machine: { online: true }, canCreate: true, kept: true, note: null },
  ];
  for (const s of states) {
    it(`panel state: ${s.name}`, () => {
      const state = panelState(s.connection, s.machine);
      assert.equal(state.canCreate, s.canCreate);
      assert.equal(state.typedIsKept, s.kept);
      if (s.note === null) assert.equal(state.note, null);
      else assert.match(state.note, s.note);
      if (s.note && /kept and sent/.test(state.note)) assert.ok(s.kept);
    });
  }

  it('retries a start only when the request never reached the daemon', () => {
    assert.deepEqual(['machine_offline', 'not_connected', 'connection_lost', 'no_answer', 'workspace_not_found']
      .map((code) => retryWhenBack({ code })), [true, true, false, false, false]);
  });
});
