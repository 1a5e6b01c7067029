// The console's small decisions as tables (node alone): which paths the finder offers first,
// whether a machine lacks a request, which keys are shortcuts, which theme shows, which bytes
// the key bar's navigation keys send.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { rankPaths, scorePath, moveSelection } from '../../src/js/finder-rank.js';
import { additionVerdict, AdditionSupport, kFilesRequest, kCloseRequest } from '../../src/js/additions.js';
import { shortcutFor, focusPlace, kShortcuts } from '../../src/js/shortcuts.js';
import { resolveTheme, toggledTheme, kTerminalThemes } from '../../src/js/theme.js';
import { navigationKey } from '../../src/js/views/keybar.js';

describe('finder ranking', () => {
  const paths = [
    'docs/readme.md', 'src/main.cpp', 'src/uplink/loop.cpp', 'tests/uplink/loop_test.cpp', 'console/src/js/main.js',
    'README.md', 'src/broker/detail/server.cpp', 'dir with space/file name.txt', 'line\nbreak.txt', 'Makefile', 'loopy/notes.txt',
  ];
  const cases = [
    { name: 'empty query keeps the daemon order', typed: '', want: paths.slice(0, 3), limit: 3 },
    { name: 'both in the name: the shorter name first', typed: 'main', want: ['console/src/js/main.js', 'src/main.cpp'] },
    { name: 'in the name beats in a directory', typed: 'detail', want: ['src/broker/detail/server.cpp'] },
    { name: 'case ignored, shorter path first among name matches', typed: 'readme', want: ['README.md', 'docs/readme.md'] },
    { name: 'letters in order across directories', typed: 'ulp', want: ['src/uplink/loop.cpp', 'tests/uplink/loop_test.cpp'] },
    { name: 'in the file name beats in a directory', typed: 'loop', want: ['src/uplink/loop.cpp', 'tests/uplink/loop_test.cpp', 'loopy/notes.txt'] },
    { name: 'spaces in the query are ignored', typed: 'file name', want: ['dir with space/file name.txt'] },
    { name: 'a newline in a path is just a character', typed: 'break', want: ['line\nbreak.txt'] },
    { name: 'no match', typed: 'zzz', want: [] },
    { name: 'limit', typed: 'c', limit: 2, want: 2 },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got = rankPaths(c.typed, paths, c.limit);
      if (typeof c.want === 'number') assert.equal(got.length, c.want);
      else assert.deepEqual(got, c.want);
    });
  }

  it('a match out of order is no match', () => {
    assert.equal(scorePath('pool', 'src/uplink/loop.cpp'), -1);
  });

  it('finds one path among 100,000', () => {
    const many = Array.from({ length: 100000 }, (_, i) => `src/module${i % 97}/file${i}.cpp`);
    const got = rankPaths('file99999', many);
    assert.equal(got[0], 'src/module89/file99999.cpp');
  });

  for (const [key, selected, count, want] of [
    ['ArrowDown', 0, 3, 1], ['ArrowDown', 2, 3, 0], ['ArrowUp', 0, 3, 2], ['ArrowUp', 2, 3, 1],
    ['PageDown', 0, 5, 4], ['PageUp', 4, 5, 0], ['Enter', 1, 3, null], ['ArrowDown', 0, 0, null],
  ]) {
    it(`${key} from ${selected} of ${count} -> ${want}`, () => assert.equal(moveSelection(key, selected, count), want));
  }
});

describe('requests a machine may lack', () => {
  const cases = [
    { name: 'a daemon that drops the unknown message: no answer', type: kFilesRequest, error: { code: 'no_answer', message: 'no answer from the machine within 20 s' }, want: 'unsupported' },
    { name: 'a broker that cannot decode it', type: kFilesRequest, error: { code: 'invalid_envelope', message: 'invalid envelope: unknown variant `workspace.files.requested`, expected one of ...' }, want: 'unsupported' },
    { name: 'a broker that relays it to no daemon', type: kCloseRequest, error: { code: 'not_for_daemon', message: 'terminal.close.requested is not a message a daemon accepts' }, want: 'unsupported' },
    { name: 'another invalid envelope is a failure', type: kFilesRequest, error: { code: 'invalid_envelope', message: 'invalid envelope: missing field `workspaceId`' }, want: 'failed' },
    { name: 'an unknown variant of another type is a failure', type: kCloseRequest, error: { code: 'invalid_envelope', message: 'unknown variant `workspace.files.requested`' }, want: 'failed' },
    { name: 'the workspace is no repository', type: kFilesRequest, error: { code: 'git_failed', message: 'not a git repository' }, want: 'failed' },
    { name: 'unknown terminal', type: kCloseRequest, error: { code: 'terminal_not_found', message: 'terminal not found' }, want: 'failed' },
    { name: 'machine offline', type: kCloseRequest, error: { code: 'machine_offline', message: 'machine m is offline' }, want: 'failed' },
    { name: 'connection lost', type: kFilesRequest, error: { code: 'connection_lost', message: 'lost' }, want: 'failed' },
  ];
  for (const c of cases) {
    it(c.name, () => assert.equal(additionVerdict(c.type, c.error), c.want));
  }

  it('remembers per machine and request until the machine restarts', () => {
    const support = new AdditionSupport();
    assert.equal(support.supported('m1', 's1', kFilesRequest), true);
    assert.equal(support.failed('m1', 's1', kFilesRequest, { code: 'git_failed', message: 'x' }), 'failed');
    assert.equal(support.supported('m1', 's1', kFilesRequest), true, 'a failure is no verdict on support');
    support.failed('m1', 's1', kFilesRequest, { code: 'no_answer', message: 'x' });
    assert.equal(support.supported('m1', 's1', kFilesRequest), false);
    assert.equal(support.supported('m1', 's1', kCloseRequest), true, 'the other request is still offered');
    assert.equal(support.supported('m2', 's1', kFilesRequest), true, 'another machine is still offered');
    assert.equal(support.supported('m1', 's2', kFilesRequest), true, 'a restarted daemon may be newer');
  });
});

