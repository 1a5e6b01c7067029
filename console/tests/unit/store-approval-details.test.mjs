// What a card shows of an approval, read from its summary and details: a table.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { describeApproval } from '../../src/js/approval-details.js';

const cases = [
  {
    name: 'a command with its directory',
    approval: { summary: 'Run command: ls -la', details: 'cwd: /w' },
    want: { kind: 'command', command: 'ls -la', cwd: '/w', notes: [], files: [], permissions: [] },
  },
  {
    name: 'a command with a reason',
    approval: { summary: 'Run command: rm -rf build', details: 'cwd: /w\nclean the build' },
    want: { kind: 'command', command: 'rm -rf build', cwd: '/w', notes: ['clean the build'], files: [], permissions: [] },
  },
  {
    name: 'a command request with nothing said',
    approval: { summary: 'Codex wants to run a command' },
    want: { kind: 'command', command: null, cwd: null, notes: [], files: [], permissions: [] },
  },
  {
    name: 'file changes: the reason, then one diff per file, a removed "--" line staying in its hunk',
    approval: {
      summary: 'Allow file changes under /w/src',
      details: 'needs to edit\n--- a/a.txt\n+++ b/a.txt\nupdate\n@@ -1,2 +1,2 @@\n-old\n--- x\n+new\n+--- y\n--- /dev/null\n+++ b/new.txt\nadd\n@@ -0,0 +1 @@\n+hello\n',
    },
    want: {
      kind: 'file-change', command: null, cwd: null, notes: ['needs to edit'], permissions: [],
      files: [
        { path: 'a.txt', diff: '--- a/a.txt\n+++ b/a.txt\nupdate\n@@ -1,2 +1,2 @@\n-old\n--- x\n+new\n+--- y\n' },
        { path: 'new.txt', diff: '--- /dev/null\n+++ b/new.txt\nadd\n@@ -0,0 +1 @@\n+hello\n' },
      ],
    },
  },
  {
    name: 'file changes without diffs',
    approval: { summary: 'Codex wants to change files' },
    want: { kind: 'file-change', command: null, cwd: null, notes: [], files: [], permissions: [] },
  },
  {
    name: 'permissions: the reason as summary, then one line per permission',
    approval: { summary: 'needs the network', details: 'cwd: /w\nneeds the network\nnetwork access\nwrite /w/out' },
    want: { kind: 'permissions', command: null, cwd: '/w', notes: [], files: [], permissions: ['network access', 'write /w/out'] },
  },
  {
    name: 'permissions with nothing else said',
    approval: { summary: 'Codex wants additional permissions' },
    want: { kind: 'permissions', command: null, cwd: null, notes: [], files: [], permissions: [] },
  },
];

describe('what an approval asks', () => {
  for (const c of cases) {
    it(c.name, () => assert.deepEqual(describeApproval(c.approval), c.want));
  }
});
