#include "bus/memory_bus.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "bus/detail/subjects.hpp"

namespace nolva::bus {

namespace detail {

using TimePoint = std::chrono::steady_clock::time_point;
using Flag = std::shared_ptr<std::atomic<bool>>;

namespace {

Flag make_flag() { return std::make_shared<std::atomic<bool>>(true); }

}  // namespace

struct Node {
  boost::asio::io_context* loop;
  std::string name;
  BusEvents events;
  Flag alive = make_flag();  // false once its Bus is gone
  bool connected = true;
  std::size_t drop = 0;
  std::map<std::string, std::size_t, std::less<>> lose;  // by subject: messages to vanish
  std::uint64_t published = 0;
  std::vector<std::pair<std::string, std::string>> held;  // published while cut off
};

struct Sub {
  std::shared_ptr<Node> node;
  std::string pattern;
  std::function<void(std::string_view, std::string_view)> on_message;
  Flag alive = make_flag();
};

struct Stored {
  Entry entry;  // `deleted` for a delete marker
  TimePoint written;
};

struct Watch {
  std::shared_ptr<Node> node;
  std::function<void(const Entry&)> on_change;
  std::function<void()> ready;
  Flag alive = make_flag();
  // The live keys this watch has been told of, with their revisions: what a catch-up after
  // a disconnection compares the bucket with.
  std::map<std::string, std::uint64_t> known;
  bool ready_sent = false;
};

struct BucketData {
  BucketOptions options;
  std::uint64_t revision = 0;
  std::map<std::string, Stored> entries;
  std::vector<std::shared_ptr<Watch>> watches;
};

// Everything below runs with `mutex` held, except where a function takes the lock itself.
struct MemoryState {
  mutable std::mutex mutex;
  std::condition_variable wake;  // the expiry thread's
  MemoryBusServer::Clock clock;
  std::size_t max_payload = 0;
  TimePoint manual_base = std::chrono::steady_clock::now();
  std::chrono::milliseconds offset{0};  // advance() adds to it, whatever the clock
  bool stopping = false;
  std::vector<std::shared_ptr<Node>> nodes;
  std::vector<std::shared_ptr<Sub>> subs;
  std::map<std::string, BucketData> buckets;

  TimePoint now() const {
    return (clock == MemoryBusServer::Clock::Real ? std::chrono::steady_clock::now() : manual_base) + offset;
  }

  // Runs `f` on the node's loop unless the node's Bus, or the owner of `owner`, is gone by
  // then. `f` holds what it calls, so a callback may drop its own subscription or bus.
  template <class F>
  static void post(const std::shared_ptr<Node>& node, const Flag& owner, F f) {
    // A Bus is dropped before its loop: nothing is posted to the loop of a dropped one.
    if (!node->alive->load()) return;
    boost::asio::post(*node->loop, [node_alive = node->alive, owner, f = std::move(f)]() mutable {
      if (!node_alive->load() || (owner && !owner->load())) return;
      f();
    });
  }

  static void post_lost(const std::shared_ptr<Node>& node, BusError error) {
    if (!node->events.lost) return;
    post(node, nullptr, [node, error = std::move(error)] { node->events.lost(error); });
  }

  void route(const std::string& subject, const std::string& data) {
    for (const auto& sub : subs) {
      Node& node = *sub->node;
      if (!sub->alive->load() || !node.alive->load() || !node.connected) continue;
      if (!subject_matches(sub->pattern, subject)) continue;
      if (auto lost = node.lose.find(subject); lost != node.lose.end()) {
        if (--lost->second == 0) node.lose.erase(lost);
        continue;
      }
      if (node.drop > 0) {
        --node.drop;
        post_lost(sub->node, BusError{BusError::Kind::Request, "slow consumer, messages dropped"});
        continue;
      }
      post(sub->node, sub->alive, [sub, subject, data] { sub->on_message(subject, data); });
    }
  }

  static void tell(const std::shared_ptr<Watch>& watch, Entry entry) {
    if (entry.deleted) {
      watch->known.erase(entry.key);
    } else {
      watch->known[entry.key] = entry.revision;
    }
    post(watch->node, watch->alive, [watch, entry = std::move(entry)] { watch->on_change(entry); });
  }

  static void tell_ready(const std::shared_ptr<Watch>& watch) {
    watch->ready_sent = true;
    if (!watch->ready) return;
    post(watch->node, watch->alive, [watch] { watch->ready(); });
  }

