// The store's rules as tables: envelopes in, state out (node alone, no browser).

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Store, threadKey, recency, historyClipped, commandOutcome } from '../../src/js/store.js';

const A = 'mach_a';
const B = 'mach_b';
const WA = 'workspace_aaaaaaaaaaaaaaaa';
const WB = 'workspace_bbbbbbbbbbbbbbbb';

const env = (content, from) => (from ? { v: 1, id: 'msg_x', to: { kind: 'allUserUis' }, content, from: { kind: 'daemon', machineId: from } }
  : { v: 1, id: 'msg_x', to: { kind: 'allUserUis' }, content });
const machines = (...list) => env({ type: 'broker.machines', machines: list.map(([machineId, online, since = 's1']) => ({ machineId, name: machineId, online, since })) });
const workspace = (machineId, workspaceId, threads = []) => ({
  type: 'workspace.state.updated', machineId, workspaceId, rootPath: `/r/${workspaceId}`, displayName: workspaceId, assistantThreads: threads,
});
const approval = (id, summary = 'Run command: ls -la', details = 'cwd: /w') => ({ id, summary, details, decisions: ['approve', 'cancel'] });
const thread = (workspaceId, id, extra = {}) => ({ id, provider: 'codex', workspaceId, title: `T ${id}`, status: 'idle', updatedAt: 'unknown', items: [], ...extra });
const waiting = (workspaceId, id, approvalId, extra = {}) => thread(workspaceId, id, { status: 'waiting-for-approval', activeTurnId: 'turn_1', pendingApproval: approval(approvalId), ...extra });
const updated = (t) => ({ type: 'assistant.thread.updated', workspaceId: t.workspaceId, thread: t });
const snapshotResult = (t) => ({ type: 'assistant.thread.snapshot.result', requestId: 'req_1', workspaceId: t.workspaceId, thread: t, hasMoreBefore: false });
const finished = (machineId) => ({ type: 'machine.snapshot.finished', requestId: 'req_s', machineId });

/// A store that has connected and heard of machines A and B, both online, each with a workspace.
function connected() {
  const store = new Store({ storage: null });
  store.setConnection({ state: 'open' });
  store.apply(machines([A, true], [B, true]));
  store.apply(env(workspace(A, WA), A));
  store.apply(env(workspace(B, WB), B));
  return store;
}

function inbox(store) {
  return [...store.approvals.values()].map((a) => `${a.machineId} ${a.threadId} ${a.approval.id}`).sort();
}

