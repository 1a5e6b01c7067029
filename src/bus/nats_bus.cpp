// The bus over NATS, through the C client. The client calls back on threads of its own; every
// callback here is handed to the broker's loop through Core::post, which refuses once the Bus
// is gone, so no callback reaches a dropped loop or a freed subscriber.
//
// Lifetimes of what the client's threads may still touch:
// - Core (the connection's callbacks): the Bus waits for the closed callback, the client's
//   last connection callback, before letting it go.
// - SubCore (a subscription's messages): freed by the client's own completion callback, which
//   runs once the subscription is closed and its handler has returned.
// - Bucket writes and watches run on threads of ours, joined before what they use is freed.

#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "bus/bus.hpp"
#include "bus/detail/subjects.hpp"

namespace nolva::bus {

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

Flag make_flag() { return std::make_shared<std::atomic<bool>>(true); }

// The client's own words for a failed call: the thread's last error (the server's text, for
// JetStream) when it has one, without the client's "(file.c:line): " in front.
std::string status_text(natsStatus status) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (text == nullptr || *text == '\0' || last != status) return natsStatus_GetText(status);
  std::string_view said = text;
  if (auto end = said.find("): "); said.front() == '(' && end != std::string_view::npos) said.remove_prefix(end + 3);
  return std::string(said);
}

BusError request_error(natsStatus status) { return BusError{BusError::Kind::Request, status_text(status)}; }

// A server URL as an error may show it: without user, password or token. Up to the last '@',
// since a password may hold '@' or '/' unescaped and a server URL has no path.
std::string shown_server(const std::string& url) {
  auto scheme = url.find("://");
  auto host = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = url.rfind('@');
  if (at == std::string::npos || at < host) return url;
  return url.substr(0, host) + url.substr(at + 1);
}

struct Core : std::enable_shared_from_this<Core> {
  boost::asio::io_context* loop = nullptr;
  BusEvents events;
  std::size_t max_pending_bytes = 0;

  std::mutex mutex;  // `open` and every post, so none reaches the loop after the Bus is gone
  std::condition_variable closed_changed;
  std::atomic<bool> open{true};
  bool closed = false;  // the client's closed callback has run
  std::atomic<std::size_t> pending_bytes{0};
  std::atomic<bool> dropping{false};
  std::set<natsSubscription*> subscriptions;  // made by subscribe(), under `mutex`

  template <class F>
  void post(F f) {
    std::lock_guard lock(mutex);
    if (!open.load()) return;
    boost::asio::post(*loop, [core = shared_from_this(), f = std::move(f)]() mutable {
      if (core->open.load()) f();
    });
  }

  void lost(BusError error) {
    if (!events.lost) return;
    post([this, error = std::move(error)] { events.lost(error); });
  }
};

// Connection callbacks, on the client's threads.
void on_disconnected(natsConnection*, void* closure) {
  auto* core = static_cast<Core*>(closure);
  if (core->events.disconnected) core->post([core] { core->events.disconnected(); });
}

void on_reconnected(natsConnection*, void* closure) {
  auto* core = static_cast<Core*>(closure);
  if (core->events.reconnected) core->post([core] { core->events.reconnected(); });
}

void on_async_error(natsConnection*, natsSubscription* sub, natsStatus status, void* closure) {
  auto* core = static_cast<Core*>(closure);
  // The client's own subscriptions behind a bucket watch (an ordered consumer) report missed
  // heartbeats and their recreation here; the watch resumes where it stopped, nothing lost.
  if (sub != nullptr) {
    std::lock_guard lock(core->mutex);
    if (!core->subscriptions.contains(sub)) return;
  }
  core->lost(status == NATS_SLOW_CONSUMER ? BusError{BusError::Kind::Request, "slow consumer, messages dropped"}
                                          : request_error(status));
}

void on_closed(natsConnection*, void* closure) {
  auto* core = static_cast<Core*>(closure);
  // Closed by the Bus itself, or for good by the client (it reconnects for ever, so only a
  // refusal such as an authorization error ends it).
  core->lost(BusError{BusError::Kind::Closed, ""});
  std::lock_guard lock(core->mutex);
  core->closed = true;
  core->closed_changed.notify_all();
}

