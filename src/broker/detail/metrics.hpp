#pragma once

// The broker's counters, written at /metrics in the Prometheus text format.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nolva::broker::detail {

/// A node of a cluster's traffic with the bus (absent on a single node).
struct ClusterMetrics {
  std::uint64_t bus_messages_in = 0;
  std::uint64_t bus_messages_out = 0;
  std::uint64_t bus_messages_invalid = 0;
  std::uint64_t bus_gaps = 0;  // numbers skipped in another node's messages: messages lost
  std::uint64_t bus_reconnects = 0;
  std::uint64_t presence_machines = 0;  // machines online in the cluster, as this node knows them
};

struct Metrics {
  std::uint64_t daemon_connections = 0;     // open now
  std::uint64_t interface_connections = 0;  // open now
  std::uint64_t envelopes_to_interfaces = 0;
  std::uint64_t bytes_to_interfaces = 0;
  std::uint64_t envelopes_to_daemons = 0;
  std::uint64_t bytes_to_daemons = 0;
  std::uint64_t slow_interfaces_dropped = 0;
  std::uint64_t accept_failures = 0;  // accept() out of descriptors or memory
  std::uint64_t open_files_limit = 0;  // RLIMIT_NOFILE once raised; 0: unlimited
  std::uint64_t max_connections = 0;
  std::uint64_t max_connections_per_user = 0;
  std::uint64_t max_handshakes_per_address = 0;
  std::map<std::string, std::uint64_t, std::less<>> refusals;  // by reason
  std::optional<ClusterMetrics> cluster;

  void refuse(std::string_view reason);
  std::string render() const;
};

}  // namespace nolva::broker::detail
