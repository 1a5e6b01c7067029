// The console in a real browser, against the real nolva-broker and nolvad (fake codex). Each
// test is one thing a person does; each leaves screenshots (desktop and phone size).

import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { World, openWorkspace, openInbox, closeInbox, waitUntil, screenshot, terminalText, waitForTerminal, typeLine } from './harness.mjs';

const world = new World();
const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };


async function newTerminal(page) {
  await page.getByRole('button', { name: 'New terminal' }).click();
  await page.locator('.term:not([hidden]) .term-status', { hasText: 'Running' }).waitFor();
  await waitForTerminal(page, 'a shell prompt', (text) => /[$#] ?$/m.test(text));
}

/// Installed in a page: `window.largestBatch` is the most terminal output the socket's worker
/// handed the page at once, in bytes.
function measureBatches() {
  window.largestBatch = 0;
  const Native = window.Worker;
  window.Worker = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', ({ data }) => {
        if (data.type !== 'envelopes') return;
        const bytes = data.envelopes.reduce((n, e) => n + (e.content.bytes ? e.content.bytes.length : 0), 0);
        window.largestBatch = Math.max(window.largestBatch, bytes);
      });
    }
  };
}

function socketWorker(page) {
  return waitUntil('the socket worker', () => page.workers().find((w) => w.url().endsWith('/js/socket-worker.js')));
}

