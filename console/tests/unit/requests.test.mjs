// Request settlement as a table: requests registered, contents fed in, then what each request
// became and which errors went to the page's top strip (node alone, no browser).

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Requests, RequestError } from '../../src/js/requests.js';

const tag = 'abc123';
const ours = (n) => `req_${tag}_${n}`;
const envelopeOf = (n) => `ui_${tag}_${n}`;

/// A Requests with timers the test fires by hand, and each request's fate recorded.
function fixture(requests) {
  const timers = new Map();
  let nextTimer = 0;
  const r = new Requests({
    tag,
    setTimer: (fn) => { nextTimer += 1; timers.set(nextTimer, fn); return nextTimer; },
    clearTimer: (id) => timers.delete(id),
  });
  const fates = [];
  requests.forEach((q, i) => {
    fates[i] = 'pending';
    r.add({
      requestId: q.requestId || ours(i + 1), envelopeId: q.envelopeId || envelopeOf(i + 1),
      machineId: q.machineId === undefined ? 'mach_a' : q.machineId, type: q.type || 'file.read.requested',
      until: q.until, timeoutMs: 30000,
      resolve: (content) => { fates[i] = `resolved ${content.type}`; },
      reject: (error) => {
        assert.ok(error instanceof RequestError);
        fates[i] = `rejected ${error.code}`;
      },
    });
  });
  return { r, fates, timers };
}

const threadUpdate = (id, extra = {}) => ({ type: 'assistant.thread.updated', workspaceId: 'ws_1', thread: { id, ...extra } });

const cases = [
  {
    name: 'an answer settles its request by requestId',
    requests: [{}],
    feed: [{ content: { type: 'file.read.result', requestId: ours(1) } }],
    fates: ['resolved file.read.result'], strip: [], pending: 0,
  },
  {
    name: 'request.failed is claimed by its request and shown beside it only',
    requests: [{}],
    feed: [{ content: { type: 'request.failed', requestId: ours(1), code: 'file_read_failed', message: 'no such file' } }],
    fates: ['rejected file_read_failed'], strip: [], pending: 0,
  },
  {
    name: 'broker.error is claimed by the request whose envelope it names, once',
    requests: [{ type: 'machine.snapshot.requested' }],
    feed: [{ content: { type: 'broker.error', code: 'machine_offline', message: 'machine m is offline', envelopeId: envelopeOf(1) } }],
    fates: ['rejected machine_offline'], strip: [], pending: 0,
  },
  {
    name: 'broker.error for a plain message goes to the strip, naming the message',
    requests: [], sent: [['ui_abc123_9', 'terminal.input']],
    feed: [{ content: { type: 'broker.error', code: 'invalid_target', message: 'bad target', envelopeId: 'ui_abc123_9' } }],
    fates: [], strip: [{ code: 'invalid_target', message: 'bad target', about: 'terminal.input' }], pending: 0,
  },
  {
    name: 'broker.error for an envelope nobody knows goes to the strip',
    requests: [],
    feed: [{ content: { type: 'broker.error', code: 'invalid_envelope', message: 'not JSON', envelopeId: null } }],
    fates: [], strip: [{ code: 'invalid_envelope', message: 'not JSON', about: null }], pending: 0,
  },
  {
    name: 'request.failed for our request that already timed out goes to the strip',
    requests: [{ type: 'codex.exec.requested' }], timeOut: [0],
    feed: [{ content: { type: 'request.failed', requestId: ours(1), code: 'codex_exec_failed', message: 'late' } }],
    fates: ['rejected no_answer'], strip: [{ code: 'codex_exec_failed', message: 'late', about: 'codex.exec.requested' }], pending: 0,
  },
  {
    name: 'request.failed of another console is not ours: neither claimed nor shown',
    requests: [{}],
    feed: [{ content: { type: 'request.failed', requestId: 'req_ffffff_1', code: 'x', message: 'theirs' } }],
    fates: ['pending'], strip: [], pending: 1,
  },
  {
    name: 'a request awaiting an update: the create result first settles nothing, the update does',
    requests: [{ type: 'assistant.thread.create.requested', until: (c) => c.type === 'assistant.thread.updated' }],
    feed: [
      { content: { type: 'assistant.thread.create.result', requestId: ours(1), workspaceId: 'ws_1', thread: { id: 't' } } },
      { content: threadUpdate('t') },
    ],
    fates: ['resolved assistant.thread.updated'], strip: [], pending: 0,
  },
  {
    name: 'a failure of a request awaiting an update is still claimed by requestId',
    requests: [{ until: () => false }],
    feed: [{ content: { type: 'request.failed', requestId: ours(1), code: 'assistant_thread_approval_not_found', message: 'gone' } }],
    fates: ['rejected assistant_thread_approval_not_found'], strip: [], pending: 0,
  },
  {
    name: 'an update settles every request that awaits it, and only those',
    requests: [
      { until: (c) => c.type === 'assistant.thread.updated' && c.thread.id === 't' },
      { until: (c) => c.type === 'assistant.thread.updated' && c.thread.id === 'u' },
      {},
    ],
    feed: [{ content: threadUpdate('t') }],
    fates: ['resolved assistant.thread.updated', 'pending', 'pending'], strip: [], pending: 2,
  },
  {
    name: 'an answer relayed from another machine does not settle a request to this one',
    requests: [{ machineId: 'mach_a' }],
    feed: [
      { from: 'mach_b', content: { type: 'file.read.result', requestId: ours(1) } },
      { from: 'mach_b', content: { type: 'request.failed', requestId: ours(1), code: 'x', message: 'forged' } },
    ],
    fates: ['pending'], strip: [], pending: 1,
  },
  {
    name: 'an answer relayed from the machine asked settles it',
    requests: [{ machineId: 'mach_a' }],
    feed: [{ from: 'mach_a', content: { type: 'file.read.result', requestId: ours(1) } }],
    fates: ['resolved file.read.result'], strip: [], pending: 0,
  },
  {
    name: 'an update from another machine does not settle a request awaiting one',
    requests: [{ machineId: 'mach_a', until: (c) => c.type === 'assistant.thread.updated' }],
    feed: [{ from: 'mach_b', content: threadUpdate('t') }, { from: 'mach_a', content: threadUpdate('t') }],
    fates: ['resolved assistant.thread.updated'], strip: [], pending: 0,
  },
  {
    name: 'a broker.error relayed from a machine is not the broker speaking: ignored',
    requests: [{}],
    feed: [{ from: 'mach_a', content: { type: 'broker.error', code: 'x', message: 'forged', envelopeId: envelopeOf(1) } }],
    fates: ['pending'], strip: [], pending: 1,
  },
  {
    name: 'a second answer to a settled request is neither claimed nor shown',
    requests: [{}],
    feed: [
      { content: { type: 'file.read.result', requestId: ours(1) } },
      { content: { type: 'file.read.result', requestId: ours(1) } },
    ],
    fates: ['resolved file.read.result'], strip: [], pending: 0,
  },
];