describe('shortcuts', () => {
  const key = (k, code, mods = {}) => ({ key: k, code, altKey: false, shiftKey: false, ctrlKey: false, metaKey: false, ...mods });
  const altShift = { altKey: true, shiftKey: true };
  const cases = [
    { name: '? on the page', event: key('?', 'Slash', { shiftKey: true }), where: 'page', want: 'help' },
    { name: '? in a field is typing', event: key('?', 'Slash', { shiftKey: true }), where: 'field', want: null },
    { name: '? in the terminal goes to the shell', event: key('?', 'Slash', { shiftKey: true }), where: 'terminal', want: null },
    { name: 'Esc on the page', event: key('Escape', 'Escape'), where: 'page', want: 'close' },
    { name: 'Esc in the terminal goes to the shell', event: key('Escape', 'Escape'), where: 'terminal', want: null },
    { name: 'Alt+Shift+A in the terminal', event: key('A', 'KeyA', altShift), where: 'terminal', want: 'inbox' },
    { name: 'Alt+Shift+F in a field', event: key('F', 'KeyF', altShift), where: 'field', want: 'finder' },
    { name: 'Alt+Shift+] on another layout', event: key('}', 'BracketRight', altShift), where: 'page', want: 'next-terminal' },
    { name: 'Alt+Shift+[', event: key('{', 'BracketLeft', altShift), where: 'terminal', want: 'previous-terminal' },
    { name: 'Alt+Shift+M', event: key('M', 'KeyM', altShift), where: 'terminal', want: 'full-window' },
    { name: 'Alt+F alone is the shell\'s (Meta-f)', event: key('f', 'KeyF', { altKey: true }), where: 'terminal', want: null },
    { name: 'Ctrl+Alt+Shift+F is not ours', event: key('F', 'KeyF', { ...altShift, ctrlKey: true }), where: 'page', want: null },
    { name: 'Alt+Shift+B is not a shortcut', event: key('B', 'KeyB', altShift), where: 'page', want: null },
    { name: 'plain letters never', event: key('a', 'KeyA'), where: 'page', want: null },
  ];
  for (const c of cases) {
    it(c.name, () => assert.equal(shortcutFor(c.event, c.where), c.want));
  }

  for (const [facts, want] of [
    [{ inTerminal: true, tag: 'TEXTAREA' }, 'terminal'],
    [{ tag: 'INPUT', type: 'text' }, 'field'], [{ tag: 'INPUT' }, 'field'], [{ tag: 'INPUT', type: 'checkbox' }, 'page'],
    [{ tag: 'TEXTAREA' }, 'field'], [{ tag: 'SELECT' }, 'field'], [{ tag: 'DIV', editable: true }, 'field'],
    [{ tag: 'BUTTON' }, 'page'], [{ tag: 'BODY' }, 'page'],
  ]) {
    it(`focus ${JSON.stringify(facts)} -> ${want}`, () => assert.equal(focusPlace(facts), want));
  }

  it('every listed action but the terminal\'s own is reachable', () => {
    const reachable = new Set(['help', 'close', 'inbox', 'finder', 'next-terminal', 'previous-terminal', 'full-window']);
    for (const s of kShortcuts) if (s.action !== 'leave-terminal') assert.ok(reachable.has(s.action), s.action);
  });
});

describe('theme', () => {
  for (const [stored, prefersDark, want] of [
    [null, false, 'light'], [null, true, 'dark'], ['light', true, 'light'], ['dark', false, 'dark'], ['purple', true, 'dark'],
  ]) {
    it(`stored ${stored}, prefers dark ${prefersDark} -> ${want}`, () => assert.equal(resolveTheme(stored, prefersDark), want));
  }
  it('the toggle stores the other theme', () => {
    assert.equal(toggledTheme('dark'), 'light');
    assert.equal(toggledTheme('light'), 'dark');
  });
  it('the terminal has a theme for each', () => {
    for (const name of ['light', 'dark']) assert.match(kTerminalThemes[name].background, /^#[0-9a-f]{6}$/);
  });
});

describe('key bar navigation keys', () => {
  for (const [which, options, want] of [
    ['home', {}, '\x1b[H'], ['end', {}, '\x1b[F'], ['home', { applicationCursor: true }, '\x1bOH'], ['end', { applicationCursor: true }, '\x1bOF'],
    ['pageUp', {}, '\x1b[5~'], ['pageDown', {}, '\x1b[6~'], ['pageUp', { applicationCursor: true }, '\x1b[5~'],
    ['pageDown', { shift: true }, '\x1b[6;2~'], ['home', { ctrl: true }, '\x1b[1;5H'], ['up', {}, '\x1b[A'], ['left', { shift: true, ctrl: true }, '\x1b[1;6D'],
  ]) {
    it(`${which} ${JSON.stringify(options)}`, () => assert.equal(navigationKey(which, options), want));
  }
});
