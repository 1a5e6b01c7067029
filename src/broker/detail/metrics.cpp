#include "broker/detail/metrics.hpp"

namespace nolva::broker::detail {

void Metrics::refuse(std::string_view reason) {
  auto it = refusals.find(reason);
  if (it == refusals.end()) it = refusals.emplace(std::string(reason), 0).first;
  ++it->second;
}

std::string Metrics::render() const {
  std::string out;
  auto line = [&](std::string_view name, std::string_view labels, std::uint64_t value) {
    out += name;
    out += labels;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
  };
  auto head = [&](std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
  };
  head("nolva_broker_connections", "gauge", "Open WebSocket connections by kind.");
  line("nolva_broker_connections", "{kind=\"daemon\"}", daemon_connections);
  line("nolva_broker_connections", "{kind=\"interface\"}", interface_connections);
  head("nolva_broker_envelopes_relayed_total", "counter", "Envelopes relayed, by direction.");
  line("nolva_broker_envelopes_relayed_total", "{direction=\"to_interfaces\"}", envelopes_to_interfaces);
  line("nolva_broker_envelopes_relayed_total", "{direction=\"to_daemons\"}", envelopes_to_daemons);
  head("nolva_broker_bytes_relayed_total", "counter", "Bytes of envelopes relayed, by direction.");
  line("nolva_broker_bytes_relayed_total", "{direction=\"to_interfaces\"}", bytes_to_interfaces);
  line("nolva_broker_bytes_relayed_total", "{direction=\"to_daemons\"}", bytes_to_daemons);
  head("nolva_broker_refusals_total", "counter", "Requests and envelopes refused, by reason.");
  for (const auto& [reason, count] : refusals)
    line("nolva_broker_refusals_total", "{reason=\"" + reason + "\"}", count);
  head("nolva_broker_slow_interfaces_dropped_total", "counter",
       "Interface connections closed because their send queue was full.");
  line("nolva_broker_slow_interfaces_dropped_total", "", slow_interfaces_dropped);
  head("nolva_broker_accept_failures_total", "counter",
       "Connections accept() could not take: out of file descriptors or memory.");
  line("nolva_broker_accept_failures_total", "", accept_failures);
  head("nolva_broker_open_files_limit", "gauge", "The process's file descriptor limit (0: unlimited).");
  line("nolva_broker_open_files_limit", "", open_files_limit);
  head("nolva_broker_connection_limit", "gauge",
       "The caps beyond which handshakes are refused with 503, by scope.");
  line("nolva_broker_connection_limit", "{scope=\"total\"}", max_connections);
  line("nolva_broker_connection_limit", "{scope=\"per_user\"}", max_connections_per_user);
  line("nolva_broker_connection_limit", "{scope=\"handshakes_per_address\"}", max_handshakes_per_address);
  if (!cluster) return out;
  head("nolva_broker_bus_messages_total", "counter", "Messages this node took from and gave to the bus, by direction.");
  line("nolva_broker_bus_messages_total", "{direction=\"in\"}", cluster->bus_messages_in);
  line("nolva_broker_bus_messages_total", "{direction=\"out\"}", cluster->bus_messages_out);
  head("nolva_broker_bus_messages_invalid_total", "counter", "Messages from the bus that could not be read.");
  line("nolva_broker_bus_messages_invalid_total", "", cluster->bus_messages_invalid);
  head("nolva_broker_bus_gaps_total", "counter",
       "Times messages from another node were found missing (their connections here were closed).");
  line("nolva_broker_bus_gaps_total", "", cluster->bus_gaps);
  head("nolva_broker_bus_reconnects_total", "counter", "Times the connection to the bus came back after a loss.");
  line("nolva_broker_bus_reconnects_total", "", cluster->bus_reconnects);
  head("nolva_broker_presence_machines", "gauge", "Machines online in the cluster, as this node knows them.");
  line("nolva_broker_presence_machines", "", cluster->presence_machines);
  return out;
}

}  // namespace nolva::broker::detail