struct SubCore {
  std::shared_ptr<Core> core;
  std::function<void(std::string_view, std::string_view)> on_message;
  std::atomic<bool> alive{true};
};

void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  const auto& sub = *static_cast<std::shared_ptr<SubCore>*>(closure);
  Core& core = *sub->core;
  std::string subject = natsMsg_GetSubject(msg);
  std::string data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  // Messages wait on the loop, not in the client, so the client's own slow-consumer limit
  // never sees them: this is that limit, in bytes, for the loop's queue. A message larger
  // than the limit still passes an empty queue.
  std::size_t size = subject.size() + data.size();
  std::size_t pending = core.pending_bytes.load();
  if (pending > 0 && pending + size > core.max_pending_bytes) {
    if (!core.dropping.exchange(true))
      core.lost(BusError{BusError::Kind::Request, "slow consumer, messages dropped"});
    return;
  }
  core.dropping.store(false);
  core.pending_bytes += size;
  core.post([sub, subject = std::move(subject), data = std::move(data), size] {
    sub->core->pending_bytes -= size;
    if (sub->alive.load()) sub->on_message(subject, data);
  });
}

void on_subscription_complete(void* closure) { delete static_cast<std::shared_ptr<SubCore>*>(closure); }

class NatsSubscription final : public Subscription {
 public:
  NatsSubscription(natsSubscription* sub, std::shared_ptr<SubCore> core) : sub_(sub), core_(std::move(core)) {
    std::lock_guard lock(core_->core->mutex);
    core_->core->subscriptions.insert(sub_);
  }
  ~NatsSubscription() override {
    core_->alive.store(false);
    {
      std::lock_guard lock(core_->core->mutex);
      core_->core->subscriptions.erase(sub_);
    }
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
  }

 private:
  natsSubscription* sub_;
  std::shared_ptr<SubCore> core_;
};

class NoSubscription final : public Subscription {};

// A bucket handle the writer and the watches share.
struct Kv {
  kvStore* store = nullptr;
  std::string name;
  std::chrono::milliseconds max_age{0};
  ~Kv() { kvStore_Destroy(store); }
};

BusError invalid_key(const std::string& key) { return BusError{BusError::Kind::Request, "invalid key `" + key + "`"}; }

// One thread per watch: the client's watcher blocks. It also reports expiries, which the
// server (before 2.11) removes without a word: a live key whose age is reached without a
// newer write is reported deleted.
class NatsWatch final : public Subscription {
 public:
  NatsWatch(std::shared_ptr<Core> core, std::shared_ptr<Kv> kv, kvWatcher* watcher,
            std::function<void(const Entry&)> on_change, std::function<void()> ready)
      : core_(std::move(core)), kv_(std::move(kv)), watcher_(watcher),
        on_change_(std::make_shared<std::function<void(const Entry&)>>(std::move(on_change))),
        ready_(std::move(ready)) {
    thread_ = std::thread([this] { run(); });
  }
  ~NatsWatch() override {
    alive_->store(false);
    kvWatcher_Stop(watcher_);
    thread_.join();
    kvWatcher_Destroy(watcher_);
  }

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Live {
    std::uint64_t revision;
    SteadyTime due;
  };

  void tell(Entry entry) {
    core_->post([alive = alive_, on_change = on_change_, entry = std::move(entry)] {
      if (alive->load()) (*on_change)(entry);
    });
  }

