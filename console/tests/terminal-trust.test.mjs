// Terminals that can be trusted, with bash as the shell: output drawn again (a reload, a second
// tab) never types the terminal's answers into the shell, a program that asks still gets its
// answer, and the panel says what is true when the daemon restarts, the machine is away or the
// login ends.

import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { World, openWorkspace, waitUntil, screenshot, terminalText, waitForTerminal, typeLine } from './harness.mjs';

const world = new World();
world.shell = '/bin/bash';
async function newTerminal(page) {
  await page.getByRole('button', { name: 'New terminal' }).click();
  await page.locator('.term:not([hidden]) .term-status', { hasText: 'Running' }).waitFor();
  await waitForTerminal(page, 'a bash prompt', (text) => /[$#] ?$/m.test(text));
}

// What an answer typed into the shell leaves on its screen: device attributes, a colour report,
// or the errors of bash running them.
const kAnswerTraces = /1;2c|rgb:|command not found/;

/// Types a command that prints ok-2 and checks that bash ran exactly it: its line holds the
/// prompt and the command alone, the result follows, and no answer reached the shell.
async function assertRunsClean(page, what) {
  await typeLine(page, 'echo ok-$((1+1))');
  const text = await waitForTerminal(page, `ok-2 in ${what}`, (t) => /^ok-2$/m.test(t) && t);
  assert.match(text, /^[^\n]*[$#] echo ok-\$\(\(1\+1\)\)\nok-2$/m, `${what}:\n${text}`);
  assert.doesNotMatch(text, kAnswerTraces, `${what}:\n${text}`);
}

describe('terminal trust', { timeout: 300000 }, () => {
  before(async () => {
    await world.start();
  });

  after(async () => {
    await world.stop();
  });

  afterEach(async () => {
    assert.deepEqual(await world.closePages(), []);
  });

  it('does not answer replayed questions again after a reload and in a second tab', async () => {
    const page = await world.page();
    await openWorkspace(page, 'Terminals');
    await newTerminal(page);
    // A program that asks (device attributes, background colour) and reads the answers, live.
    await typeLine(page, "stty raw -echo; printf '\\033[c\\033]11;?\\007'; timeout 1 cat >/dev/null; stty sane; echo asked-$((1+1))");
    await waitForTerminal(page, 'the program to end', (t) => /^asked-2$/m.test(t));

    await page.reload();
    await waitForTerminal(page, 'the replay after the reload', (t) => /^asked-2$/m.test(t));
    const tab = await world.tab(page);
    await openWorkspace(tab, 'Terminals');
    await tab.getByRole('button', { name: /^Reopen terminal \d+$/ }).first().click();
    await waitForTerminal(tab, 'the replay in the second tab', (t) => /^asked-2$/m.test(t));

    await assertRunsClean(page, 'the reloaded page');
    await waitForTerminal(tab, 'the command in the second tab too', (t) => /^ok-2$/m.test(t));
    assert.doesNotMatch(await terminalText(tab), kAnswerTraces);
    await screenshot(page, 'trust-01-replay-not-answered');
  });

  it('answers a program that asks while it runs', async () => {
    const page = await world.page();
    await openWorkspace(page, 'Terminals');
    await newTerminal(page);
    const answer = path.join(world.workspace, 'da.answer');
    fs.rmSync(answer, { force: true });
    await typeLine(page, "stty raw -echo; printf '\\033[c'; timeout 5 head -c 7 > da.answer; stty sane; echo read-$(wc -c < da.answer)");
    await waitForTerminal(page, 'the program to read its answer', (t) => /^read-\d+$/m.test(t));
    assert.equal(fs.readFileSync(answer, 'latin1'), '\x1b[?1;2c');
    await assertRunsClean(page, 'the page');
    fs.rmSync(answer, { force: true });
  });

  it('sends what is typed while a long replay is drawn', async () => {
    const page = await world.page();
    await openWorkspace(page, 'Terminals');
    await newTerminal(page);
    await typeLine(page, 'seq 1 60000; echo long-$((3+3))');
    await waitForTerminal(page, 'the long output', (t) => /^long-6$/m.test(t), 60000);
    await page.reload();
    // Typed as soon as the terminal is there. The view asks for the history in the task that
    // shows it, so the keys come after that ask; whether they land while the snapshot is on its
    // way, while it is drawn or after does not depend on this test, which guarantees only that
    // they go once and run clean wherever they land. Each of these orders is fixed in the node
    // tables of terminal-stream.js (input during a fetch, and answers during a replay).
    await page.locator('.term:not([hidden]) .xterm-helper-textarea').waitFor({ state: 'attached' });
    await typeLine(page, 'echo during-$((2+2))');
    const text = await waitForTerminal(page, 'what was typed during the replay', (t) => /^during-4$/m.test(t) && t, 60000);
    assert.match(text, /^[^\n]*[$#] echo during-\$\(\(2\+2\)\)\nduring-4$/m, text);
    assert.doesNotMatch(text, kAnswerTraces, text);
  });

  it('forgets the terminals of a restarted daemon and offers New terminal only while the machine is online', async () => {
    const page = await world.page();
    await openWorkspace(page, 'Terminals');
    await newTerminal(page);
    await newTerminal(page);
    const second = await page.getByRole('tablist', { name: 'Terminals' }).getByRole('tab', { selected: true }).textContent();
    const number = /Terminal (\d+)/.exec(second)[1];
    await page.getByRole('button', { name: `Close Terminal ${number} tab` }).click();
    const reopen = page.getByRole('button', { name: `Reopen terminal ${number}` });
    await reopen.waitFor();

    await world.daemon.stop();
    const create = page.getByRole('button', { name: 'New terminal' });
    await waitUntil('New terminal to be disabled', () => create.isDisabled());
    const note = page.locator('#term-note');
    assert.match(await note.textContent(), /machine is offline/);
    assert.equal(await create.getAttribute('aria-describedby'), 'term-note');
    await screenshot(page, 'trust-02-machine-offline');

    await world.startDaemon();
    await waitUntil('New terminal to be enabled', () => create.isEnabled(), 30000);
    await reopen.waitFor({ state: 'detached' });
    assert.equal(await page.getByRole('button', { name: /^Reopen terminal/ }).count(), 0);
    await page.getByRole('tab', { name: /\(gone\)$/ }).first().waitFor();
    await newTerminal(page);
    await assertRunsClean(page, 'a terminal of the new daemon');
    await screenshot(page, 'trust-03-daemon-restarted');
  });

  it('no longer promises to send what is typed once the login is revoked', async () => {
    const token = world.addUi();
    const page = await world.page({ loginUrl: token.loginUrl });
    await openWorkspace(page, 'Terminals');
    await newTerminal(page);
    world.revoke(token.id);
    await page.getByText('You are not logged in').waitFor({ timeout: 20000 });
    const note = page.locator('#term-note');
    await waitUntil('the logged-out note', async () => /logged out: nothing typed here is sent/.test(await note.textContent()));
    assert.doesNotMatch(await note.textContent(), /kept|sent when/);
    assert.ok(await page.getByRole('button', { name: 'New terminal' }).isDisabled());
    await screenshot(page, 'trust-04-logged-out');
  });
});

process.on('exit', (code) => {
  if (code !== 0) process.stderr.write(world.logs());
});
