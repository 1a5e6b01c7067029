#include "broker/detail/accounts.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstdint>
#include <optional>
#include <set>
#include <system_error>

#include <boost/json.hpp>

#include "broker/detail/secrets.hpp"
#include "config/config.hpp"
#include "platform/field_codec.hpp"
#include "platform/json_reader_text.hpp"
#include "platform/strict_json.hpp"
#include "platform/unique_fd.hpp"
#include "platform/whole_file.hpp"
#include "protocol/protocol.hpp"

namespace nolva::broker::detail {
namespace {

namespace codec = platform::field_codec;
namespace json = boost::json;

// The file: the records behind a version number, whose value readers do not check.
struct AccountsFile {
  std::uint32_t version = 1;
  std::vector<MachineRecord> machines;
  std::vector<UiTokenRecord> ui_tokens;
};

// A list of records, each field required and a string; errors name the record and the field.
// A list that is not an array is refused rather than read as empty, so the next change
// cannot write the records it failed to read away.
template <class R>
struct RecordList {
  static bool read(const json::value& j, std::vector<R>& out, codec::Reading& reading) {
    const json::array* items = j.if_array();
    if (!items) return reading.invalid_type(j, "a sequence");
    std::string_view what = codec::Record<R>::name;
    out.clear();
    out.reserve(items->size());
    for (const json::value& item : *items) {
      const json::object* object = item.if_object();
      if (!object) return reading.fail(std::string(what) + " is not an object");
      if (!codec::read_fields(*object, out.emplace_back(), reading)) {
        std::string_view key = reading.failed_key;
        return reading.fail(object->contains(key)
                                ? "field `" + std::string(key) + "` of " + std::string(what) + " is not a string"
                                : platform::missing_field(key) + " in " + std::string(what));
      }
    }
    return true;
  }
  static void write(std::string& out, const std::vector<R>& v) {
    codec::Codec<std::vector<R>>::write(out, v);
  }
};

}  // namespace
}  // namespace nolva::broker::detail

namespace nolva::platform::field_codec {

using broker::detail::MachineRecord;
using broker::detail::UiTokenRecord;

template <>
struct Record<MachineRecord> {
  static constexpr std::string_view name = "a machine";
  static constexpr auto fields = std::make_tuple(
      required("machineId", &MachineRecord::machine_id), required("userId", &MachineRecord::user_id),
      required("name", &MachineRecord::name),
      required("credentialSha256", &MachineRecord::credential_sha256),
      required("createdAt", &MachineRecord::created_at));
};

template <>
struct Record<UiTokenRecord> {
  static constexpr std::string_view name = "a UI token";
  static constexpr auto fields = std::make_tuple(
      required("tokenId", &UiTokenRecord::token_id), required("userId", &UiTokenRecord::user_id),
      required("tokenSha256", &UiTokenRecord::token_sha256),
      required("createdAt", &UiTokenRecord::created_at));
};

template <>
struct Record<broker::detail::AccountsFile> {
  using File = broker::detail::AccountsFile;
  static constexpr auto fields = std::make_tuple(
      empty_if_missing("version", &File::version),
      empty_if_missing<broker::detail::RecordList<MachineRecord>>("machines", &File::machines),
      empty_if_missing<broker::detail::RecordList<UiTokenRecord>>("uiTokens", &File::ui_tokens));
};

}  // namespace nolva::platform::field_codec