  // When the server drops an entry written at `created_ns` (its clock): never before now and
  // never later than a full age from now, whatever the two clocks say.
  SteadyTime due_for(std::int64_t created_ns) const {
    auto now = std::chrono::steady_clock::now();
    auto age = std::chrono::system_clock::now().time_since_epoch() - std::chrono::nanoseconds(created_ns);
    auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kv_->max_age - age);
    left = std::clamp<std::chrono::steady_clock::duration>(left, {}, kv_->max_age);
    return now + left;
  }

  void expire_due() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = live_.begin(); it != live_.end();) {
      if (it->second.due > now) {
        ++it;
        continue;
      }
      tell(Entry{it->first, {}, it->second.revision, true});
      it = live_.erase(it);
    }
  }

  std::int64_t next_wait_ms() const {
    std::int64_t wait = 60'000;
    auto now = std::chrono::steady_clock::now();
    for (const auto& [key, live] : live_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(live.due - now).count() + 1;
      wait = std::clamp<std::int64_t>(left, 1, wait);
    }
    return wait;
  }

  void run() {
    bool initial = true;
    while (alive_->load()) {
      kvEntry* raw = nullptr;
      natsStatus status = kvWatcher_Next(&raw, watcher_, next_wait_ms());
      if (!alive_->load()) {
        kvEntry_Destroy(raw);
        return;
      }
      if (status == NATS_TIMEOUT) {
        expire_due();
        continue;
      }
      if (status != NATS_OK) {
        core_->lost(BusError{BusError::Kind::Request,
                             "watch of bucket `" + kv_->name + "` ended: " + natsStatus_GetText(status)});
        return;
      }
      if (raw == nullptr) {  // the current entries are all in
        if (initial && ready_) core_->post([alive = alive_, ready = ready_] {
          if (alive->load()) ready();
        });
        initial = false;
        continue;
      }
      Entry entry{kvEntry_Key(raw), std::string(static_cast<const char*>(kvEntry_Value(raw)),
                                                static_cast<std::size_t>(kvEntry_ValueLen(raw))),
                  kvEntry_Revision(raw), kvEntry_Operation(raw) != kvOp_Put};
      std::int64_t created = kvEntry_Created(raw);
      kvEntry_Destroy(raw);
      if (entry.deleted) {
        live_.erase(entry.key);
        if (initial) continue;  // a delete marker is no current entry
        entry.value.clear();
      } else if (kv_->max_age.count() > 0) {
        live_[entry.key] = Live{entry.revision, due_for(created)};
      }
      tell(std::move(entry));
      expire_due();
    }
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<Kv> kv_;
  kvWatcher* watcher_;
  std::shared_ptr<std::function<void(const Entry&)>> on_change_;
  std::function<void()> ready_;
  Flag alive_ = make_flag();
  std::map<std::string, Live> live_;  // buckets with an age only
  std::thread thread_;
};

// Writes go through one thread per bucket, in order, each waiting for the server's
// acknowledgement: a thread of ours, joined before the store is freed, instead of the
// client's asynchronous publish, whose acknowledgement callback may outlive its context.
class NatsBucket final : public Bucket {
 public:
  NatsBucket(std::shared_ptr<Core> core, std::shared_ptr<Kv> kv) : core_(std::move(core)), kv_(std::move(kv)) {
    writer_ = std::thread([this] { write_all(); });
  }
  ~NatsBucket() override {
    alive_->store(false);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
  }

  void put(std::string key, std::string value, Done done) override {
    queue(Write{std::move(key), std::move(value), false, std::move(done)});
  }
  void erase(std::string key, Done done) override { queue(Write{std::move(key), {}, true, std::move(done)}); }

  Result<std::optional<Entry>, BusError> get(const std::string& key) override {
    if (!detail::valid_key(key)) return invalid_key(key);
    kvEntry* raw = nullptr;
    natsStatus status = kvStore_Get(&raw, kv_->store, key.c_str());
    if (status == NATS_NOT_FOUND) return std::optional<Entry>();
    if (status != NATS_OK) return request_error(status);
    std::optional<Entry> entry;
    if (kvEntry_Operation(raw) == kvOp_Put) {
      entry = Entry{kvEntry_Key(raw),
                    std::string(static_cast<const char*>(kvEntry_Value(raw)), static_cast<std::size_t>(kvEntry_ValueLen(raw))),
                    kvEntry_Revision(raw), false};
    }
    kvEntry_Destroy(raw);
    return entry;
  }

