// A NATS cluster with JetStream for the browser stories of a broker cluster: `nats-server`
// processes on 127.0.0.1 (client, route and monitoring ports all free ports of loopback),
// routed to each other, their storage in a folder the caller owns. stop() ends each by its
// process id.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { waitUntil } from './harness.mjs';

/// `count` distinct free ports of 127.0.0.1: all held open at once, so none is chosen twice.
export async function freePorts(count) {
  const servers = [];
  try {
    for (let i = 0; i < count; i++) {
      const server = net.createServer();
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, '127.0.0.1', resolve);
      });
      servers.push(server);
    }
    return servers.map((server) => server.address().port);
  } finally {
    await Promise.all(servers.map((server) => new Promise((resolve) => server.close(resolve))));
  }
}

// The JSON a monitoring port answers at `target`, or null when it does not answer.
function monitor(port, target) {
  return new Promise((resolve) => {
    const request = http.get({ host: '127.0.0.1', port, path: target, timeout: 1000 }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => {
        try { resolve(JSON.parse(body)); } catch { resolve(null); }
      });
    });
    request.on('timeout', () => request.destroy());
    request.on('error', () => resolve(null));
  });
}

export class NatsCluster {
  servers = [];

  /// Starts `size` servers (n1, n2, ...) under `dir` and waits until they have formed a
  /// cluster whose JetStream has a meta leader.
  async start(dir, size = 3) {
    const ports = await freePorts(size * 3);
    for (let i = 0; i < size; i++) {
      const name = `n${i + 1}`;
      this.servers.push({
        name, client: ports[i * 3], route: ports[i * 3 + 1], monitor: ports[i * 3 + 2],
        config: path.join(dir, `${name}.conf`), log: path.join(dir, `${name}.log`), store: path.join(dir, name),
      });
    }
    const routes = this.servers.map((s) => `"nats://127.0.0.1:${s.route}"`).join(', ');
    for (const s of this.servers) {
      // Every listener on loopback, the monitoring one included (it takes every address
      // otherwise).
      fs.writeFileSync(s.config, [
        `server_name: ${s.name}`,
        `listen: "127.0.0.1:${s.client}"`,
        `http: "127.0.0.1:${s.monitor}"`,
        `jetstream { store_dir: ${JSON.stringify(s.store)}, max_memory_store: 256MB, max_file_store: 1GB }`,
        `cluster { name: nolva, listen: "127.0.0.1:${s.route}", routes: [${routes}] }`,
        '',
      ].join('\n'));
    }
    for (const s of this.servers) this.run(s);
    await waitUntil('the NATS cluster to form', async () => {
      for (const s of this.servers) {
        const missing = await this.notReady(s);
        if (missing) throw new Error(missing);
      }
      return true;
    }, 30000);
    return this;
  }

  run(server) {
    const file = process.env.NOLVA_NATS_SERVER || 'nats-server';
    server.process = spawn(file, ['-c', server.config, '-l', server.log], { stdio: 'ignore' });
    server.exited = null;
    server.done = new Promise((resolve) => {
      server.process.on('exit', (code, signal) => { server.exited = { code, signal }; resolve(); });
      server.process.on('error', (error) => {
        server.exited = { error: error.code === 'ENOENT' ? `${file} is not installed (scripts/setup installs it)` : error.message };
        resolve();
      });
    });
  }

  // What server `s` still lacks: routes to every other server, a JetStream meta leader, health.
  async notReady(s) {
    if (s.exited) return `${s.name} exited ${JSON.stringify(s.exited)}`;
    const routes = await monitor(s.monitor, '/routez');
    if (!routes || routes.num_routes < this.servers.length - 1) return `${s.name} is not routed to every server`;
    const jsz = await monitor(s.monitor, '/jsz');
    if (!jsz?.meta_cluster?.leader) return `${s.name} sees no JetStream meta leader`;
    const health = await monitor(s.monitor, '/healthz');
    if (health?.status !== 'ok') return `${s.name} is not healthy`;
    return null;
  }

  urls() {
    return this.servers.map((s) => `nats://127.0.0.1:${s.client}`).join(',');
  }

  /// SIGKILL to each server by its process id, then waits for it to end.
  async stop() {
    for (const s of this.servers) {
      if (s.process?.pid && !s.exited) s.process.kill('SIGKILL');
      await s.done;
    }
  }

  logs() {
    return this.servers.map((s) => {
      let text = '';
      try { text = fs.readFileSync(s.log, 'utf8').slice(-3000); } catch { /* not written */ }
      return `--- nats-server ${s.name} ---\n${text}`;
    }).join('\n');
  }
}
