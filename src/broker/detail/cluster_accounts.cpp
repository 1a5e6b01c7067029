#include "broker/detail/cluster_accounts.hpp"

#include <algorithm>
#include <vector>

#include "platform/log_line.hpp"

namespace nolva::broker::detail {

using platform::LogLine;

bus::BucketOptions accounts_bucket_options() {
  return bus::BucketOptions{std::string(kAccountsBucket), std::chrono::milliseconds(0), 3, false, 1};
}

bus::BucketOptions presence_bucket_options() {
  return bus::BucketOptions{std::string(kPresenceBucket), std::chrono::milliseconds(0), 3, true, 1};
}

bus::BucketOptions nodes_bucket_options() {
  return bus::BucketOptions{std::string(kNodesBucket), std::chrono::seconds(60), 3, true, 1};
}

bus::BucketOptions logins_bucket_options(std::chrono::seconds lifetime) {
  return bus::BucketOptions{std::string(kLoginsBucket), lifetime, 3, false, 1};
}

Result<std::unique_ptr<bus::Bucket>, bus::BusError> open_bucket(bus::Bus& bus, bus::BucketOptions options,
                                                                bool* single) {
  auto bucket = bus.bucket(options);
  // A busy cluster may be slow to place the replicas of a new bucket: asked again, it finds it.
  for (int again = 0; again < 2 && !bucket && bucket.error().detail.find("Timeout") != std::string::npos; ++again)
    bucket = bus.bucket(options);
  if (!bucket && options.replicas > 1 && bucket.error().detail.find("non-clustered") != std::string::npos) {
    options.replicas = 1;
    bucket = bus.bucket(options);
    if (single) *single = true;
  }
  return bucket;
}

std::string machine_account_key(std::string_view machine_id) { return "m." + bus::key_token(machine_id); }

std::string token_account_key(std::string_view token_id) { return "t." + bus::key_token(token_id); }

namespace {

template <class R, class Map>
bool apply_to(Map& map, const bus::Entry& entry, std::optional<R> (*decode)(std::string_view)) {
  auto held = map.find(entry.key);
  if (entry.deleted) {
    if (held == map.end()) return false;
    map.erase(held);
    return true;
  }
  auto record = decode(entry.value);
  if (!record) {
    LogLine("[broker] ignored account entry").kv("key", entry.key).kv("reason", "invalid").emit();
    return false;
  }
  if (held != map.end()) {
    if (held->second.record == *record) return false;
    held->second.record = std::move(*record);
    return true;
  }
  map.emplace(entry.key, typename Map::mapped_type{entry.revision, std::move(*record)});
  return true;
}

template <class R, class Map>
std::vector<R> in_order(const Map& map) {
  std::vector<const typename Map::mapped_type*> held;
  held.reserve(map.size());
  for (const auto& [key, h] : map) held.push_back(&h);
  std::sort(held.begin(), held.end(), [](auto* a, auto* b) { return a->revision < b->revision; });
  std::vector<R> records;
  records.reserve(held.size());
  for (const auto* h : held) records.push_back(h->record);
  return records;
}

}  // namespace

bool AccountsMirror::apply(const bus::Entry& entry) {
  if (entry.key.starts_with("m.")) return apply_to<MachineRecord>(machines_, entry, &decode_machine_record);
  if (entry.key.starts_with("t.")) return apply_to<UiTokenRecord>(tokens_, entry, &decode_ui_token_record);
  return false;
}

Accounts AccountsMirror::accounts() const {
  return Accounts(in_order<MachineRecord>(machines_), in_order<UiTokenRecord>(tokens_));
}

}  // namespace nolva::broker::detail