  Result<std::vector<Entry>, BusError> entries() override {
    // One watcher reading to the end of the current entries: one round trip for them all.
    kvWatchOptions options;
    kvWatchOptions_Init(&options);
    options.IgnoreDeletes = true;
    kvWatcher* watcher = nullptr;
    if (natsStatus status = kvStore_WatchAll(&watcher, kv_->store, &options); status != NATS_OK)
      return request_error(status);
    std::map<std::string, Entry> live;
    natsStatus status = NATS_OK;
    for (;;) {
      kvEntry* raw = nullptr;
      status = kvWatcher_Next(&raw, watcher, 5000);
      if (status != NATS_OK || raw == nullptr) break;
      std::string key = kvEntry_Key(raw);
      if (kvEntry_Operation(raw) == kvOp_Put) {
        live[key] = Entry{key,
                          std::string(static_cast<const char*>(kvEntry_Value(raw)), static_cast<std::size_t>(kvEntry_ValueLen(raw))),
                          kvEntry_Revision(raw), false};
      } else {
        live.erase(key);
      }
      kvEntry_Destroy(raw);
    }
    kvWatcher_Destroy(watcher);
    if (status != NATS_OK) return request_error(status);
    std::vector<Entry> all;
    all.reserve(live.size());
    for (auto& [key, entry] : live) all.push_back(std::move(entry));
    return all;
  }

  std::unique_ptr<Subscription> watch(std::function<void(const Entry&)> on_change, std::function<void()> ready) override {
    kvWatcher* watcher = nullptr;
    if (natsStatus status = kvStore_WatchAll(&watcher, kv_->store, nullptr); status != NATS_OK) {
      core_->lost(BusError{BusError::Kind::Request, "watch of bucket `" + kv_->name + "`: " + status_text(status)});
      return std::make_unique<NoSubscription>();
    }
    return std::make_unique<NatsWatch>(core_, kv_, watcher, std::move(on_change), std::move(ready));
  }

 private:
  struct Write {
    std::string key;
    std::string value;
    bool erase = false;
    Done done;
  };

  void queue(Write write) {
    if (!detail::valid_key(write.key)) {
      finish(write.done, invalid_key(write.key));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      writes_.push_back(std::move(write));
    }
    wake_.notify_one();
  }

  void finish(const Done& done, std::optional<BusError> error) {
    if (done) {
      core_->post([alive = alive_, done, error = std::move(error)] {
        if (alive->load()) done(error);
      });
    } else if (error) {
      core_->lost(std::move(*error));  // nobody else would hear of it
    }
  }

  // Writes queued before the bucket is dropped are still made (a closed connection fails
  // them at once); their completions are not run.
  void write_all() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !writes_.empty(); });
      if (writes_.empty()) return;
      Write write = std::move(writes_.front());
      writes_.pop_front();
      lock.unlock();
      natsStatus status = write.erase
                              ? kvStore_Delete(kv_->store, write.key.c_str())
                              : kvStore_Put(nullptr, kv_->store, write.key.c_str(), write.value.data(),
                                            static_cast<int>(write.value.size()));
      finish(write.done, status == NATS_OK ? std::nullopt : std::optional<BusError>(request_error(status)));
      lock.lock();
    }
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<Kv> kv_;
  Flag alive_ = make_flag();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Write> writes_;
  bool stopping_ = false;
  std::thread writer_;
};

class NatsBus final : public Bus {
 public:
  NatsBus(std::shared_ptr<Core> core, natsConnection* connection, jsCtx* js)
      : core_(std::move(core)), connection_(connection), js_(js) {}

  ~NatsBus() override {
    {
      std::lock_guard lock(core_->mutex);
      core_->open.store(false);
    }
    natsConnection_Close(connection_);
    // The closed callback is the client's last word on this connection: Core lives until then.
    std::unique_lock lock(core_->mutex);
    bool closed = core_->closed_changed.wait_for(lock, std::chrono::seconds(5), [&] { return core_->closed; });
    lock.unlock();
    // Never seen: Core is left to the late callback (a deliberate leak) rather than freed
    // under it.
    if (!closed) (void)new std::shared_ptr<Core>(core_);
    jsCtx_Destroy(js_);
    natsConnection_Destroy(connection_);
  }

