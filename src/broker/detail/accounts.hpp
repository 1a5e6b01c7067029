#pragma once

// The broker's state: machines and console tokens per user, in accounts.json (0600) inside
// the state folder. Only SHA-256 digests of credentials and tokens are kept. Writes go
// through a temporary file, fsync and rename, under an advisory lock on accounts.json.lock,
// so two commands never lose each other's changes and a reader never sees half a file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.hpp"

namespace nolva::broker::detail {

struct MachineRecord {
  std::string machine_id;
  std::string user_id;
  std::string name;
  std::string credential_sha256;
  std::string created_at;  // RFC 3339
  bool operator==(const MachineRecord&) const = default;
};

struct UiTokenRecord {
  std::string token_id;
  std::string user_id;
  std::string token_sha256;
  std::string created_at;
  bool operator==(const UiTokenRecord&) const = default;
};

/// The records, indexed: lookups by machine id, by user, by token id and by token secret are
/// constant-time; a change (add, revoke) rebuilds the indexes, so they cannot go stale.
class Accounts {
 public:
  Accounts() = default;
  Accounts(std::vector<MachineRecord> machines, std::vector<UiTokenRecord> ui_tokens);
  Accounts(const Accounts& other);
  Accounts(Accounts&& other) noexcept;
  Accounts& operator=(const Accounts& other);
  Accounts& operator=(Accounts&& other) noexcept;
  ~Accounts() = default;

  /// In the order they were added (the file's order).
  const std::vector<MachineRecord>& machines() const { return machines_; }
  const std::vector<UiTokenRecord>& ui_tokens() const { return ui_tokens_; }

  const MachineRecord* machine(std::string_view machine_id) const;
  /// The user's machines in the order of machines(); empty for an unknown user. Valid until
  /// the next change.
  const std::vector<const MachineRecord*>& machines_of(std::string_view user_id) const;
  /// The token whose digest matches `token`.
  const UiTokenRecord* token_for_secret(std::string_view token) const;
  const UiTokenRecord* token(std::string_view token_id) const;
  /// Users with a machine or a token, sorted, once each.
  std::vector<std::string> users() const;

  void add_machine(MachineRecord machine);
  void add_ui_token(UiTokenRecord token);
  /// How many records had that id (0: nothing changed).
  std::size_t revoke_machine(std::string_view machine_id);
  std::size_t revoke_ui_token(std::string_view token_id);

  bool operator==(const Accounts& other) const {
    return machines_ == other.machines_ && ui_tokens_ == other.ui_tokens_;
  }

 private:
  void index();

  std::vector<MachineRecord> machines_;
  std::vector<UiTokenRecord> ui_tokens_;
  // Keys and pointers refer into the two vectors above.
  std::unordered_map<std::string_view, const MachineRecord*> machine_by_id_;
  std::unordered_map<std::string_view, std::vector<const MachineRecord*>> machines_by_user_;
  std::unordered_map<std::string_view, const UiTokenRecord*> token_by_id_;
  std::unordered_map<std::string_view, const UiTokenRecord*> token_by_digest_;
};

/// Why the state could not be read or written; the text is what the command prints.
struct StateError {
  std::string message;
};

/// accounts.json as text, and back (strict: unknown record fields are ignored, a missing or
/// mistyped one is an error naming it).
std::string encode_accounts(const Accounts& accounts);
Result<Accounts, std::string> decode_accounts(std::string_view text);

/// One record as compact JSON, and back (nullopt for anything else): what a cluster keeps
/// per record in its accounts bucket.
std::string encode_record(const MachineRecord& machine);
std::string encode_record(const UiTokenRecord& token);
std::optional<MachineRecord> decode_machine_record(std::string_view text);
std::optional<UiTokenRecord> decode_ui_token_record(std::string_view text);

class StateDir {
 public:
  explicit StateDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path accounts_path() const { return dir_ / "accounts.json"; }

  /// The accounts; empty when the file does not exist yet.
  Result<Accounts, StateError> read() const;
  /// Reads, lets `change` edit, and writes back, all under the lock. `change` returns an
  /// error text to abandon the change (nothing is written then).
  Result<Accounts, StateError> update(
      const std::function<std::optional<std::string>(Accounts&)>& change) const;

 private:
  std::filesystem::path dir_;
};

/// The default state folder: $XDG_STATE_HOME/nolva-broker, else ~/.local/state/nolva-broker.
Result<std::filesystem::path, StateError> default_state_dir();

/// Now, in RFC 3339 (UTC, seconds).
std::string rfc3339_now();
std::string rfc3339(long long unix_seconds);

/// True for a user id or a machine name the broker accepts: 1 to 64 characters of letters,
/// digits, '.', '_', '-' and '@' (a user id goes into the daemon's URL as it is).
bool valid_user_id(std::string_view user_id);
/// A display name: 1 to 100 characters, no control characters.
bool valid_machine_name(std::string_view name);

}  // namespace nolva::broker::detail