  // Brings a watch up to date with the bucket: what it missed while its node was cut off, or
  // everything when it never started. Changes in revision order, as a resumed watch sees them.
  static void catch_up(BucketData& bucket, const std::shared_ptr<Watch>& watch) {
    std::vector<Entry> changes;
    for (const auto& [key, stored] : bucket.entries) {
      if (stored.entry.deleted) continue;
      auto known = watch->known.find(key);
      if (known == watch->known.end() || known->second != stored.entry.revision) changes.push_back(stored.entry);
    }
    for (const auto& [key, revision] : watch->known) {
      auto stored = bucket.entries.find(key);
      if (stored == bucket.entries.end()) {
        changes.push_back(Entry{key, {}, revision, true});  // expired meanwhile
      } else if (stored->second.entry.deleted) {
        changes.push_back(stored->second.entry);
      }
    }
    std::sort(changes.begin(), changes.end(),
              [](const Entry& a, const Entry& b) { return a.revision < b.revision; });
    for (auto& change : changes) tell(watch, std::move(change));
    if (!watch->ready_sent) tell_ready(watch);
  }

  void write(BucketData& bucket, std::string key, std::string value, bool deleted) {
    expire(now());
    Entry entry{std::move(key), std::move(value), ++bucket.revision, deleted};
    for (const auto& watch : bucket.watches) {
      if (watch->alive->load() && watch->node->connected && watch->ready_sent) tell(watch, entry);
    }
    std::string at = entry.key;
    bucket.entries[at] = Stored{std::move(entry), now()};
    if (bucket.options.max_age.count() > 0) wake.notify_all();
  }

  // Removes every entry (delete markers too) whose age is reached; watches that knew a live
  // one are told it is deleted.
  void expire(TimePoint at) {
    for (auto& [name, bucket] : buckets) {
      if (bucket.options.max_age.count() <= 0) continue;
      for (auto it = bucket.entries.begin(); it != bucket.entries.end();) {
        if (it->second.written + bucket.options.max_age > at) {
          ++it;
          continue;
        }
        const Entry& gone = it->second.entry;
        for (const auto& watch : bucket.watches) {
          if (!watch->alive->load() || !watch->node->connected || !watch->known.contains(gone.key)) continue;
          tell(watch, Entry{gone.key, {}, gone.revision, true});
        }
        it = bucket.entries.erase(it);
      }
    }
  }

  std::optional<TimePoint> next_expiry() const {
    std::optional<TimePoint> next;
    for (const auto& [name, bucket] : buckets) {
      if (bucket.options.max_age.count() <= 0) continue;
      for (const auto& [key, stored] : bucket.entries) {
        auto due = stored.written + bucket.options.max_age;
        if (!next || due < *next) next = due;
      }
    }
    return next;
  }

  // Clock::Real: expires entries as their age is reached, until `stopping`.
  void run_expiry() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      expire(now());
      if (auto next = next_expiry()) {
        wake.wait_until(lock, *next - offset);
      } else {
        wake.wait(lock);
      }
    }
  }

  template <class F>
  void each_node(const std::string& name, F f) {
    for (const auto& node : nodes) {
      if (node->name == name) f(node);
    }
  }
};

namespace {

BusError not_connected() { return BusError{BusError::Kind::Request, "not connected"}; }

class MemorySubscription final : public Subscription {
 public:
  MemorySubscription(std::shared_ptr<MemoryState> state, std::shared_ptr<Sub> sub)
      : state_(std::move(state)), sub_(std::move(sub)) {}
  ~MemorySubscription() override {
    if (!sub_) return;
    std::lock_guard lock(state_->mutex);
    sub_->alive->store(false);
    std::erase(state_->subs, sub_);
  }

 private:
  std::shared_ptr<MemoryState> state_;
  std::shared_ptr<Sub> sub_;  // none when the pattern was refused
};

class MemoryWatch final : public Subscription {
 public:
  MemoryWatch(std::shared_ptr<MemoryState> state, std::string bucket, std::shared_ptr<Watch> watch)
      : state_(std::move(state)), bucket_(std::move(bucket)), watch_(std::move(watch)) {}
  ~MemoryWatch() override {
    std::lock_guard lock(state_->mutex);
    watch_->alive->store(false);
    std::erase(state_->buckets.at(bucket_).watches, watch_);
  }

 private:
  std::shared_ptr<MemoryState> state_;
  std::string bucket_;
  std::shared_ptr<Watch> watch_;
};

class MemoryBucket final : public Bucket {
 public:
  MemoryBucket(std::shared_ptr<MemoryState> state, std::shared_ptr<Node> node, std::string name)
      : state_(std::move(state)), node_(std::move(node)), name_(std::move(name)) {}
  ~MemoryBucket() override { alive_->store(false); }