  void publish(std::string_view subject, std::string_view data) override {
    if (!detail::valid_subject(subject)) {
      core_->lost(BusError{BusError::Kind::Request, "invalid subject `" + std::string(subject) + "`"});
      return;
    }
    std::string name(subject);
    natsStatus status = natsConnection_Publish(connection_, name.c_str(), data.data(), static_cast<int>(data.size()));
    if (status != NATS_OK) core_->lost(request_error(status));
  }

  std::unique_ptr<Subscription> subscribe(std::string subject,
                                          std::function<void(std::string_view, std::string_view)> handler) override {
    if (!detail::valid_pattern(subject)) {
      core_->lost(BusError{BusError::Kind::Request, "invalid subject `" + subject + "`"});
      return std::make_unique<NoSubscription>();
    }
    auto sub_core = std::make_shared<SubCore>();
    sub_core->core = core_;
    sub_core->on_message = std::move(handler);
    auto* closure = new std::shared_ptr<SubCore>(sub_core);
    natsSubscription* sub = nullptr;
    natsStatus status = natsConnection_Subscribe(&sub, connection_, subject.c_str(), on_message, closure);
    if (status == NATS_OK) status = natsSubscription_SetOnCompleteCB(sub, on_subscription_complete, closure);
    if (status != NATS_OK) {
      core_->lost(request_error(status));
      if (sub != nullptr) {
        // Completion was not set: nothing will free the closure but this, once closed.
        natsSubscription_Unsubscribe(sub);
        natsSubscription_Destroy(sub);
        sub_core->alive.store(false);
      } else {
        delete closure;
      }
      return std::make_unique<NoSubscription>();
    }
    return std::make_unique<NatsSubscription>(sub, std::move(sub_core));
  }

  Result<std::unique_ptr<Bucket>, BusError> bucket(const BucketOptions& options) override {
    if (!detail::valid_bucket_name(options.name))
      return BusError{BusError::Kind::Bucket, "invalid bucket name `" + options.name + "`"};
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = options.name.c_str();
    config.History = static_cast<std::uint8_t>(std::clamp(options.history, 1, 64));
    config.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(options.max_age).count();  // the stream's MaxAge
    config.StorageType = options.memory ? js_MemoryStorage : js_FileStorage;
    config.Replicas = std::max(options.replicas, 1);
    auto kv = std::make_shared<Kv>();
    kv->name = options.name;
    kv->max_age = options.max_age;
    // A replicated bucket is made by the cluster's meta leader and its replicas' election: on
    // a busy cluster that may outlast one request, and asking again is harmless (the same
    // configuration binds).
    natsStatus status = NATS_TIMEOUT;
    for (int attempt = 0; attempt < 3 && status == NATS_TIMEOUT; ++attempt)
      status = js_CreateKeyValue(&kv->store, js_, &config);
    if (status != NATS_OK) return BusError{BusError::Kind::Bucket, "`" + options.name + "`: " + status_text(status)};
    return std::unique_ptr<Bucket>(std::make_unique<NatsBucket>(core_, std::move(kv)));
  }

  std::size_t max_payload() const override {
    return static_cast<std::size_t>(natsConnection_GetMaxPayload(connection_));
  }

  Result<void, BusError> flush(std::chrono::milliseconds timeout) override {
    natsStatus status = natsConnection_FlushTimeout(connection_, timeout.count());
    if (status != NATS_OK) return request_error(status);
    return {};
  }

 private:
  std::shared_ptr<Core> core_;
  natsConnection* connection_;
  jsCtx* js_;
};

// natsOptions, destroyed however connect_nats ends.
struct OptionsHandle {
  natsOptions* options = nullptr;
  ~OptionsHandle() { natsOptions_Destroy(options); }
};

}  // namespace

