// A waiting approval in a real browser: it survives a reload and a second device, it is
// answered once for everyone, and each kind of card says what it approves. Against the real
// nolva-broker and nolvad with the fake codex; screenshots on the way.

import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { World, openWorkspace, openInbox, waitUntil, screenshot } from './harness.mjs';

const world = new World();

/// Starts a thread whose turn asks for the approval of the given fake scenario, and waits for
/// the card in the inbox; returns the card's locator there.
async function startWaitingThread(page, scenario, title, summary) {
  world.setAppServerScenario(scenario);
  await openWorkspace(page, 'Threads');
  await page.getByLabel('Title').fill(title);
  await page.getByLabel('Message', { exact: true }).first().fill(`Please do it: ${title}`);
  await page.getByRole('button', { name: 'Start thread' }).click();
  await openInbox(page);
  const card = inboxCard(page, summary, title);
  await card.waitFor();
  return card;
}

/// The inbox card of the thread titled `title` (every scenario asks the same, so the thread
/// tells the cards apart).
function inboxCard(page, summary, title) {
  return page.locator('#inbox').getByRole('article', { name: summary }).filter({ has: page.getByRole('button', { name: title }) });
}

function threadCard(page, summary) {
  return page.locator('#main .thread-detail').getByRole('article', { name: summary });
}

const commandSummary = /^Approval: Run command: ls -la/;

