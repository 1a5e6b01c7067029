// What the browser tests run against: a real nolva-broker on 127.0.0.1 with a temporary state
// directory, a real nolvad in a temporary HOME with the fake `codex` first on PATH, a git
// workspace, and Debian's chromium driven by playwright-core. Everything started here is
// stopped by stop(), temporary directories included.

import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const absolute = (p) => (p ? path.resolve(p) : p);

export const bins = {
  broker: absolute(process.env.NOLVA_BROKER_BIN),
  daemon: absolute(process.env.NOLVAD_BIN),
  fakes: absolute(process.env.NOLVA_FAKE_BIN_DIR),
  chromium: process.env.NOLVA_CHROMIUM || findOnPath('chromium'),
};
export const screenshotDir = process.env.NOLVA_CONSOLE_SCREENSHOTS || path.join(os.tmpdir(), 'nolva-console-screenshots');

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // next
    }
  }
  return null;
}

/// Waits until check() returns a truthy value; fails with `what` after the deadline.
export async function waitUntil(what, check, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/// A child process whose output is kept (and shown when a test fails) and whose lines can be
/// waited for.
export class Child {
  constructor(name, file, args, options) {
    this.name = name;
    this.output = '';
    this.exited = null;
    this.process = spawn(file, args, { ...options, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    for (const stream of [this.process.stdout, this.process.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (text) => {
        this.output += text;
        if (this.output.length > 4_000_000) this.output = this.output.slice(-2_000_000);
      });
    }
    this.done = new Promise((resolve) => {
      this.process.on('exit', (code, signal) => {
        this.exited = { code, signal };
        resolve(this.exited);
      });
      // A program that cannot be started ends the wait with its error instead of the run.
      this.process.on('error', (error) => {
        this.output += `\n${error.message}\n`;
        this.exited = { error: error.message };
        resolve(this.exited);
      });
    });
  }

  async line(pattern, timeoutMs = 15000) {
    return waitUntil(`${this.name} to print ${pattern}`, () => {
      if (this.exited) throw new Error(`${this.name} exited ${JSON.stringify(this.exited)}:\n${this.output}`);
      return pattern.exec(this.output);
    }, timeoutMs);
  }

  signal(name) {
    if (!this.exited) this.process.kill(name);
  }

  async stop() {
    if (this.exited || !this.process.pid) return;
    this.process.kill('SIGTERM');
    const timer = setTimeout(() => {
      // The whole process group: a daemon's shells and codex children go with it.
      try { process.kill(-this.process.pid, 'SIGKILL'); } catch { /* gone */ }
    }, 5000);
    await this.done;
    clearTimeout(timer);
    try { process.kill(-this.process.pid, 'SIGKILL'); } catch { /* gone */ }
  }
}

function run(file, args, env) {
  return execFileSync(file, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

function git(cwd, ...args) {
  execFileSync('git', args, { cwd, stdio: 'ignore', env: { ...process.env, GIT_CONFIG_NOSYSTEM: '1', HOME: cwd } });
}

/// One broker, one online machine with a workspace, one offline machine, a browser.
export class World {
  browsers = [];
  opened = []; // the pages of the current story
  shell = null; // the terminals' shell (SHELL of the daemon); /bin/sh when null

  /// `browser: false` leaves out Playwright's chromium (the flood benchmark drives its own).
  async start({ browser = true } = {}) {
    for (const [name, value] of Object.entries(bins)) {
      if (!value) throw new Error(`missing binary path: ${name} (set NOLVA_BROKER_BIN, NOLVAD_BIN, NOLVA_FAKE_BIN_DIR; chromium on PATH)`);
    }
    fs.mkdirSync(screenshotDir, { recursive: true });
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nolva-console-'));
    this.state = path.join(this.dir, 'state');
    this.home = path.join(this.dir, 'home');
    this.workspace = path.join(this.dir, 'home', 'project');
    this.scenarioFile = path.join(this.dir, 'app-server-scenario');
    fs.mkdirSync(path.join(this.home, '.config', 'nolva'), { recursive: true });
    fs.mkdirSync(this.workspace, { recursive: true });
    this.makeWorkspace();
    fs.writeFileSync(path.join(this.home, '.config', 'nolva', 'settings.json'),
      JSON.stringify({ environment: "development", logLevel: "info", registeredWorkspaceRoots: [this.workspace] }));
    fs.writeFileSync(this.scenarioFile, 'plain\n');

    this.brokerEnv = { ...process.env, HOME: this.home, XDG_STATE_HOME: path.join(this.dir, 'xdg') };
    this.broker = new Child('nolva-broker', bins.broker, ['serve', '--listen', '127.0.0.1:0', '--state', this.state], { env: this.brokerEnv });
    const listening = await this.broker.line(/^listening (http:\/\/127\.0\.0\.1:(\d+))$/m);
    this.origin = listening[1];
    this.port = Number(listening[2]);

    const added = run(bins.broker, ['add-machine', '--user', 'alice', '--name', 'laptop',
      '--broker-url', `ws://127.0.0.1:${this.port}/daemon`, '--state', this.state,
      '--nolva-config', path.join(this.home, '.config', 'nolva')], this.brokerEnv);
    this.machineId = added.trim().split('\n').pop().trim();
    const offlineConfig = path.join(this.dir, 'offline-config');
    run(bins.broker, ['add-machine', '--user', 'alice', '--name', 'old-desktop',
      '--broker-url', `ws://127.0.0.1:${this.port}/daemon`, '--state', this.state, '--nolva-config', offlineConfig], this.brokerEnv);
    const ui = run(bins.broker, ['add-ui', '--user', 'alice', '--public-url', this.origin, '--state', this.state], this.brokerEnv);
    this.loginUrl = /^(http:\/\/\S+\/login\?token=\S+)$/m.exec(ui)[1];
    this.broker.signal('SIGHUP');

    await this.startDaemon();
    if (!browser) return this;
    this.browser = await this.launchBrowser();
    return this;
  }

  /// A chromium of our own; `args` such as --disable-blink-features=... and Playwright's
  /// `ignoreDefaultArgs` change what it offers. stop() closes it.
  async launchBrowser({ args = [], ignoreDefaultArgs } = {}) {
    const browser = await chromium.launch({
      executablePath: bins.chromium,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage', ...args],
      ignoreDefaultArgs,
    });
    this.browsers.push(browser);
    return browser;
  }

  async startDaemon() {
    this.daemon = new Child('nolvad', bins.daemon, ['run'], {
      cwd: this.home,
      env: {
        HOME: this.home, PATH: `${bins.fakes}${path.delimiter}/usr/local/bin:/usr/bin:/bin`, SHELL: this.shell || '/bin/sh', LANG: 'C.UTF-8',
        NOLVA_FAKE_APP_SERVER_SCENARIO_FILE: this.scenarioFile,
        NOLVA_FAKE_CODEX_SCENARIO: 'echo-prompt',
      },
    });
    await this.daemon.line(/^\[daemon\] running/m);
  }

  makeWorkspace() {
    const w = this.workspace;
    git(w, 'init', '-q', '-b', 'main');
    git(w, 'config', 'user.email', 'dev@example.invalid');
    git(w, 'config', 'user.name', 'Dev');
    fs.writeFileSync(path.join(w, 'notes.txt'), 'first line\nsecond line\nthird line\n');
    fs.writeFileSync(path.join(w, 'page.html'), '<p>hello</p>\n');
    git(w, 'add', '.');
    git(w, 'commit', '-q', '-m', 'start');
    fs.writeFileSync(path.join(w, 'notes.txt'), 'first line\nsecond line changed\nthird line\nfourth line\n');
    fs.writeFileSync(path.join(w, 'page.html'), '<p>hello</p>\n</script><script>window.__pwned = 1</script>\n');
    fs.writeFileSync(path.join(w, '<img src=x onerror=alert(1)>'), 'a file with a hostile name\n');
  }

  /// A second console token for alice: its id (for revoke) and its login URL.
  addUi() {
    const added = spawnSync(bins.broker, ['add-ui', '--user', 'alice', '--public-url', this.origin, '--state', this.state],
      { env: this.brokerEnv, encoding: 'utf8' });
    return { id: /console token (ui_\w+)/.exec(added.stderr)[1], loginUrl: added.stdout.trim() };
  }

  revoke(tokenId) {
    run(bins.broker, ['revoke', '--ui', tokenId, '--state', this.state], this.brokerEnv);
  }

  setAppServerScenario(name) {
    fs.writeFileSync(this.scenarioFile, `${name}\n`);
  }

  /// A logged-in page: a fresh context of `browser` (desktop unless told otherwise), login URL
  /// opened, redirected to the console. Dialogs are recorded, never accepted silently.
  /// `initScript` runs in the page before its own scripts.
  /// Every page this opens is kept until closePages().
  async page({ loginUrl = this.loginUrl, browser = this.browser, initScript, ...options } = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, ...options });
    if (initScript) await context.addInitScript(initScript);
    const page = this.watch(await context.newPage());
    await page.goto(loginUrl);
    await page.waitForURL(`${this.origin}/`);
    return page;
  }

  /// Another tab of `page`'s browser context (same login, its own sessionStorage).
  async tab(page) {
    const tab = this.watch(await page.context().newPage());
    await tab.goto(`${this.origin}/`);
    return tab;
  }

  watch(page) {
    page.dialogs = [];
    page.on('dialog', (dialog) => { page.dialogs.push(dialog.message()); dialog.dismiss().catch(() => {}); });
    page.consoleErrors = [];
    page.on('pageerror', (error) => page.consoleErrors.push(String(error)));
    this.opened.push(page);
    return page;
  }

  /// Closes what the story opened; returns the script errors its pages had, which fail the
  /// story even when what it showed looked right.
  async closePages() {
    const pages = this.opened.splice(0);
    const errors = pages.flatMap((page) => page.consoleErrors);
    for (const context of new Set(pages.map((page) => page.context()))) await context.close().catch(() => {});
    return errors;
  }

  async stop() {
    for (const browser of this.browsers) await browser.close().catch(() => {});
    if (this.daemon) await this.daemon.stop();
    if (this.broker) await this.broker.stop();
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }

  logs() {
    return `--- nolva-broker ---\n${this.broker ? this.broker.output.slice(-4000) : ''}\n--- nolvad ---\n${this.daemon ? this.daemon.output.slice(-4000) : ''}`;
  }
}

const desktopSize = { width: 1280, height: 860 };
const phoneSize = { width: 390, height: 844 };

async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

/// Saves two screenshots under the build tree, named after the test: the page at desktop size
/// and at phone size (the whole page there, which is long), whichever it has first.
export async function screenshot(page, name) {
  const size = page.viewportSize();
  const isPhone = size.width < 600;
  const shoot = (kind) => page.screenshot({ path: path.join(screenshotDir, `${name}-${kind}.png`), fullPage: kind === 'phone' });
  await shoot(isPhone ? 'phone' : 'desktop');
  await page.setViewportSize(isPhone ? desktopSize : phoneSize);
  await settle(page);
  await shoot(isPhone ? 'desktop' : 'phone');
  await page.setViewportSize(size);
  await settle(page);
}

/// Picks the workspace, and one of its tabs when named.
export async function openWorkspace(page, tab) {
  await page.getByRole('button', { name: /project/ }).first().click();
  if (tab) await page.getByRole('tab', { name: tab }).click();
}

/// The approvals inbox, opened as a panel from the header's count when it is folded away.
export async function openInbox(page) {
  const inbox = page.locator('#inbox');
  if (!(await inbox.isVisible())) await page.locator('#inbox-link').click();
  await inbox.waitFor();
  return inbox;
}

/// Folds the inbox panel away again (it covers the right of the page), when it is a panel.
export async function closeInbox(page) {
  const close = page.getByRole('button', { name: 'Close the approvals panel' });
  if (await close.isVisible()) await close.click();
}

/// Types `line` into the terminal shown on the page, then Enter.
export async function typeLine(page, line) {
  await page.locator('.term:not([hidden]) .xterm-helper-textarea').focus();
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

/// The text of the terminal shown on the page, one row per line.
export async function terminalText(page) {
  return page.locator('.term:not([hidden]) .xterm-rows').evaluate((rows) =>
    Array.from(rows.children, (row) => row.textContent.replace(/\u00a0/g, ' ').trimEnd()).join('\n'));
}

export async function waitForTerminal(page, what, predicate, timeoutMs = 15000) {
  return waitUntil(what, async () => predicate(await terminalText(page)), timeoutMs);
}
