// Another site in the same browser as a logged-in console: a page on another loopback port
// (the cookie is not port-scoped, and to the browser that port is "same-site") tries to open
// the console's socket, to swap the login for an attacker's, and to log the user out. None of
// it works; the console's own "Log out" does, and a confirmed login does.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import { World, bins, screenshot } from './harness.mjs';

const world = new World();

// A page of another origin on 127.0.0.1: `/` runs `script`, the rest is 404.
async function otherOrigin(script) {
  const server = http.createServer((req, res) => {
    if (req.url === '/attack.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(script);
    } else if (req.url === '/') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>elsewhere</title><script src="/attack.js"></script>');
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((resolve) => server.close(resolve)) };
}

async function sessionCookie(context) {
  return (await context.cookies(world.origin)).find((c) => c.name === 'nolva_session')?.value;
}

describe('a console next to another site', { timeout: 300000 }, () => {
  let mallory;
  before(async () => {
    await world.start();
    const added = spawnSync(bins.broker, ['add-ui', '--user', 'mallory', '--public-url', world.origin, '--state', world.state],
      { env: world.brokerEnv, encoding: 'utf8' });
    mallory = added.stdout.trim();
    assert.match(mallory, /\/login\?token=/);
  });
  after(async () => {
    await world.stop();
  });

  it('keeps its socket and its login from a page on another port', async () => {
    const page = await world.page();
    await page.getByRole('status').filter({ hasText: 'Connected' }).waitFor();
    const context = page.context();
    const before = await sessionCookie(context);
    assert.ok(before);
    const site = await otherOrigin(`
      window.probe = 'pending';
      const s = new WebSocket(${JSON.stringify(`ws://127.0.0.1:${world.port}/ui`)});
      s.onmessage = (e) => { window.probe = 'message: ' + e.data; };
      s.onclose = () => { if (window.probe === 'pending') window.probe = 'refused'; };`);
    try {
      const other = await context.newPage();
      await other.goto(site.url);
      await other.waitForFunction(() => window.probe !== 'pending');
      assert.equal(await other.evaluate(() => window.probe), 'refused');
      // Then it sends the browser to mallory's login URL, with a plain navigation.
      await other.evaluate((url) => { location.href = url; }, mallory);
      // The navigation lands on the broker's question, and the cookie is still alice's.
      await other.getByRole('heading', { name: 'Log in as mallory?' }).waitFor();
      assert.equal(await sessionCookie(context), before);
      await screenshot(other, 'cross-site-login-question');

      // A form posted from there cannot log out nor confirm a login.
      const forms = await otherOrigin(`
        const post = (action, fields) => {
          const f = document.createElement('form');
          f.method = 'post'; f.action = ${JSON.stringify(world.origin)} + action;
          for (const [k, v] of Object.entries(fields)) {
            const i = document.createElement('input'); i.name = k; i.value = v; f.append(i);
          }
          document.body.append(f);
          f.submit();
        };
        addEventListener('DOMContentLoaded', () => post('/logout', {}));`);
      try {
        const poster = await context.newPage();
        const answer = poster.waitForResponse((r) => r.url().endsWith('/logout'));
        await poster.goto(forms.url);
        assert.equal((await answer).status(), 403);
        assert.equal(await sessionCookie(context), before);
      } finally {
        await forms.close();
      }
      await page.reload();
      await page.getByRole('status').filter({ hasText: 'Connected' }).waitFor();
    } finally {
      await site.close();
    }
  });

  it('logs in after the question is answered, and out with its own button', async () => {
    const page = await world.page();
    await page.getByRole('status').filter({ hasText: 'Connected' }).waitFor();
    const before = await sessionCookie(page.context());
    const site = await otherOrigin(`location.href = ${JSON.stringify(mallory)};`);
    try {
      await page.goto(site.url);
      await page.getByRole('button', { name: 'Log in as mallory' }).click();
      await page.waitForURL(`${world.origin}/`);
      await page.getByRole('status').filter({ hasText: 'Connected' }).waitFor();
      const after = await sessionCookie(page.context());
      assert.ok(after && after !== before);
    } finally {
      await site.close();
    }
    await page.getByRole('button', { name: 'Log out' }).click();
    await page.waitForURL(`${world.origin}/`);
    await page.getByText('You are not logged in').waitFor({ timeout: 20000 });
    assert.equal(await sessionCookie(page.context()), undefined);
    await screenshot(page, 'cross-site-logged-out');
  });
});

process.on('exit', (code) => {
  if (code !== 0) process.stderr.write(world.logs());
});
