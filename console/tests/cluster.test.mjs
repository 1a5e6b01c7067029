// Two broker nodes sharing a three-server NATS cluster, all on loopback: the daemon connects to
// node 1, the console logs in through node 2 and drives a terminal on the machine across the
// bus, sees its output again after a reload, stays logged in on node 1, and sees the machine go
// offline when node 1 is killed.

import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { World, Child, bins, openWorkspace, screenshot, typeLine, waitForTerminal, waitUntil } from './harness.mjs';
import { NatsCluster } from './nats-cluster.mjs';

/// The World's machine, daemon and browser, served by two broker nodes of one cluster instead
/// of one broker: the daemon's broker URL names node 1, the login link node 2.
class ClusterWorld extends World {
  nodes = [];

  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nolva-cluster-'));
    this.home = path.join(this.dir, 'home');
    this.workspace = path.join(this.home, 'project');
    this.scenarioFile = path.join(this.dir, 'app-server-scenario');
    const config = path.join(this.home, '.config', 'nolva');
    fs.mkdirSync(config, { recursive: true });
    fs.mkdirSync(this.workspace, { recursive: true });
    this.makeWorkspace();
    fs.writeFileSync(path.join(config, 'settings.json'), JSON.stringify({ environment: "development", logLevel: "info", registeredWorkspaceRoots: [this.workspace] }));
    fs.writeFileSync(this.scenarioFile, 'plain\n');

    const natsDir = path.join(this.dir, 'nats');
    fs.mkdirSync(natsDir);
    this.nats = new NatsCluster();
    await this.nats.start(natsDir);
    this.brokerEnv = { ...process.env, HOME: this.home, XDG_STATE_HOME: path.join(this.dir, 'xdg') };
    // Each node on a server of its own, so what crosses nodes crosses NATS routes too.
    for (const i of [0, 1]) {
      const server = this.nats.servers[i];
      const name = `n${i + 1}`;
      const node = new Child(`nolva-broker ${name}`, bins.broker, ['serve', '--listen', '127.0.0.1:0',
        '--state', path.join(this.dir, `state-${name}`), '--cluster', `nats://127.0.0.1:${server.client}`, '--node', name],
      { env: this.brokerEnv });
      this.nodes.push(node);
      const listening = await node.line(/^listening (http:\/\/127\.0\.0\.1:(\d+))$/m);
      node.origin = listening[1];
      node.port = Number(listening[2]);
    }
    const [one, two] = this.nodes;
    this.origin = two.origin;

    const cluster = ['--cluster', this.nats.urls()];
    const run = (args) => execFileSync(bins.broker, [...args, ...cluster], { env: this.brokerEnv, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    this.machineId = run(['add-machine', '--user', 'alice', '--name', 'laptop',
      '--broker-url', `ws://127.0.0.1:${one.port}/daemon`, '--nolva-config', config]).trim();
    this.loginUrl = /^(http:\/\/\S+\/login\?token=\S+)$/m.exec(run(['add-ui', '--user', 'alice', '--public-url', two.origin]))[1];
    for (const node of this.nodes) await node.line(/state reloaded why=cluster machines=1 uiTokens=1/);

    await this.startDaemon();
    await one.line(/daemon connected/);
    this.browser = await this.launchBrowser();
    return this;
  }

  async stop() {
    for (const browser of this.browsers) await browser.close().catch(() => {});
    if (this.daemon) await this.daemon.stop();
    for (const node of this.nodes) await node.stop();
    if (this.nats) await this.nats.stop();
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }

  logs() {
    const nodes = this.nodes.map((node) => `--- ${node.name} ---\n${node.output.slice(-4000)}`).join('\n');
    return `${nodes}\n--- nolvad ---\n${this.daemon ? this.daemon.output.slice(-4000) : ''}\n${this.nats ? this.nats.logs() : ''}`;
  }
}

/// A counter of a node's /metrics.
async function metric(node, name) {
  const text = await (await fetch(`${node.origin}/metrics`)).text();
  const line = text.split('\n').find((l) => l.startsWith(`${name} `));
  return line ? Number(line.slice(name.length + 1)) : NaN;
}

const world = new ClusterWorld();

async function newTerminal(page) {
  await page.getByRole('button', { name: 'New terminal' }).click();
  await page.locator('.term:not([hidden]) .term-status', { hasText: 'Running' }).waitFor();
}

describe('broker cluster', { timeout: 300000 }, () => {
  before(async () => {
    await world.start();
  });

  after(async () => {
    await world.stop();
  });

  afterEach(async () => {
    assert.deepEqual(await world.closePages(), []);
  });

  it('drives a terminal on a machine connected to another node, and replays it after a reload', async () => {
    const [one, two] = world.nodes;
    const page = await world.page();
    await openWorkspace(page, 'Terminals');
    await newTerminal(page);
    await typeLine(page, 'echo across-$((40+2))');
    await waitForTerminal(page, 'the output from the other node', (t) => /^across-42$/m.test(t));
    // The console is on node 2 alone and the daemon on node 1 alone: it went over the bus.
    assert.doesNotMatch(two.output, /daemon connected/);
    assert.doesNotMatch(one.output, /interface connected/);
    assert.ok(await metric(two, 'nolva_broker_bus_messages_total{direction="in"}') > 0);
    assert.ok(await metric(one, 'nolva_broker_bus_messages_total{direction="in"}') > 0);

    await page.reload();
    await waitForTerminal(page, 'the replay after the reload', (t) => /^across-42$/m.test(t));
    await typeLine(page, 'echo again-$((3*3))');
    await waitForTerminal(page, 'a command typed after the reload', (t) => /^again-9$/m.test(t));
    await screenshot(page, 'cluster-01-terminal-across-nodes');
  });

  it('keeps a login made through one node on the others', async () => {
    const [one] = world.nodes;
    const page = await world.page();
    // Cookies are not scoped by port: the cookie node 2 set goes to node 1 as well.
    await page.goto(`${one.origin}/`);
    const loggedOut = page.getByText('You are not logged in');
    const workspace = page.getByRole('button', { name: /project/ }).first();
    await waitUntil('node 1 to show the workspace or ask for a login', async () =>
      (await workspace.isVisible()) || (await loggedOut.isVisible()));
    assert.equal(await loggedOut.count(), 0, 'node 1 does not know the login made through node 2');
    await openWorkspace(page, 'Terminals');
    await newTerminal(page);
    await typeLine(page, 'echo here-$((5+5))');
    await waitForTerminal(page, 'a terminal through node 1', (t) => /^here-10$/m.test(t));
  });

  it('shows the machine offline once the node holding its daemon is killed', async () => {
    const page = await world.page();
    await openWorkspace(page, 'Terminals');
    const create = page.getByRole('button', { name: 'New terminal' });
    await waitUntil('New terminal to be enabled', () => create.isEnabled());

    world.nodes[0].signal('SIGKILL');
    // Node 2 takes node 1 as dead once its liveness key is 8 s old.
    await waitUntil('New terminal to be disabled', () => create.isDisabled(), 20000);
    assert.match(await page.locator('#term-note').textContent(), /machine is offline/);
    await world.nodes[1].line(/node gone node=n1/);
    await screenshot(page, 'cluster-02-node-killed');
  });
});

process.on('exit', (code) => {
  if (code !== 0) process.stderr.write(world.logs());
});
