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
#include <initializer_list>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

#include <boost/json.hpp>

#include "broker/detail/secrets.hpp"
#include "config/config.hpp"
#include "platform/json_reader_text.hpp"
#include "platform/strict_json.hpp"
#include "platform/unique_fd.hpp"
#include "platform/whole_file.hpp"
#include "protocol/protocol.hpp"

namespace nolva::broker::detail {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// One required string field of a record, or the error naming it.
Result<std::string, std::string> field(const json::object& object, std::string_view key,
                                       std::string_view record) {
  auto it = object.find(key);
  if (it == object.end())
    return Result<std::string, std::string>(boost::system::in_place_error,
                                            platform::missing_field(key) + " in " + std::string(record));
  if (!it->value().is_string())
    return Result<std::string, std::string>(boost::system::in_place_error,
                                            "field `" + std::string(key) + "` of " + std::string(record) + " is not a string");
  return Result<std::string, std::string>(boost::system::in_place_value,
                                          std::string(it->value().get_string()));
}

const json::array* array_field(const json::object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->value().is_array()) return nullptr;
  return &it->value().get_array();
}

template <class Record>
using StringFields = std::initializer_list<std::pair<const char*, std::string Record::*>>;
const StringFields<MachineRecord> kMachineFields = {
    {"machineId", &MachineRecord::machine_id},
    {"userId", &MachineRecord::user_id},
    {"name", &MachineRecord::name},
    {"credentialSha256", &MachineRecord::credential_sha256},
    {"createdAt", &MachineRecord::created_at}};
const StringFields<UiTokenRecord> kUiTokenFields = {
    {"tokenId", &UiTokenRecord::token_id},
    {"userId", &UiTokenRecord::user_id},
    {"tokenSha256", &UiTokenRecord::token_sha256},
    {"createdAt", &UiTokenRecord::created_at}};

// Each object of the array `key` (when there is one) as a record; the error text otherwise.
template <class Record>
std::optional<std::string> read_records(const json::object& root, std::string_view key,
                                        std::string_view what, StringFields<Record> fields,
                                        std::vector<Record>& out) {
  const json::array* items = array_field(root, key);
  if (!items) return std::nullopt;
  for (const json::value& item : *items) {
    if (!item.is_object()) return std::string(what) + " is not an object";
    Record record;
    for (auto [name, member] : fields) {
      auto value = field(item.get_object(), name, what);
      if (!value) return value.error();
      record.*member = std::move(*value);
    }
    out.push_back(std::move(record));
  }
  return std::nullopt;
}

void append_field(std::string& out, std::string_view key, std::string_view value, bool last = false) {
  protocol::append_json_string(out, key);
  out += ": ";
  protocol::append_json_string(out, value);
  if (!last) out += ", ";
}

StateError state_error(const fs::path& path, std::string_view what) {
  return StateError{"failed to access " + path.string() + ": " + std::string(what)};
}

}  // namespace

const MachineRecord* Accounts::machine(std::string_view machine_id) const {
  for (const auto& m : machines)
    if (m.machine_id == machine_id) return &m;
  return nullptr;
}

// index: records
const std::vector<const MachineRecord*>& Accounts::machines_of(std::string_view user_id) const {
  scratch_.machines.clear();
  for (const auto& m : machines)
    if (m.user_id == user_id) scratch_.machines.push_back(&m);
  return scratch_.machines;
}

const UiTokenRecord* Accounts::token_for_secret(std::string_view token) const {
  std::string digest = sha256_hex(token);
  const UiTokenRecord* found = nullptr;
  // Every digest is compared, so the time taken does not tell which one matched.
  for (const auto& t : ui_tokens)
    if (equal_constant_time(digest, t.token_sha256)) found = &t;
  return found;
}

const UiTokenRecord* Accounts::token(std::string_view token_id) const {
  for (const auto& t : ui_tokens)
    if (t.token_id == token_id) return &t;
  return nullptr;
}

std::vector<std::string> Accounts::users() const {
  std::set<std::string> users;
  for (const auto& m : machines) users.insert(m.user_id);
  for (const auto& t : ui_tokens) users.insert(t.user_id);
  return {users.begin(), users.end()};
}

std::string encode_accounts(const Accounts& accounts) {
  std::string out = "{\n  \"version\": 1,\n  \"machines\": [";
  for (std::size_t i = 0; i < accounts.machines.size(); ++i) {
    const auto& m = accounts.machines[i];
    out += i ? ",\n    {" : "\n    {";
    append_field(out, "machineId", m.machine_id);
    append_field(out, "userId", m.user_id);
    append_field(out, "name", m.name);
    append_field(out, "credentialSha256", m.credential_sha256);
    append_field(out, "createdAt", m.created_at, true);
    out += "}";
  }
  out += accounts.machines.empty() ? "],\n  \"uiTokens\": [" : "\n  ],\n  \"uiTokens\": [";
  for (std::size_t i = 0; i < accounts.ui_tokens.size(); ++i) {
    const auto& t = accounts.ui_tokens[i];
    out += i ? ",\n    {" : "\n    {";
    append_field(out, "tokenId", t.token_id);
    append_field(out, "userId", t.user_id);
    append_field(out, "tokenSha256", t.token_sha256);
    append_field(out, "createdAt", t.created_at, true);
    out += "}";
  }
  out += accounts.ui_tokens.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

Result<Accounts, std::string> decode_accounts(std::string_view text) {
  using Out = Result<Accounts, std::string>;
  auto parsed = platform::parse_strict(text);
  if (!parsed) return Out(boost::system::in_place_error, parsed.error().message);
  if (!parsed->is_object()) return Out(boost::system::in_place_error, "not a JSON object");
  const auto& root = parsed->get_object();
  Accounts accounts;
  auto failed = read_records(root, "machines", "a machine", kMachineFields, accounts.machines);
  if (!failed) failed = read_records(root, "uiTokens", "a UI token", kUiTokenFields, accounts.ui_tokens);
  if (failed) return Out(boost::system::in_place_error, std::move(*failed));
  return accounts;
}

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
