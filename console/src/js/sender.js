// The machine an envelope comes from, as the broker says: it adds
// `"from":{"kind":"daemon","machineId":...}` to everything it relays from a daemon, naming the
// connection's own machine whatever the content claims. The broker's own messages, and
// everything from an older broker, carry no `from`.

/// The sending machine's id, or null when the broker does not name one.
export function senderOf(envelope) {
  const from = envelope && envelope.from;
  return from && typeof from === 'object' && from.kind === 'daemon' && typeof from.machineId === 'string' && from.machineId
    ? from.machineId : null;
}
