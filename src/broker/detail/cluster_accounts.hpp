#pragma once

// A cluster's accounts: one record per key in a replicated key-value bucket (digests only,
// as accounts.json holds them), read by every node and written by the commands given
// --cluster. A node keeps a mirror of the bucket and rebuilds its Accounts from it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/detail/accounts.hpp"
#include "broker/detail/cluster_records.hpp"
#include "bus/bus.hpp"
#include "platform/result.hpp"

namespace nolva::broker::detail {

inline constexpr std::string_view kAccountsBucket = "nolva_accounts";
/// File storage (accounts outlive the NATS servers' restarts), replicated.
bus::BucketOptions accounts_bucket_options();
/// The presence bucket (cluster_router.hpp): memory storage, replicated.
bus::BucketOptions presence_bucket_options();
/// The nodes' liveness: memory storage, replicated, a key gone a while after its last write.
bus::BucketOptions nodes_bucket_options();
/// Login sessions, `s.<cookie SHA-256>`: file storage, replicated, each gone after `lifetime`.
inline constexpr std::string_view kLoginsBucket = "nolva_logins";
bus::BucketOptions logins_bucket_options(std::chrono::seconds lifetime);
inline std::string login_key(std::string_view cookie_sha256) { return "s." + std::string(cookie_sha256); }

/// Creates or binds the bucket, with one replica when the bus is a single NATS server (which
/// refuses replicas rather than taking fewer); `single` is set then. Blocking.
Result<std::unique_ptr<bus::Bucket>, bus::BusError> open_bucket(bus::Bus& bus, bus::BucketOptions options,
                                                                bool* single = nullptr);

std::string machine_account_key(std::string_view machine_id);
std::string token_account_key(std::string_view token_id);

/// The records a bucket holds, from its entries as a watch delivers them.
class AccountsMirror {
 public:
  /// Whether the entry changed the records. An entry that cannot be read changes nothing and
  /// is logged.
  bool apply(const bus::Entry& entry);
  /// In the order the records were first written.
  Accounts accounts() const;
  bool empty() const { return machines_.empty() && tokens_.empty(); }

 private:
  template <class R>
  struct Held {
    std::uint64_t revision = 0;  // of its first write
    R record;
  };
  std::map<std::string, Held<MachineRecord>, std::less<>> machines_;  // by key
  std::map<std::string, Held<UiTokenRecord>, std::less<>> tokens_;
};

}  // namespace nolva::broker::detail
