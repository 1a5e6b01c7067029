// A minimal WebSocket relay with nolva-broker's routing, the baseline that broker_load_bench
// measures the broker's CPU per envelope against. It does what the broker does per message
// and nothing else: a console's envelope goes, parsed and serialised again, to the daemon its
// `to` names; a daemon's envelope goes to every console of its user with a `from` member
// naming the machine. No accounts, no limits, no TLS: connections say who they are in the
// query (`/daemon?userId=..&machineId=..`, `/ui?userId=..`).
//
//   npm ci --prefix bench/relay && node bench/relay/relay.mjs    # prints "listening <port>"
import { WebSocketServer } from 'ws';

const users = new Map();  // userId -> { daemons: Map<machineId, socket>, consoles: Set<socket> }
const userOf = (id) => {
  let user = users.get(id);
  if (!user) {
    user = { daemons: new Map(), consoles: new Set() };
    users.set(id, user);
  }
  return user;
};

// A text message's envelope, or undefined for binary or unreadable data (dropped, as the broker does).
function textEnvelope(data, binary) {
  if (binary) return undefined;
  try {
    return JSON.parse(data);
  } catch {
    return undefined;
  }
}

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: 64 << 20 });

server.on('connection', (socket, request) => {
  const query = new URL(request.url, 'http://relay.invalid');
  const userId = query.searchParams.get('userId');
  if (!userId) return socket.close(1008, 'no user');
  const user = userOf(userId);

  if (query.pathname === '/daemon') {
    const machineId = query.searchParams.get('machineId');
    if (!machineId) return socket.close(1008, 'no machine');
    user.daemons.get(machineId)?.close(1000, 'replaced by a newer connection of this machine');
    user.daemons.set(machineId, socket);
    socket.on('message', (data, binary) => {
      const envelope = textEnvelope(data, binary);
      if (envelope?.to?.kind !== 'allUserUis') return;
      envelope.from = { kind: 'daemon', machineId };
      const text = JSON.stringify(envelope);
      for (const console of user.consoles) console.send(text);
    });
    socket.on('close', () => {
      if (user.daemons.get(machineId) === socket) user.daemons.delete(machineId);
    });
    return;
  }

  if (query.pathname === '/ui') {
    user.consoles.add(socket);
    socket.on('message', (data, binary) => {
      const envelope = textEnvelope(data, binary);
      if (envelope?.to?.kind !== 'daemon') return;
      user.daemons.get(envelope.to.machineId)?.send(JSON.stringify(envelope));
    });
    socket.on('close', () => user.consoles.delete(socket));
    return;
  }
  socket.close(1008, 'no such path');
});

server.on('listening', () => process.stdout.write(`listening ${server.address().port}\n`));
process.on('SIGTERM', () => process.exit(0));