describe('approvals you can trust', { timeout: 300000 }, () => {
  before(async () => {
    await world.start();
  });

  after(async () => {
    await world.stop();
  });

  afterEach(async (t) => {
    const errors = await world.closePages();
    if (t && t.passed === false) console.log(world.logs());
    assert.deepEqual(errors, []);
  });

  it('a waiting approval is back after a reload, in the inbox and the thread, and Approve finishes the turn', async () => {
    const page = await world.page();
    await startWaitingThread(page, 'approval_command', 'Survive a reload', commandSummary);
    await waitUntil('the title count', async () => (await page.title()) === '(1) nolva');
    const threadList = () => page.locator('#main .threads-ul .thread-title').allTextContents();
    const before = await threadList();
    assert.equal(before.length, 5);
    assert.equal(before[0], 'Survive a reload');

    await page.reload();
    await openInbox(page);
    const card = inboxCard(page, commandSummary, 'Survive a reload');
    await card.waitFor();
    await waitUntil('the title count after the reload', async () => (await page.title()) === '(1) nolva');
    await card.getByText('cwd: /w').waitFor();
    await screenshot(page, 'approvals-inbox-after-reload');
    // The threads list: the same 5, in the same order, as before the reload.
    await waitUntil('the same threads in the same order', async () => JSON.stringify(await threadList()) === JSON.stringify(before));

    await card.getByRole('button', { name: 'Survive a reload' }).click();
    const inThread = threadCard(page, commandSummary);
    await inThread.waitFor();
    await page.locator('#main .thread-head').getByText('waiting for approval').waitFor();
    await inThread.getByRole('button', { name: 'Approve', exact: true }).click();
    await page.locator('#main .item-text', { hasText: 'Hello from the fake' }).waitFor();
    await page.locator('#main .thread-head').getByText('idle').waitFor();
    await card.waitFor({ state: 'detached' });
    await page.locator('#main .approval-history').getByRole('article', { name: /^Approval approved: Run command: ls -la/ }).waitFor();
    await waitUntil('the title count to go', async () => (await page.title()) === 'nolva');
    await (await openInbox(page)).getByText('Nothing waits for you.').waitFor();
    await screenshot(page, 'approvals-approved-after-reload');
  });

  it('a second device opened after the approval arrived shows it, answers it, and the first sees it go', async () => {
    const first = await world.page();
    await startWaitingThread(first, 'approval_command', 'Answer from the phone', commandSummary);

    const second = await world.page({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
    await openInbox(second);
    const card = inboxCard(second, commandSummary, 'Answer from the phone');
    await card.waitFor();
    await waitUntil('the title count on the second device', async () => (await second.title()) === '(1) nolva');
    await screenshot(second, 'approvals-second-device');
    await card.getByRole('button', { name: 'Approve', exact: true }).click();
    await card.waitFor({ state: 'detached' });

    // Answered elsewhere: gone everywhere, and the thread goes on.
    await inboxCard(first, commandSummary, 'Answer from the phone').waitFor({ state: 'detached' });
    await waitUntil('the first title count to go', async () => (await first.title()) === 'nolva');
    await first.locator('#main .item-text', { hasText: 'Hello from the fake' }).waitFor();
    await first.locator('#main .approval-history').getByRole('article', { name: /Run command: ls -la/ }).waitFor();
  });

  it('a command card shows the command and its directory, and the decision once made', async () => {
    const page = await world.page();
    const card = await startWaitingThread(page, 'approval_command', 'Decline a command', commandSummary);
    await card.locator('.approval-command', { hasText: 'ls -la' }).waitFor();
    await card.getByText('cwd: /w').waitFor();
    await screenshot(page, 'approvals-command-card');
    await card.getByRole('button', { name: 'Decline', exact: true }).click();
    await card.waitFor({ state: 'detached' });
    await page.locator('#main .approval-history').getByRole('article', { name: /^Approval declined: Run command: ls -la/ }).waitFor();
    await screenshot(page, 'approvals-command-declined');
  });

  it('a file-change card shows each file with its diff', async () => {
    const page = await world.page();
    const card = await startWaitingThread(page, 'approval_file_changes', 'Change files', /^Approval: Codex wants to change files/);
    const added = card.getByRole('region', { name: 'Change to a.txt' });
    await added.getByRole('heading', { name: 'a.txt (add)' }).waitFor();
    assert.deepEqual(await added.locator('tr.add td.src').allTextContents(), ['+hello', '+world']);
    const updated = card.getByRole('region', { name: 'Change to src/b.rs' });
    await updated.getByRole('heading', { name: 'src/b.rs (update)' }).waitFor();
    assert.deepEqual(await updated.locator('tr.del td.src').allTextContents(), ['-fn old() {}']);
    assert.deepEqual(await updated.locator('tr.add td.src').allTextContents(), ['+fn new() {}']);
    await screenshot(page, 'approvals-file-change-card');
    await card.getByRole('button', { name: 'Approve', exact: true }).click();
    await card.waitFor({ state: 'detached' });
    // The thread's file-change item names the files.
    await page.locator('#main .item-text', { hasText: 'File changes: a.txt (add), src/b.rs (update)' }).waitFor();
  });

  it('a permission card lists what it asks, one permission a line', async () => {
    const page = await world.page();
    const card = await startWaitingThread(page, 'approval_permission_grants', 'Ask for the network', /^Approval: needs the network and the project/);
    const list = card.getByRole('list', { name: 'Permissions requested' });
    await list.waitFor();
    assert.deepEqual(await list.getByRole('listitem').allTextContents(),
      ['Network access', 'Read access to /w/docs', 'Write access to /w/src', 'Write access to /w/tests']);
    await card.getByText('cwd: /w').waitFor();
    await screenshot(page, 'approvals-permissions-card');
    await card.getByRole('button', { name: 'Approve', exact: true }).click();
    await card.waitFor({ state: 'detached' });
  });

  it('keeps codex exec results across a reload', async () => {
    const page = await world.page();
    await openWorkspace(page, 'Codex exec');
    await page.getByLabel('Prompt').fill('remember me after a reload');
    await page.getByRole('button', { name: 'Run codex exec' }).click();
    const job = page.getByRole('article', { name: 'codex exec job' }).filter({ hasText: 'remember me after a reload' });
    await job.getByText(/exit code 0/).waitFor();
    await page.reload();
    await page.getByRole('tab', { name: 'Codex exec' }).waitFor();
    await page.getByRole('tab', { name: 'Codex exec' }).click();
    await job.locator('pre.out', { hasText: 'remember me after a reload' }).waitFor();
    await job.getByText(/exit code 0/).waitFor();
  });

  it('shows a refusal once, beside the request that caused it', async () => {
    const page = await world.page();
    const offline = page.getByRole('region', { name: 'Machine old-desktop' });
    await offline.getByText('offline', { exact: true }).waitFor();
    await offline.getByRole('button', { name: 'Reload machine' }).click();
    await offline.getByRole('alert').filter({ hasText: 'machine_offline' }).waitFor();
    assert.equal(await page.locator('#errors').locator('p').count(), 0);
  });

  it('shows machines as unknown once the login is revoked', async () => {
    const token = world.addUi();
    const page = await world.page({ loginUrl: token.loginUrl });
    const machine = page.getByRole('region', { name: 'Machine laptop' });
    await machine.getByText('online', { exact: true }).waitFor();
    world.revoke(token.id);
    await page.getByText('You are not logged in').waitFor({ timeout: 20000 });
    await machine.getByText('unknown', { exact: true }).waitFor();
    assert.equal(await machine.getByText('online', { exact: true }).count(), 0);
    await screenshot(page, 'approvals-revoked-machines-unknown');
  });
});
