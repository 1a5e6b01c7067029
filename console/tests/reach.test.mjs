// The console a developer keeps open all day, in a real browser against the real nolva-broker
// and nolvad (fake codex): answers rendered as Markdown and nothing else, any file found and
// opened, a shell ended from its tab, room for the terminal, the dark theme, the manifest.

import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { World, openWorkspace, openInbox, waitUntil, screenshot, terminalText, waitForTerminal, typeLine } from './harness.mjs';

const world = new World();

async function newTerminal(page) {
  await page.getByRole('button', { name: 'New terminal' }).click();
  await page.locator('.term:not([hidden]) .term-status', { hasText: 'Running' }).waitFor();
  await waitForTerminal(page, 'a shell prompt', (text) => /[$#] ?$/m.test(text));
}

/// The width and height of a PNG, from its IHDR chunk.
function pngSize(bytes) {
  assert.equal(bytes.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'PNG signature');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

describe('the console a developer keeps open', { timeout: 300000 }, () => {
  before(async () => {
    await world.start();
    // A file nobody changed, which only the finder reaches.
    const git = (...args) => execFileSync('git', args, { cwd: world.workspace, stdio: 'ignore', env: { ...process.env, GIT_CONFIG_NOSYSTEM: '1', HOME: world.workspace } });
    fs.mkdirSync(path.join(world.workspace, 'docs'));
    fs.writeFileSync(path.join(world.workspace, 'docs', 'guide for you.md'), 'unchanged guide\nsecond guide line\n');
    git('add', 'docs');
    git('commit', '-q', '-m', 'a guide');
  });

  after(async () => {
    await world.stop();
  });

  afterEach(async (t) => {
    const errors = await world.closePages();
    if (t && t.passed === false) console.log(world.logs());
    assert.deepEqual(errors, []);
  });

  it('renders an answer as Markdown and shows the HTML in it as text', async () => {
    world.setAppServerScenario('markdown');
    const page = await world.page({ permissions: ['clipboard-read', 'clipboard-write'] });
    await openWorkspace(page, 'Threads');
    await page.getByLabel('Title').fill('Markdown answer');
    await page.getByLabel('Message', { exact: true }).first().fill('Explain in Markdown');
    await page.getByRole('button', { name: 'Start thread' }).click();
    const answer = page.locator('#main .kind-assistant .md');
    await answer.getByRole('heading', { name: 'Plan for the fix' }).waitFor();
    assert.deepEqual(await answer.locator('ul > li').allTextContents(), ['read notes.txt', 'change render()']);
    assert.equal(await answer.locator('ul > li strong').textContent(), 'notes.txt');
    assert.equal(await answer.locator('pre.md-code code').textContent(), 'make test');
    await answer.getByText('<img src=x onerror=alert(1)>', { exact: false }).waitFor();
    assert.equal(await answer.locator('img').count(), 0, 'no image element from the text');
    assert.equal(await answer.locator('a', { hasText: 'a bad link' }).count(), 0, 'no javascript: link');
    const good = answer.getByRole('link', { name: 'a good one' });
    assert.deepEqual(await good.evaluate((a) => [a.getAttribute('href'), a.rel, a.target]),
      ['https://example.com/docs', 'noopener noreferrer', '_blank']);
    assert.deepEqual(await answer.locator('table td').allTextContents(), ['notes.txt', '4']);
    await answer.getByRole('button', { name: 'Copy code' }).click();
    await waitUntil('the code on the clipboard', async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'make test');
    assert.deepEqual(page.dialogs, []);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await screenshot(page, 'reach-markdown');
  });

  it('finds a file nobody changed and opens it', async () => {
    const page = await world.page();
    await openWorkspace(page);
    await page.getByRole('button', { name: 'Find file' }).click();
    const finder = page.getByRole('dialog', { name: 'Find a file' });
    await finder.getByRole('status').getByText(/\d+ files/).waitFor();
    await page.keyboard.type('guide');
    const option = finder.getByRole('option', { name: /guide for you\.md/ });
    await option.waitFor();
    assert.equal(await option.getAttribute('aria-selected'), 'true');
    await page.keyboard.press('Enter');
    await finder.waitFor({ state: 'hidden' });
    const viewer = page.locator('.viewer');
    await viewer.getByRole('heading', { name: /docs\/guide for you\.md/ }).waitFor();
    await viewer.locator('.file-view td.src', { hasText: 'unchanged guide' }).waitFor();

    // Keyboard first: the chord opens it, arrows move, Esc closes.
    await page.locator('body').click();
    await page.keyboard.press('Alt+Shift+F');
    await finder.waitFor();
    // Nothing typed: every file, in the machine's order.
    await finder.getByRole('option').nth(1).waitFor();
    await page.keyboard.press('ArrowDown');
    assert.equal(await finder.getByRole('option').nth(1).getAttribute('aria-selected'), 'true');
    await page.keyboard.press('Escape');
    await finder.waitFor({ state: 'hidden' });
    await screenshot(page, 'reach-finder');
  });

  it('ends a shell from its tab after asking, and × only hides', async () => {
    const page = await world.page();
    await openWorkspace(page, 'Terminals');
    await newTerminal(page);
    await typeLine(page, 'echo still-$((6*7))');
    await waitForTerminal(page, 'the echo', (text) => /^still-42$/m.test(text));
    const tab = page.locator('.term-tab').first();
    const label = (await tab.getByRole('tab').textContent()).trim();
    const number = label.replace(/^Terminal /, '');

    // × hides the tab; the shell goes on and comes back with its output.
    await page.getByRole('button', { name: `Close ${label} tab` }).click();
    await page.getByRole('tab', { name: label }).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: `Reopen terminal ${number}`, exact: true }).click();
    await waitForTerminal(page, 'the same shell', (text) => /^still-42$/m.test(text));

    await page.getByRole('button', { name: `End ${label}` }).click();
    const confirm = page.getByRole('group', { name: `End ${label}?` });
    await confirm.getByRole('button', { name: 'Keep' }).click();
    await confirm.waitFor({ state: 'detached' });
    await typeLine(page, 'echo kept-$((6*7))');
    await waitForTerminal(page, 'the shell still there', (text) => /^kept-42$/m.test(text));

    await page.getByRole('button', { name: `End ${label}` }).click();
    await confirm.getByRole('button', { name: 'End it' }).click();
    await page.locator('.term:not([hidden]) .term-status', { hasText: /^Exited/ }).waitFor();
    await page.getByRole('tab', { name: `${label} (exited)` }).waitFor();
    await page.getByRole('button', { name: `End ${label}` }).waitFor({ state: 'detached' });
    await screenshot(page, 'reach-ended');
  });

  it('gives the terminal at least 110 columns at 1280x800 with an empty inbox, and full window', async () => {
    const page = await world.page({ viewport: { width: 1280, height: 800 } });
    await openWorkspace(page, 'Terminals');
    await newTerminal(page);
    assert.equal(await page.locator('#inbox').isVisible(), false, 'the empty inbox is folded');
    await typeLine(page, 'stty size');
    const size = await waitForTerminal(page, 'the size', (text) => /^(\d+) (\d+)$/m.exec(text));
    assert.ok(Number(size[2]) >= 110, `columns: ${size[2]}`);

    await page.getByRole('button', { name: 'Full window' }).click();
    await page.locator('body.term-full').waitFor();
    await typeLine(page, 'clear; stty size');
    const full = await waitForTerminal(page, 'the full-window size', (text) => {
      const m = /^(\d+) (\d+)$/m.exec(text);
      return m && Number(m[2]) > Number(size[2]) && m;
    });
    assert.ok(Number(full[1]) > Number(size[1]), `rows ${full[1]} > ${size[1]}`);
    await screenshot(page, 'reach-full-window');
    // Esc belongs to the shell while it has the keyboard; outside it, Esc returns.
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('body.term-full').count(), 1);
    await page.keyboard.press('F6');
    await page.keyboard.press('Escape');
    await page.locator('body.term-full').waitFor({ state: 'detached' });

    // The header's count opens the inbox as a panel.
    const inbox = await openInbox(page);
    await inbox.getByText('Nothing waits for you.').waitFor();
  });

  it('follows a dark preference, the terminal too, and remembers the toggle', async () => {
    const page = await world.page({ colorScheme: 'dark' });
    await openWorkspace(page, 'Terminals');
    await newTerminal(page);
    const colours = () => page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      page: getComputedStyle(document.body).backgroundColor,
      terminal: [document.querySelector('.term:not([hidden]) .xterm-scrollable-element')].map((e) => e && getComputedStyle(e).backgroundColor)[0],
    }));
    assert.deepEqual(await colours(), { theme: 'dark', page: 'rgb(13, 17, 23)', terminal: 'rgb(13, 17, 23)' });
    await screenshot(page, 'reach-dark');
    await page.getByRole('button', { name: 'Switch to the light theme' }).click();
    await waitUntil('the light terminal', async () => (await colours()).terminal === 'rgb(251, 251, 252)');
    assert.equal((await colours()).page, 'rgb(246, 247, 249)');
    await page.reload();
    await page.getByRole('button', { name: 'Switch to the dark theme' }).waitFor();
    assert.equal((await colours()).theme, 'light');
    assert.equal((await colours()).page, 'rgb(246, 247, 249)');
  });

  it('serves a valid manifest and its icons under the same policy', async () => {
    const page = await world.page();
    const href = await page.locator('link[rel=manifest]').getAttribute('href');
    const answer = await page.request.get(new URL(href, world.origin).href);
    assert.equal(answer.status(), 200);
    assert.match(answer.headers()['content-type'], /^application\/manifest\+json/);
    const policy = (await page.request.get(world.origin + '/')).headers()['content-security-policy'];
    assert.equal(answer.headers()['content-security-policy'], policy);
    const manifest = JSON.parse(await answer.text());
    assert.equal(manifest.start_url, '/');
    assert.equal(manifest.scope, '/');
    assert.equal(manifest.display, 'standalone');
    assert.ok(manifest.name && manifest.short_name);
    const pngs = manifest.icons.filter((icon) => icon.type === 'image/png');
    assert.deepEqual(pngs.map((i) => `${i.sizes} ${i.purpose}`).sort(), ['192x192 any', '512x512 any', '512x512 maskable']);
    for (const icon of manifest.icons) {
      const image = await page.request.get(new URL(icon.src, world.origin).href);
      assert.equal(image.status(), 200, icon.src);
      assert.equal(image.headers()['content-type'], icon.type, icon.src);
      if (icon.type === 'image/png') {
        const { width, height } = pngSize(await image.body());
        assert.equal(`${width}x${height}`, icon.sizes, icon.src);
      }
    }
    // Chromium reads it without complaint.
    const cdp = await page.context().newCDPSession(page);
    const { errors } = await cdp.send('Page.getAppManifest');
    assert.deepEqual(errors, []);
  });
});