  void put(std::string key, std::string value, Done done) override { write(std::move(key), std::move(value), false, std::move(done)); }
  void erase(std::string key, Done done) override { write(std::move(key), {}, true, std::move(done)); }

  Result<std::optional<Entry>, BusError> get(const std::string& key) override {
    std::lock_guard lock(state_->mutex);
    if (!node_->connected) return not_connected();
    if (!valid_key(key)) return invalid_key(key);
    state_->expire(state_->now());
    auto& entries = state_->buckets.at(name_).entries;
    auto it = entries.find(key);
    if (it == entries.end() || it->second.entry.deleted) return std::optional<Entry>();
    return std::optional<Entry>(it->second.entry);
  }

  Result<std::vector<Entry>, BusError> entries() override {
    std::lock_guard lock(state_->mutex);
    if (!node_->connected) return not_connected();
    state_->expire(state_->now());
    std::vector<Entry> live;
    for (const auto& [key, stored] : state_->buckets.at(name_).entries) {
      if (!stored.entry.deleted) live.push_back(stored.entry);
    }
    return live;
  }

  std::unique_ptr<Subscription> watch(std::function<void(const Entry&)> on_change, std::function<void()> ready) override {
    auto watch = std::make_shared<Watch>();
    watch->node = node_;
    watch->on_change = std::move(on_change);
    watch->ready = std::move(ready);
    std::lock_guard lock(state_->mutex);
    auto& bucket = state_->buckets.at(name_);
    bucket.watches.push_back(watch);
    // A watch made while cut off starts once the node is back.
    if (node_->connected) {
      state_->expire(state_->now());
      MemoryState::catch_up(bucket, watch);
    }
    return std::make_unique<MemoryWatch>(state_, name_, std::move(watch));
  }

 private:
  static BusError invalid_key(const std::string& key) {
    return BusError{BusError::Kind::Request, "invalid key `" + key + "`"};
  }

  void write(std::string key, std::string value, bool deleted, Done done) {
    std::optional<BusError> error;
    {
      std::lock_guard lock(state_->mutex);
      if (!node_->connected) {
        error = not_connected();
      } else if (!valid_key(key)) {
        error = invalid_key(key);
      } else {
        state_->write(state_->buckets.at(name_), std::move(key), std::move(value), deleted);
      }
    }
    if (done) MemoryState::post(node_, alive_, [done = std::move(done), error = std::move(error)] { done(error); });
  }

  std::shared_ptr<MemoryState> state_;
  std::shared_ptr<Node> node_;
  std::string name_;
  Flag alive_ = make_flag();
};

class MemoryBus final : public Bus {
 public:
  MemoryBus(std::shared_ptr<MemoryState> state, std::shared_ptr<Node> node)
      : state_(std::move(state)), node_(std::move(node)) {}
  ~MemoryBus() override {
    std::lock_guard lock(state_->mutex);
    node_->alive->store(false);
    std::erase(state_->nodes, node_);
    std::erase_if(state_->subs, [&](const auto& sub) { return sub->node == node_; });
    for (auto& [name, bucket] : state_->buckets) {
      std::erase_if(bucket.watches, [&](const auto& watch) { return watch->node == node_; });
    }
  }

  void publish(std::string_view subject, std::string_view data) override {
    std::lock_guard lock(state_->mutex);
    if (!valid_subject(subject)) {
      MemoryState::post_lost(node_, BusError{BusError::Kind::Request, "invalid subject `" + std::string(subject) + "`"});
      return;
    }
    if (data.size() > state_->max_payload) {
      MemoryState::post_lost(node_, BusError{BusError::Kind::Request,
                                             "Payload " + std::to_string(data.size()) + " greater than maximum allowed: " +
                                                 std::to_string(state_->max_payload)});
      return;
    }
    ++node_->published;
    if (!node_->connected) {
      node_->held.emplace_back(subject, data);
      return;
    }
    state_->route(std::string(subject), std::string(data));
  }

  std::unique_ptr<Subscription> subscribe(std::string subject,
                                          std::function<void(std::string_view, std::string_view)> on_message) override {
    std::lock_guard lock(state_->mutex);
    if (!valid_pattern(subject)) {
      MemoryState::post_lost(node_, BusError{BusError::Kind::Request, "invalid subject `" + subject + "`"});
      return std::make_unique<MemorySubscription>(state_, nullptr);
    }
    auto sub = std::make_shared<Sub>();
    sub->node = node_;
    sub->pattern = std::move(subject);
    sub->on_message = std::move(on_message);
    state_->subs.push_back(sub);
    return std::make_unique<MemorySubscription>(state_, std::move(sub));
  }

