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
        { path: 'a.txt', kind: null, diff: '--- a/a.txt\n+++ b/a.txt\nupdate\n@@ -1,2 +1,2 @@\n-old\n--- x\n+new\n+--- y\n' },
        { path: 'new.txt', kind: null, diff: '--- /dev/null\n+++ b/new.txt\nadd\n@@ -0,0 +1 @@\n+hello\n' },
      ],
    },
  },
  {
    name: 'file changes as the daemon writes them: a git block per file with its kind, then the truncation note',
    approval: {
      summary: 'Codex wants to change files',
      details: 'diff --git a/a.txt b/a.txt\nkind: add\n--- a/a.txt\n+++ b/a.txt\n@@ -0,0 +1,2 @@\n+hello\n+world\n'
        + 'diff --git a/src/b.rs b/src/b.rs\nkind: update, moved to src/c.rs\n--- a/src/b.rs\n+++ b/src/b.rs\n@@ -1 +1 @@\n-fn old() {}\n+fn new() {}\n'
        + '\\ Truncated: more than 64 KiB of changes',
    },
    want: {
      kind: 'file-change', command: null, cwd: null, notes: [], permissions: [],
      files: [
        { path: 'a.txt', kind: 'add', diff: 'diff --git a/a.txt b/a.txt\nkind: add\n--- a/a.txt\n+++ b/a.txt\n@@ -0,0 +1,2 @@\n+hello\n+world\n' },
        { path: 'src/b.rs', kind: 'update, moved to src/c.rs', diff: 'diff --git a/src/b.rs b/src/b.rs\nkind: update, moved to src/c.rs\n--- a/src/b.rs\n+++ b/src/b.rs\n@@ -1 +1 @@\n-fn old() {}\n+fn new() {}\n\\ Truncated: more than 64 KiB of changes\n' },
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
    approval: { summary: 'needs the network and the project', details: 'cwd: /w\nNetwork access\nRead access to /w/docs\nWrite access to /w/src\nWrite access to /w/tests' },
    want: {
      kind: 'permissions', command: null, cwd: '/w', notes: [], files: [],
      permissions: ['Network access', 'Read access to /w/docs', 'Write access to /w/src', 'Write access to /w/tests'],
    },
  },
  {
    name: 'a command asked for by its reason alone is not taken for permissions',
    approval: { summary: 'to list files', details: 'cwd: /w\nto list files' },
    want: { kind: 'other', command: null, cwd: '/w', notes: [], files: [], permissions: [] },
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