Result<std::unique_ptr<Bus>, BusError> connect_nats(boost::asio::io_context& loop, const NatsOptions& options,
                                                    BusEvents events) {
  std::string tried;
  for (const auto& server : options.servers) tried += (tried.empty() ? "" : ", ") + shown_server(server);
  if (options.servers.empty()) return BusError{BusError::Kind::Connect, "no server given"};

  auto core = std::make_shared<Core>();
  core->loop = &loop;
  core->events = std::move(events);
  core->max_pending_bytes = options.max_pending_bytes;

  OptionsHandle handle;
  auto fail = [&](natsStatus status, const std::string& step) {
    return BusError{BusError::Kind::Connect, step + ": " + status_text(status)};
  };
  if (natsStatus s = natsOptions_Create(&handle.options); s != NATS_OK) return fail(s, "options");
  natsOptions* o = handle.options;
  std::vector<const char*> urls;
  bool secure = false;
  for (const auto& server : options.servers) {
    urls.push_back(server.c_str());
    if (server.rfind("tls://", 0) == 0) secure = true;
  }
  natsStatus s = natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size()));
  if (s != NATS_OK) return fail(s, "servers " + tried);
  if (!options.name.empty()) natsOptions_SetName(o, options.name.c_str());
  natsOptions_SetNoRandomize(o, true);  // the first server that answers, in the order given
  natsOptions_SetTimeout(o, options.connect_timeout.count());
  natsOptions_SetMaxReconnect(o, -1);  // for ever
  natsOptions_SetReconnectWait(o, 250);
  // Each publish written at once: the client otherwise holds it for its flusher thread,
  // about 1 ms per hop, which a request crossing two nodes pays four times.
  natsOptions_SetSendAsap(o, true);
  natsOptions_SetPingInterval(o, 5000);
  natsOptions_SetMaxPingsOut(o, 2);
  // One pool of delivery threads, not a thread per subscription: a node subscribes per user.
  natsOptions_UseGlobalMessageDelivery(o, true);
  natsOptions_SetDisconnectedCB(o, on_disconnected, core.get());
  natsOptions_SetReconnectedCB(o, on_reconnected, core.get());
  natsOptions_SetErrorHandler(o, on_async_error, core.get());
  natsOptions_SetClosedCB(o, on_closed, core.get());
  if (secure) natsOptions_SetSecure(o, true);
  // The client's texts for an unreadable file are poor ("(null)"), or come at connect time as
  // if no server had answered: the files are checked first.
  for (const auto& [what, path] : {std::pair{"CA file ", &options.ca_file},
                                   std::pair{"credentials file ", &options.credentials_file}}) {
    if (!path->empty() && ::access(path->c_str(), R_OK) != 0)
      return BusError{BusError::Kind::Connect, what + *path + ": " + std::strerror(errno)};
  }
  if (!options.ca_file.empty()) {
    if (s = natsOptions_LoadCATrustedCertificates(o, options.ca_file.c_str()); s != NATS_OK)
      return fail(s, "CA file " + options.ca_file);
  }
  if (!options.credentials_file.empty()) {
    if (s = natsOptions_SetUserCredentialsFromFiles(o, options.credentials_file.c_str(), nullptr); s != NATS_OK)
      return fail(s, "credentials file " + options.credentials_file);
  }

  natsConnection* connection = nullptr;
  if (s = natsConnection_Connect(&connection, o); s != NATS_OK)
    return BusError{BusError::Kind::Connect, "no server answered (tried " + tried + "): " + status_text(s)};

  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = 5000;
  jsCtx* js = nullptr;
  if (s = natsConnection_JetStream(&js, connection, &js_options); s != NATS_OK) {
    BusError error = fail(s, "JetStream");
    std::unique_ptr<Bus> closing = std::make_unique<NatsBus>(core, connection, nullptr);
    return error;
  }
  return std::unique_ptr<Bus>(std::make_unique<NatsBus>(std::move(core), connection, js));
}

}  // namespace nolva::bus