  Result<std::unique_ptr<Bucket>, BusError> bucket(const BucketOptions& options) override {
    std::lock_guard lock(state_->mutex);
    if (!valid_bucket_name(options.name))
      return BusError{BusError::Kind::Bucket, "invalid bucket name `" + options.name + "`"};
    if (!node_->connected) return BusError{BusError::Kind::Bucket, "not connected"};
    auto [it, created] = state_->buckets.try_emplace(options.name);
    if (created) {
      it->second.options = options;
    } else {
      const auto& existing = it->second.options;
      if (existing.max_age != options.max_age || existing.history != options.history ||
          existing.replicas != options.replicas || existing.memory != options.memory)
        return BusError{BusError::Kind::Bucket, "`" + options.name + "`: Existing configuration is different"};
    }
    return std::unique_ptr<Bucket>(std::make_unique<MemoryBucket>(state_, node_, options.name));
  }

  std::size_t max_payload() const override { return state_->max_payload; }

  Result<void, BusError> flush(std::chrono::milliseconds) override {
    std::lock_guard lock(state_->mutex);
    if (!node_->connected) return not_connected();
    return {};
  }

 private:
  std::shared_ptr<MemoryState> state_;
  std::shared_ptr<Node> node_;
};

}  // namespace

}  // namespace detail

MemoryBusServer::MemoryBusServer(Clock clock, std::size_t max_payload)
    : state_(std::make_shared<detail::MemoryState>()) {
  state_->clock = clock;
  state_->max_payload = max_payload;
  if (clock == Clock::Real) expiry_ = std::thread([state = state_] { state->run_expiry(); });
}

MemoryBusServer::~MemoryBusServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (expiry_.joinable()) expiry_.join();
}

std::unique_ptr<Bus> MemoryBusServer::connect(boost::asio::io_context& loop, std::string name, BusEvents events) {
  auto node = std::make_shared<detail::Node>();
  node->loop = &loop;
  node->name = std::move(name);
  node->events = std::move(events);
  std::lock_guard lock(state_->mutex);
  state_->nodes.push_back(node);
  return std::make_unique<detail::MemoryBus>(state_, std::move(node));
}

void MemoryBusServer::disconnect(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->each_node(name, [&](const std::shared_ptr<detail::Node>& node) {
    if (!node->connected) return;
    node->connected = false;
    if (node->events.disconnected)
      detail::MemoryState::post(node, nullptr, [node] { node->events.disconnected(); });
  });
}

void MemoryBusServer::reconnect(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->expire(state_->now());
  state_->each_node(name, [&](const std::shared_ptr<detail::Node>& node) {
    if (node->connected) return;
    node->connected = true;
    for (auto& [subject, data] : std::exchange(node->held, {})) state_->route(subject, data);
    for (auto& [bucket_name, bucket] : state_->buckets) {
      for (const auto& watch : bucket.watches) {
        if (watch->node == node && watch->alive->load()) detail::MemoryState::catch_up(bucket, watch);
      }
    }
    if (node->events.reconnected)
      detail::MemoryState::post(node, nullptr, [node] { node->events.reconnected(); });
  });
}

void MemoryBusServer::drop_messages(const std::string& name, std::size_t count) {
  std::lock_guard lock(state_->mutex);
  state_->each_node(name, [&](const std::shared_ptr<detail::Node>& node) { node->drop += count; });
}

void MemoryBusServer::lose_messages(const std::string& name, const std::string& subject, std::size_t count) {
  if (count == 0) return;
  std::lock_guard lock(state_->mutex);
  state_->each_node(name, [&](const std::shared_ptr<detail::Node>& node) { node->lose[subject] += count; });
}

void MemoryBusServer::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(state_->mutex);
  state_->offset += by;
  state_->expire(state_->now());
  state_->wake.notify_all();
}

std::uint64_t MemoryBusServer::published_by(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  std::uint64_t total = 0;
  for (const auto& node : state_->nodes) {
    if (node->name == name) total += node->published;
  }
  return total;
}

std::vector<std::string> MemoryBusServer::subscriptions_of(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> patterns;
  for (const auto& sub : state_->subs) {
    if (sub->node->name == name && sub->alive->load()) patterns.push_back(sub->pattern);
  }
  return patterns;
}

}  // namespace nolva::bus