describe('the approvals inbox', () => {
  const cases = [
    {
      name: 'a live update with a pending approval puts the card in',
      steps: [env(updated(waiting(WA, 't1', 'ap1')), A)],
      inbox: [`${A} t1 ap1`], announced: 1,
    },
    {
      name: 'a reload: the machine snapshot lists the waiting thread with its approval',
      fresh: true,
      steps: [machines([A, true]), env(workspace(A, WA, [waiting(WA, 't1', 'ap1')]), A), env(finished(A), A)],
      inbox: [`${A} t1 ap1`], announced: 1,
    },
    {
      name: 'a thread snapshot carrying the approval rebuilds the card',
      steps: [env(snapshotResult(waiting(WA, 't1', 'ap1')), A)],
      inbox: [`${A} t1 ap1`], announced: 1,
    },
    {
      name: 'answered elsewhere: a later update without the approval takes it out',
      steps: [env(updated(waiting(WA, 't1', 'ap1')), A), env(updated(thread(WA, 't1', { status: 'running', activeTurnId: 'turn_1' })), A)],
      inbox: [], announced: 1, decisions: [['t1', 'ap1', 'answered elsewhere']],
    },
    {
      name: 'answered elsewhere while disconnected: the snapshot lists the thread idle',
      steps: [env(updated(waiting(WA, 't1', 'ap1')), A), { connection: 'closed' }, { connection: 'open' }, machines([A, true], [B, true]),
        env(workspace(A, WA, [thread(WA, 't1')]), A)],
      inbox: [], announced: 1, decisions: [['t1', 'ap1', 'interrupted']],
    },
    {
      name: 'a reconnect that finds it still waiting keeps the card and does not announce it again',
      steps: [env(updated(waiting(WA, 't1', 'ap1')), A), { connection: 'closed' }, { connection: 'open' }, machines([A, true], [B, true]),
        env(workspace(A, WA, [waiting(WA, 't1', 'ap1')]), A)],
      inbox: [`${A} t1 ap1`], announced: 1,
    },
    {
      name: 'a record still waiting but without the approval (an older daemon) keeps the card',
      steps: [env(updated(waiting(WA, 't1', 'ap1')), A), env(snapshotResult(thread(WA, 't1', { status: 'waiting-for-approval' })), A)],
      inbox: [`${A} t1 ap1`], announced: 1,
    },
    {
      name: 'a workspace list without the thread says nothing about it',
      steps: [env(updated(waiting(WA, 't1', 'ap1')), A), env(workspace(A, WA, [thread(WA, 't2')]), A)],
      inbox: [`${A} t1 ap1`], announced: 1,
    },
    {
      name: 'a new approval of the same thread replaces the card and is announced',
      steps: [env(updated(waiting(WA, 't1', 'ap1')), A), env(updated(waiting(WA, 't1', 'ap2')), A)],
      inbox: [`${A} t1 ap2`], announced: 2, decisions: [['t1', 'ap1', 'answered elsewhere']],
    },
    {
      name: 'approved here: the outcome is "approved"',
      steps: [env(updated(waiting(WA, 't1', 'ap1')), A), { intend: [WA, 't1', 'approve'] },
        env(updated(thread(WA, 't1', { status: 'running', activeTurnId: 'turn_1' })), A)],
      inbox: [], announced: 1, decisions: [['t1', 'ap1', 'approved']],
    },
    {
      name: 'declined here: the outcome is "declined"',
      steps: [env(updated(waiting(WA, 't1', 'ap1')), A), { intend: [WA, 't1', 'cancel'] },
        env(updated(thread(WA, 't1', { status: 'idle' })), A)],
      inbox: [], announced: 1, decisions: [['t1', 'ap1', 'declined']],
    },
    {
      name: 'a decision that failed here does not name the outcome',
      steps: [env(updated(waiting(WA, 't1', 'ap1')), A), { intend: [WA, 't1', 'approve'] }, { intend: [WA, 't1', null] },
        env(updated(thread(WA, 't1', { status: 'running', activeTurnId: 'turn_1' })), A)],
      inbox: [], announced: 1, decisions: [['t1', 'ap1', 'answered elsewhere']],
    },
    {
      name: 'interrupted here, or the turn ended without an answer: "interrupted"',
      steps: [env(updated(waiting(WA, 't1', 'ap1')), A), env(updated(waiting(WA, 't2', 'ap2')), A), { intend: [WA, 't1', 'interrupt'] },
        env(updated(thread(WA, 't1', { status: 'running', activeTurnId: 'turn_1' })), A), env(updated(thread(WA, 't2')), A)],
      inbox: [], announced: 2, decisions: [['t1', 'ap1', 'interrupted'], ['t2', 'ap2', 'interrupted']],
    },
    {
      name: 'the machine goes offline: its cards go, the other machine\'s stay',
      steps: [env(updated(waiting(WA, 't1', 'ap1')), A), env(updated(waiting(WB, 't9', 'ap9')), B), machines([A, false], [B, true])],
      inbox: [`${B} t9 ap9`], announced: 2, decisions: [['t1', 'ap1', 'interrupted']],
    },
    {
      name: 'the daemon restarted while we were away (a new since): its cards go',
      steps: [env(updated(waiting(WA, 't1', 'ap1')), A), { connection: 'closed' }, { connection: 'open' }, machines([A, true, 's2'], [B, true])],
      inbox: [], announced: 1, decisions: [['t1', 'ap1', 'interrupted']],
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const store = c.fresh ? new Store({ storage: null }) : connected();
      if (c.fresh) store.setConnection({ state: 'open' });
      let announced = 0;
      store.on('approvals', (detail) => { if (detail.arrived) announced += 1; });
      for (const step of c.steps) {
        if (step.connection) store.setConnection({ state: step.connection });
        else if (step.intend) store.intend(...step.intend);
        else store.apply(step);
      }
      assert.deepEqual(inbox(store), c.inbox);
      assert.equal(announced, c.announced);
      assert.deepEqual(store.decisions.map((d) => [d.threadId, d.approvalId, d.outcome]), c.decisions || []);
    });
  }

  it('keeps the decisions made across a reload, in the storage given, bounded', () => {
    const saved = new Map();
    const storage = { getItem: (k) => saved.get(k) ?? null, setItem: (k, v) => saved.set(k, v), removeItem: (k) => saved.delete(k) };
    saved.set('nolva.approvals', '[{"stale":"card"}]');
    const first = new Store({ storage });
    assert.equal(saved.has('nolva.approvals'), false, 'cards kept by an older console are not trusted');
    first.setConnection({ state: 'open' });
    first.apply(machines([A, true]));
    first.apply(env(workspace(A, WA), A));
    for (let i = 0; i < 60; i += 1) {
      first.apply(env(updated(waiting(WA, 't1', `ap${i}`)), A));
      first.intend(WA, 't1', 'approve');
      first.apply(env(updated(thread(WA, 't1', { status: 'running', activeTurnId: 'turn_1' })), A));
    }
    const second = new Store({ storage });
    assert.equal(second.decisions.length, 50);
    assert.deepEqual(second.decisionsOf(WA, 't1').at(-1), { ...first.decisions.at(-1) });
    assert.equal(second.decisionsOf(WA, 't1').at(-1).outcome, 'approved');
    assert.equal(second.approvals.size, 0);
  });
});