describe('console', { timeout: 300000 }, () => {
  before(async () => {
    await world.start();
  });

  after(async () => {
    await world.stop();
  });

  afterEach(async () => {
    assert.deepEqual(await world.closePages(), []);
  });

  it('logs in with the printed token and shows the machine online', async () => {
    const page = await world.page();
    const machine = page.getByRole('region', { name: 'Machine laptop' });
    await machine.getByText('online', { exact: true }).waitFor();
    await page.getByRole('region', { name: 'Machine old-desktop' }).getByText('offline', { exact: true }).waitFor();
    await page.getByRole('status').filter({ hasText: 'Connected' }).waitFor();
    await screenshot(page, '01-login');
  });

  it('shows a workspace with its modified file', async () => {
    const page = await world.page();
    await openWorkspace(page);
    await page.getByRole('heading', { name: 'project' }).waitFor();
    await page.getByRole('button', { name: /notes\.txt/ }).waitFor();
    await page.getByText('modified, unstaged').first().waitFor();
    await page.getByText('main', { exact: true }).first().waitFor();
    await screenshot(page, '02-workspace');
  });

  it('opens the diff of a modified file', async () => {
    const page = await world.page();
    await openWorkspace(page);
    await page.getByRole('button', { name: /notes\.txt/ }).click();
    const added = page.locator('.diff-view tr.add', { hasText: '+second line changed' });
    await added.waitFor();
    await page.locator('.diff-view tr.del', { hasText: '-second line' }).waitFor();
    assert.deepEqual(await added.locator('td.ln').allTextContents(), ['', '2']);
    await screenshot(page, '03-diff');
  });

  it('runs echo hi in a terminal and shows hi', async () => {
    const page = await world.page();
    await openWorkspace(page, 'Terminals');
    await newTerminal(page);
    await typeLine(page, 'echo hi');
    await waitForTerminal(page, 'hi on a line of its own', (text) => /^hi$/m.test(text));
    await screenshot(page, '04-terminal');
  });

  it('shows the same terminal after a reload, its output once, and takes new input', async () => {
    const page = await world.page();
    await openWorkspace(page, 'Terminals');
    await newTerminal(page);
    await typeLine(page, 'echo before-$((40+2))');
    await waitForTerminal(page, 'before-42', (text) => /^before-42$/m.test(text));
    await page.reload();
    await waitForTerminal(page, 'the replayed output', (text) => /^before-42$/m.test(text));
    const text = await terminalText(page);
    assert.equal(text.match(/^before-42$/gm).length, 1, text);
    await typeLine(page, 'echo after-$((40+3))');
    await waitForTerminal(page, 'after-43', (text) => /^after-43$/m.test(text));
    assert.equal((await terminalText(page)).match(/^before-42$/gm).length, 1);
    await screenshot(page, '05-reload');
  });

  // The socket's worker stops reading while the page is behind (WebSocketStream), so it hands
  // the page at most 4 MiB of text at once, or holds what comes up to a bound (a plain
  // WebSocket). Either way a flood that arrives while the page takes nothing for seconds ends
  // drawn, its last lines once, and the shell takes input.
  for (const { name, browserArgs, stream, largestBatch } of [
    { name: 'WebSocketStream', browserArgs: null, stream: 'function', largestBatch: 4 << 20 },
    { name: 'a plain WebSocket', browserArgs: ['--disable-blink-features=WebSocketStream'], stream: 'undefined', largestBatch: Infinity },
  ]) {
    it(`draws a flood that came while the page was frozen to its end, over ${name}`, async () => {
      const browser = browserArgs ? await world.launchBrowser({ args: browserArgs }) : undefined;
      const page = await world.page({ browser, initScript: measureBatches });
      await openWorkspace(page, 'Terminals');
      await newTerminal(page);
      assert.equal(await (await socketWorker(page)).evaluate(() => typeof WebSocketStream), stream);
      await typeLine(page, 'seq 3000000; echo done-$((6*7))');
      // Longer than the broker waits for a console that reads nothing.
      await page.evaluate(() => { for (const until = performance.now() + 4000; performance.now() < until;); });
      const text = await waitForTerminal(page, 'the end of the flood', (t) => /^done-42$/m.test(t) && t, 120000);
      assert.match(text, /^2999999\n3000000\ndone-42$/m);
      assert.equal(text.match(/^done-42$/gm).length, 1, text);
      const largest = await page.evaluate(() => window.largestBatch);
      assert.ok(largest <= largestBatch, `${largest} bytes handed to the page at once`);
      await typeLine(page, 'echo after-$((40+4))');
      await waitForTerminal(page, 'the shell to take input again', (t) => /^after-44$/m.test(t));
      await screenshot(page, `15-frozen-flood-${stream === 'function' ? 'stream' : 'socket'}`);
    });
  }

  it('goes on in another terminal after one is closed during a flood', async () => {
    const page = await world.page();
    await openWorkspace(page, 'Terminals');
    await newTerminal(page);
    await typeLine(page, 'seq 3000000');
    await waitForTerminal(page, 'the flood to start', (t) => /^\d{5,}$/m.test(t), 60000);
    await page.getByRole('button', { name: /^Close Terminal \d+ tab$/ }).click();
    await newTerminal(page);
    await typeLine(page, 'echo other-$((40+5))');
    await waitForTerminal(page, 'the other terminal to answer', (t) => /^other-45$/m.test(t), 60000);
    await screenshot(page, '16-closed-during-flood');
  });

  it('lets go of its connection while kept in the back/forward cache, and catches up when shown again', async () => {
    const browser = await world.launchBrowser({ ignoreDefaultArgs: ['--disable-back-forward-cache'] });
    const page = await world.page({
      browser,
      initScript: () => addEventListener('pageshow', (event) => { if (event.persisted) window.restored = true; }),
    });
    await openWorkspace(page, 'Terminals');
    await newTerminal(page);
    const done = path.join(world.dir, 'away.done');
    await typeLine(page, `sleep 1; echo away-$((40+7)); touch '${done}'`);
    const gone = () => (world.broker.output.match(/interface disconnected/g) || []).length;
    const before = gone();
    await page.goto(`${world.origin}/healthz`);
    // A frozen page's socket would stay open, unread, until the broker's ping gave up on it.
    await waitUntil('the broker to see the console go', () => gone() > before);
    await waitUntil('the shell to answer while the console is away', () => fs.existsSync(done));
    // Restored from the cache: no load event, a pageshow that says so.
    await page.goBack({ waitUntil: 'commit' });
    await page.waitForFunction(() => window.restored);
    await page.getByRole('status').filter({ hasText: 'Connected' }).waitFor();
    await waitForTerminal(page, 'what the shell said while away', (text) => /^away-47$/m.test(text));
    await typeLine(page, 'echo back-$((40+6))');
    await waitForTerminal(page, 'back-46', (text) => /^back-46$/m.test(text));
    assert.equal((await terminalText(page)).match(/^away-47$/gm).length, 1);
    await screenshot(page, '17-back-forward');
  });

  it('tells the shell the new size when the window changes', async () => {
    const page = await world.page();
    await openWorkspace(page, 'Terminals');
    await newTerminal(page);
    await page.setViewportSize({ width: 1300, height: 700 });
    await typeLine(page, 'stty size');
    const rows = async () => page.locator('.term:not([hidden]) .xterm-rows > div').count();
    const first = await waitForTerminal(page, 'a size', (text) => /^(\d+) (\d+)$/m.exec(text));
    assert.equal(Number(first[1]), await rows());
    await typeLine(page, 'clear');
    await page.setViewportSize({ width: 1600, height: 1000 });
    await waitUntil('the terminal to grow', async () => (await rows()) > Number(first[1]));
    await typeLine(page, 'stty size');
    const second = await waitForTerminal(page, 'the new size', (text) => {
      const m = /^(\d+) (\d+)$/m.exec(text);
      return m && m[0] !== first[0] ? m : null;
    });
    assert.equal(Number(second[1]), await rows());
    assert.ok(Number(second[2]) > Number(first[2]));
    await screenshot(page, '06-resize');
  });

  it('runs codex exec and shows its output', async () => {
    const page = await world.page();
    await openWorkspace(page, 'Codex exec');
    await page.getByLabel('Prompt').fill('say something useful');
    await page.getByRole('button', { name: 'Run codex exec' }).click();
    const job = page.getByRole('article', { name: 'codex exec job' });
    await job.locator('pre.out', { hasText: 'say something useful' }).waitFor();
    await job.getByText(/exit code 0/).waitFor();
    await screenshot(page, '07-codex-exec');
  });

  it('starts a thread, approves its command, and interrupts a second turn', async () => {
    world.setAppServerScenario('approval_command');
    const page = await world.page();
    await openWorkspace(page, 'Threads');
    await page.getByLabel('Title').fill('Tidy the notes');
    await page.getByLabel('Message', { exact: true }).first().fill('Please list the files');
    await page.getByRole('button', { name: 'Start thread' }).click();
    const card = page.locator('#main').getByRole('article', { name: /Approval: Run command: ls -la/ });
    await card.waitFor();
    await card.getByText('cwd: /w').waitFor();
    await (await openInbox(page)).getByRole('article', { name: /Approval: Run command: ls -la/ }).waitFor();
    await screenshot(page, '08-thread-approval');
    await closeInbox(page);
    await card.getByRole('button', { name: 'Approve' }).click();
    await page.locator('#main .item-text', { hasText: 'Hello from the fake' }).waitFor();
    await page.locator('#main .thread-head').getByText('idle').waitFor();
    await card.waitFor({ state: 'detached' });

    world.setAppServerScenario('hold');
    await page.locator('#thread-message').fill('Now take your time');
    await page.getByRole('button', { name: 'Send' }).click();
    await page.locator('#main .thread-head').getByText('running').waitFor();
    await page.getByRole('button', { name: 'Interrupt' }).click();
    await page.locator('#main .thread-head').getByText('idle').waitFor();
    await page.getByRole('button', { name: 'Interrupt' }).waitFor({ state: 'detached' });
    await screenshot(page, '08-thread-interrupted');
  });

  it('shows the error of a request to an offline machine', async () => {
    const page = await world.page();
    const offline = page.getByRole('region', { name: 'Machine old-desktop' });
    await offline.getByText('offline', { exact: true }).waitFor();
    await offline.getByRole('button', { name: 'Reload machine' }).click();
    await offline.getByRole('alert').filter({ hasText: 'machine_offline' }).waitFor();
    await screenshot(page, '09-offline-error');
  });

  it('raises a notification and the title count when an approval arrives while the page is hidden', async () => {
    const watcher = await world.page();
    await watcher.context().grantPermissions(['notifications'], { origin: world.origin });
    await watcher.evaluate(() => {
      // The person has switched to another tab; notifications are recorded where we can see them.
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
      window.shownNotifications = [];
      const Real = window.Notification;
      window.Notification = class extends Real {
        constructor(title, options) {
          super(title, options);
          window.shownNotifications.push({ title, body: options && options.body });
        }
      };
    });
    await watcher.getByRole('region', { name: 'Machine laptop' }).getByText('online', { exact: true }).waitFor();

    world.setAppServerScenario('approval_command');
    const actor = await world.page();
    await openWorkspace(actor, 'Threads');
    await actor.getByLabel('Title').fill('Check the tree');
    await actor.getByLabel('Message', { exact: true }).first().fill('List the files again');
    await actor.getByRole('button', { name: 'Start thread' }).click();

    await watcher.waitForFunction(() => window.shownNotifications.length > 0);
    const shown = await watcher.evaluate(() => window.shownNotifications);
    assert.equal(shown[0].body, 'Run command: ls -la');
    await waitUntil('the title count', async () => (await watcher.title()) === '(1) nolva');
    await (await openInbox(watcher)).getByRole('article', { name: /Approval: Run command: ls -la/ }).waitFor();
    await screenshot(watcher, '10-notification');
    await watcher.locator('#inbox').getByRole('button', { name: 'Approve' }).click();
    await waitUntil('the title count to go', async () => (await watcher.title()) === 'nolva');
  });

  it('interrupts a running sleep with the key bar at phone size', async () => {
    const page = await world.page(phone);
    await openWorkspace(page, 'Terminals');
    await newTerminal(page);
    // The job says when it runs, in the foreground: a Ctrl-C typed while the shell is still
    // starting it can reach the shell instead, and the sleep would go on.
    await typeLine(page, "sh -c 'echo sleep\"\"ing; exec sleep 100'");
    await waitForTerminal(page, 'the sleep to start', (text) => /^sleeping$/m.test(text));
    const ctrl = page.getByRole('button', { name: 'Ctrl' });
    await ctrl.tap();
    assert.equal(await ctrl.getAttribute('aria-pressed'), 'true');
    await page.keyboard.type('c');
    await typeLine(page, 'echo woke-$((40+2))');
    await waitForTerminal(page, 'the shell back after Ctrl-C', (text) => /^woke-42$/m.test(text));
    assert.equal(await ctrl.getAttribute('aria-pressed'), 'false');
    const box = await page.getByRole('button', { name: 'Escape' }).boundingBox();
    assert.ok(box.height >= 44 && box.width >= 44, JSON.stringify(box));
    await screenshot(page, '11-phone-keybar');
  });

  it('shows a hostile file name and a hostile diff as text', async () => {
    const page = await world.page();
    await openWorkspace(page);
    const hostile = page.getByRole('button', { name: /<img src=x onerror=alert\(1\)>/ });
    await hostile.waitFor();
    await page.getByRole('button', { name: /page\.html/ }).click();
    await page.locator('.diff-view tr.add', { hasText: '+</script><script>window.__pwned = 1</script>' }).waitFor();
    await screenshot(page, '12-hostile-diff');
    await hostile.click();
    await page.locator('.file-view', { hasText: 'a file with a hostile name' }).waitFor();
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(page.dialogs, []);
    await screenshot(page, '12-hostile-file-name');
  });

  it('asks to log in again once its token is revoked', async () => {
    const token = world.addUi();
    const page = await world.page({ loginUrl: token.loginUrl });
    await page.getByRole('status').filter({ hasText: 'Connected' }).waitFor();
    world.revoke(token.id);
    await page.getByText('You are not logged in').waitFor({ timeout: 20000 });
    await page.getByRole('status').filter({ hasText: 'Disconnected' }).waitFor();
    await screenshot(page, '14-logged-out');
  });

  it('refuses /ui to a page from another origin', async () => {
    const page = await world.page();
    await page.getByRole('status').filter({ hasText: 'Connected' }).waitFor();
    const server = http.createServer((req, res) => {
      if (req.url === '/probe.js') {
        res.writeHead(200, { 'content-type': 'text/javascript' });
        res.end(`const s = new WebSocket(${JSON.stringify(`ws://127.0.0.1:${world.port}/ui`)});
          window.probe = 'pending';
          s.onmessage = (e) => { window.probe = 'message: ' + e.data; };
          s.onclose = () => { if (window.probe === 'pending') window.probe = 'refused'; };`);
      } else {
        res.writeHead(200, { 'content-type': 'text/html' });
        res.end('<!doctype html><title>elsewhere</title><script src="/probe.js"></script>');
      }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    try {
      // The same browser context, so the console's cookie would go along if anything let it.
      const other = await page.context().newPage();
      await other.goto(`http://127.0.0.1:${server.address().port}/`);
      await other.waitForFunction(() => window.probe !== 'pending');
      assert.equal(await other.evaluate(() => window.probe), 'refused');
      await screenshot(page, '13-foreign-origin');
    } finally {
      server.close();
    }
  });
});

process.on('exit', (code) => {
  if (code !== 0) process.stderr.write(world.logs());
});