namespace nolva::broker::detail {
namespace {

namespace fs = std::filesystem;

// Top-level fields each on a line; a record per line, spaced as a person would type it.
constexpr codec::FileLayout kLayout{true, false, ": ", ", "};

StateError state_error(const fs::path& path, std::string_view what) {
  return StateError{"failed to access " + path.string() + ": " + std::string(what)};
}

}  // namespace

Accounts::Accounts(std::vector<MachineRecord> machines, std::vector<UiTokenRecord> ui_tokens)
    : machines_(std::move(machines)), ui_tokens_(std::move(ui_tokens)) {
  index();
}

Accounts::Accounts(const Accounts& other) : machines_(other.machines_), ui_tokens_(other.ui_tokens_) {
  index();
}

Accounts::Accounts(Accounts&& other) noexcept { *this = std::move(other); }

Accounts& Accounts::operator=(const Accounts& other) {
  if (this != &other) *this = Accounts(other);
  return *this;
}

// The indexes are rebuilt rather than moved, so both objects stay consistent whatever a
// moved-from container holds.
Accounts& Accounts::operator=(Accounts&& other) noexcept {
  if (this == &other) return *this;
  machines_ = std::exchange(other.machines_, {});
  ui_tokens_ = std::exchange(other.ui_tokens_, {});
  index();
  other.index();
  return *this;
}

void Accounts::index() {
  machine_by_id_.clear();
  machines_by_user_.clear();
  token_by_id_.clear();
  token_by_digest_.clear();
  machine_by_id_.reserve(machines_.size());
  token_by_id_.reserve(ui_tokens_.size());
  token_by_digest_.reserve(ui_tokens_.size());
  // A repeated id finds its first record, as a scan from the front would.
  for (const MachineRecord& m : machines_) {
    machine_by_id_.emplace(m.machine_id, &m);
    machines_by_user_[m.user_id].push_back(&m);
  }
  for (const UiTokenRecord& t : ui_tokens_) {
    token_by_id_.emplace(t.token_id, &t);
    token_by_digest_.emplace(t.token_sha256, &t);
  }
}

const MachineRecord* Accounts::machine(std::string_view machine_id) const {
  auto it = machine_by_id_.find(machine_id);
  return it == machine_by_id_.end() ? nullptr : it->second;
}

const std::vector<const MachineRecord*>& Accounts::machines_of(std::string_view user_id) const {
  static const std::vector<const MachineRecord*> kNone;
  auto it = machines_by_user_.find(user_id);
  return it == machines_by_user_.end() ? kNone : it->second;
}

const UiTokenRecord* Accounts::token_for_secret(std::string_view token) const {
  // Looked up by the SHA-256 of the secret, never the secret itself: how long the lookup takes
  // depends on that digest alone, and knowing which stored digests share bits with the digest
  // of a guess tells nothing about any secret, since SHA-256 cannot be turned back. The final
  // comparison runs in constant time all the same.
  std::string digest = sha256_hex(token);
  auto it = token_by_digest_.find(digest);
  if (it == token_by_digest_.end() || !equal_constant_time(digest, it->second->token_sha256))
    return nullptr;
  return it->second;
}

const UiTokenRecord* Accounts::token(std::string_view token_id) const {
  auto it = token_by_id_.find(token_id);
  return it == token_by_id_.end() ? nullptr : it->second;
}

std::vector<std::string> Accounts::users() const {
  std::set<std::string> users;
  for (const auto& m : machines_) users.insert(m.user_id);
  for (const auto& t : ui_tokens_) users.insert(t.user_id);
  return {users.begin(), users.end()};
}

void Accounts::add_machine(MachineRecord machine) {
  machines_.push_back(std::move(machine));
  index();
}

void Accounts::add_ui_token(UiTokenRecord token) {
  ui_tokens_.push_back(std::move(token));
  index();
}

std::size_t Accounts::revoke_machine(std::string_view machine_id) {
  std::size_t removed =
      std::erase_if(machines_, [&](const MachineRecord& m) { return m.machine_id == machine_id; });
  if (removed) index();
  return removed;
}

std::size_t Accounts::revoke_ui_token(std::string_view token_id) {
  std::size_t removed =
      std::erase_if(ui_tokens_, [&](const UiTokenRecord& t) { return t.token_id == token_id; });
  if (removed) index();
  return removed;
}

std::string encode_accounts(const Accounts& accounts) {
  return codec::write_file(AccountsFile{1, accounts.machines(), accounts.ui_tokens()}, kLayout);
}

Result<Accounts, std::string> decode_accounts(std::string_view text) {
  using Out = Result<Accounts, std::string>;
  auto parsed = platform::parse_strict(text);
  if (!parsed) return Out(boost::system::in_place_error, parsed.error().message);
  const json::object* root = parsed->if_object();
  if (!root) return Out(boost::system::in_place_error, "not a JSON object");
  AccountsFile file;
  codec::Reading reading;
  if (!codec::read_fields(*root, file, reading)) return Out(boost::system::in_place_error, std::move(reading.error));
  return Accounts(std::move(file.machines), std::move(file.ui_tokens));
}

namespace {

constexpr codec::FileLayout kCompact{false, false, ":", ","};

}  // namespace

std::string encode_record(const MachineRecord& machine) {
  return codec::write_record_line(machine, kCompact);
}

std::string encode_record(const UiTokenRecord& token) {
  return codec::write_record_line(token, kCompact);
}

std::optional<MachineRecord> decode_machine_record(std::string_view text) { return codec::read_record_text<MachineRecord>(text); }

std::optional<UiTokenRecord> decode_ui_token_record(std::string_view text) { return codec::read_record_text<UiTokenRecord>(text); }

Result<Accounts, StateError> StateDir::read() const {
  fs::path path = accounts_path();
  auto text = platform::read_whole_file_if_exists(path);
  if (!text) return state_error(path, text.error().code.message());
  if (!*text) return Accounts{};
  auto accounts = decode_accounts(**text);
  if (!accounts) return StateError{"failed to parse " + path.string() + ": " + accounts.error()};
  return std::move(*accounts);
}

Result<Accounts, StateError> StateDir::update(
    const std::function<std::optional<std::string>(Accounts&)>& change) const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return state_error(dir_, ec.message());
  ::chmod(dir_.c_str(), 0700);
  fs::path lock_path = accounts_path();
  lock_path += ".lock";
  platform::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!lock) return state_error(lock_path, std::generic_category().message(errno));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return state_error(lock_path, std::generic_category().message(errno));
  }
  auto accounts = read();
  if (!accounts) return accounts.error();
  if (auto refused = change(*accounts)) return StateError{*refused};
  if (auto written = config::write_private_file(accounts_path(), encode_accounts(*accounts), 0600);
      !written) {
    return StateError{written.error().message()};
  }
  return std::move(*accounts);
}

Result<fs::path, StateError> default_state_dir() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/')
    return Result<fs::path, StateError>(boost::system::in_place_value, fs::path(xdg) / "nolva-broker");
  const char* home = std::getenv("HOME");
  if (!home || !*home) return StateError{"home directory is not available; give --state DIR"};
  return Result<fs::path, StateError>(boost::system::in_place_value,
                                      fs::path(home) / ".local" / "state" / "nolva-broker");
}

std::string rfc3339(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

std::string rfc3339_now() {
  return rfc3339(std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count());
}

bool valid_user_id(std::string_view user_id) {
  if (user_id.empty() || user_id.size() > 64) return false;
  return std::all_of(user_id.begin(), user_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-' || c == '@';
  });
}

bool valid_machine_name(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace nolva::broker::detail