describe('an inbox known to be complete', () => {
  const cases = [
    { name: 'not before the machines are known', steps: [{ connection: 'open' }], want: false },
    { name: 'not before each online machine has sent its state', steps: [{ connection: 'open' }, machines([A, true], [B, false])], want: false },
    { name: 'once each online machine has', steps: [{ connection: 'open' }, machines([A, true], [B, false]), env(finished(A), A)], want: true },
    { name: 'not again after a reconnect until they have again', steps: [{ connection: 'open' }, machines([A, true]), env(finished(A), A), { connection: 'closed' }, { connection: 'open' }, machines([A, true])], want: false },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const store = new Store({ storage: null });
      for (const step of c.steps) {
        if (step.connection) store.setConnection({ state: step.connection });
        else store.apply(step);
      }
      assert.equal(store.inboxComplete(), c.want);
    });
  }
});

describe('the sender named by the broker', () => {
  const terminal = (terminalId, workspaceId) => ({ type: 'terminal.created', terminalId, workspaceId, cols: 80, rows: 24 });
  const cases = [
    {
      name: 'a workspace naming machine B sent by machine A is dropped, B\'s stays',
      step: env(workspace(B, WB), A),
      kept: false, check: (s) => assert.equal(s.machineOfWorkspace(WB), B),
    },
    {
      name: 'a new workspace naming B sent by A is dropped: nothing is filed under B',
      step: env(workspace(B, 'workspace_cccccccccccccccc'), A),
      kept: false, check: (s) => assert.equal(s.workspaces.has('workspace_cccccccccccccccc'), false),
    },
    {
      name: 'a thread update for B\'s workspace sent by A is dropped: no card under B',
      step: env(updated(waiting(WB, 't1', 'ap1')), A),
      kept: false, check: (s) => assert.equal(s.approvals.size, 0),
    },
    {
      name: 'a workspace list whose threads name another workspace is dropped',
      step: env(workspace(A, WA, [waiting(WB, 't1', 'ap1')]), A),
      kept: false, check: (s) => assert.equal(s.approvals.size, 0),
    },
    {
      name: 'output of B\'s terminal sent by A is dropped',
      step: env({ type: 'terminal.output', terminalId: `term_${B}_1`, seq: 1, bytes: new Uint8Array([65]) }, A),
      kept: false,
    },
    {
      name: 'a terminal of B announced by A is dropped',
      step: env(terminal(`term_${B}_1`, WA), A),
      kept: false, check: (s) => assert.equal(s.terminals.size, 0),
    },
    {
      name: 'broker messages relayed from a daemon are dropped',
      step: env({ type: 'broker.machines', machines: [] }, A),
      kept: false, check: (s) => assert.equal(s.machineState(A), 'online'),
    },
    {
      name: 'a thread update for a workspace not yet known is filed under its sender',
      step: env(updated(waiting('workspace_dddddddddddddddd', 't1', 'ap1')), A),
      kept: true, check: (s) => assert.deepEqual(inbox(s), [`${A} t1 ap1`]),
    },
    {
      name: 'A\'s own terminal is filed under A',
      step: env(terminal(`term_${A}_1`, WA), A),
      kept: true, check: (s) => assert.equal(s.terminals.get(`term_${A}_1`).machineId, A),
    },
    {
      name: 'without `from` (an older broker) the content is taken as it says',
      step: env(workspace(B, 'workspace_cccccccccccccccc')),
      kept: true, check: (s) => assert.equal(s.machineOfWorkspace('workspace_cccccccccccccccc'), B),
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const store = connected();
      const seen = [];
      store.on('message', (e) => seen.push(e));
      assert.equal(store.apply(c.step), c.kept);
      assert.equal(seen.length, c.kept ? 1 : 0, 'views see only what is kept');
      assert.equal(store.dropped, c.kept ? 0 : 1);
      if (c.check) c.check(store);
    });
  }
});