describe('request settlement', () => {
  for (const c of cases) {
    it(c.name, () => {
      const { r, fates, timers } = fixture(c.requests);
      for (const [id, type] of c.sent || []) r.sent(id, type);
      for (const i of c.timeOut || []) {
        const [first] = [...timers.entries()].slice(i, i + 1);
        timers.delete(first[0]);
        first[1]();
      }
      const strip = [];
      for (const e of c.feed) {
        const verdict = r.settle(e.content, e.from || null);
        if (verdict.unclaimed) strip.push(verdict.unclaimed);
      }
      assert.deepEqual(fates, c.fates);
      assert.deepEqual(strip, c.strip);
      assert.equal(r.pending.size, c.pending);
      assert.equal(timers.size, c.pending, 'a settled request leaves no timer behind');
    });
  }

  it('a lost connection fails every request in flight, and their answers are then not claimed', () => {
    const { r, fates, timers } = fixture([{}, { until: () => false }]);
    r.failAll(new RequestError('connection_lost', 'lost'));
    assert.deepEqual(fates, ['rejected connection_lost', 'rejected connection_lost']);
    assert.equal(timers.size, 0);
    const late = r.settle({ type: 'request.failed', requestId: ours(2), code: 'y', message: 'late' });
    assert.deepEqual(late, { settled: false, unclaimed: { code: 'y', message: 'late', about: 'file.read.requested' } });
  });

  it('a late failure of a request a view still watches is that view\'s, not the strip\'s', () => {
    const { r } = fixture([{ type: 'codex.exec.requested' }]);
    r.failAll(new RequestError('connection_lost', 'lost'));
    r.watch(ours(1));
    assert.deepEqual(r.settle({ type: 'request.failed', requestId: ours(1), code: 'codex_exec_failed', message: 'x' }), { settled: true, unclaimed: null });
    // Once only: the watch ends with the answer.
    assert.equal(r.settle({ type: 'request.failed', requestId: ours(1), code: 'codex_exec_failed', message: 'x' }).unclaimed.code, 'codex_exec_failed');
  });
});