describe('machines', () => {
  const cases = [
    { name: 'before the broker speaks', steps: [], want: 'unknown' },
    { name: 'online as the broker says', steps: [{ connection: 'open' }, machines([A, true])], want: 'online' },
    { name: 'offline as the broker says', steps: [{ connection: 'open' }, machines([A, false])], want: 'offline' },
    { name: 'logged out, revoked or disconnected: unknown, not online', steps: [{ connection: 'open' }, machines([A, true]), { connection: 'closed' }], want: 'unknown' },
    { name: 'reconnected, before the list comes again: unknown', steps: [{ connection: 'open' }, machines([A, true]), { connection: 'closed' }, { connection: 'open' }], want: 'unknown' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const store = new Store({ storage: null });
      for (const step of c.steps) {
        if (step.connection) store.setConnection({ state: step.connection });
        else store.apply(step);
      }
      assert.equal(store.machineState(A), c.want);
    });
  }
});

describe('threads of a workspace', () => {
  const listed = (n) => thread(WA, `thr_list_${n}`, { updatedAt: `unix:${1000 - n}` });
  const cases = [
    {
      name: 'as the daemon lists them, most recent first',
      steps: [env(workspace(A, WA, [listed(1), listed(2), listed(3)]), A)],
      want: ['thr_list_1', 'thr_list_2', 'thr_list_3'],
    },
    {
      name: 'a new thread comes first, and only the 5 most recent are shown',
      steps: [env(workspace(A, WA, [1, 2, 3, 4, 5].map(listed)), A), env(updated(thread(WA, 'thr_new', { updatedAt: 'unix:2000' })), A)],
      want: ['thr_new', 'thr_list_1', 'thr_list_2', 'thr_list_3', 'thr_list_4'],
    },
    {
      name: 'the same order live and after a reload (the daemon then lists the new one first)',
      steps: [env(workspace(A, WA, [thread(WA, 'thr_new', { updatedAt: 'unix:2000' }), 1, 2, 3, 4].map((t) => (typeof t === 'number' ? listed(t) : t))), A)],
      want: ['thr_new', 'thr_list_1', 'thr_list_2', 'thr_list_3', 'thr_list_4'],
    },
    {
      name: 'an older thread updated live moves up',
      steps: [env(workspace(A, WA, [1, 2, 3].map(listed)), A), env(updated(thread(WA, 'thr_list_3', { updatedAt: 'unix:3000' })), A)],
      want: ['thr_list_3', 'thr_list_1', 'thr_list_2'],
    },
    {
      name: 'times the console cannot read keep the daemon\'s order',
      steps: [env(workspace(A, WA, ['b', 'a'].map((id) => thread(WA, id))), A)],
      want: ['b', 'a'],
    },
    {
      name: 'a listed record keeps the items of the record read before',
      steps: [env(snapshotResult(thread(WA, 'x', { items: [{ id: 'i', kind: 'user', text: 'hi' }] })), A), env(workspace(A, WA, [thread(WA, 'x', { title: 'renamed' })]), A)],
      want: ['x'], check: (s) => {
        assert.equal(s.threads.get(threadKey(WA, 'x')).items.length, 1);
        assert.equal(s.threads.get(threadKey(WA, 'x')).title, 'renamed');
      },
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const store = connected();
      for (const step of c.steps) store.apply(step);
      assert.deepEqual(store.threadsOf(WA).map((t) => t.id), c.want);
      if (c.check) c.check(store);
    });
  }

  it('reads the times the mapping writes', () => {
    assert.equal(recency('unix:5'), 5000);
    assert.equal(recency('2026-01-02T03:04:05Z'), Date.parse('2026-01-02T03:04:05Z'));
    assert.equal(recency('unknown'), -Infinity);
  });

  it('says when earlier items may have been clipped', () => {
    const items = (n) => Array.from({ length: n }, (_, i) => ({ id: `i${i}`, kind: 'user', text: 'x' }));
    const table = [[items(3), false, false], [items(19), false, false], [items(20), false, true], [items(2), true, true], [[], false, false]];
    for (const [list, hasMoreBefore, want] of table) {
      assert.equal(historyClipped({ items: list }, hasMoreBefore), want, `${list.length} items, hasMoreBefore ${hasMoreBefore}`);
    }
  });
});

describe('the outcome shown on a command item', () => {
  const decided = [
    { summary: 'Run command: ls -la', outcome: 'declined' },
    { summary: 'Run command: make', outcome: 'approved' },
    { summary: 'Run command: ls -la', outcome: 'approved' },
  ];
  const cases = [
    ['the latest answer for that command', { kind: 'command', text: '$ ls -la\ntotal 0' }, 'approved'],
    ['a command run without asking', { kind: 'command', text: '$ pwd\n/w' }, null],
    ['a command whose output only is like another', { kind: 'command', text: '$ echo\nls -la' }, null],
    ['not a command item', { kind: 'user', text: '$ make' }, null],
  ];
  for (const [name, item, want] of cases) {
    it(name, () => assert.equal(commandOutcome(item, decided), want));
  }
});
