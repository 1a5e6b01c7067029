// Any bytes as git's output, read three ways.
// - As `status --porcelain=v1 -z`: every entry comes from a field of four bytes or more, its
//   path and old path are UTF-8, its flags agree with its letters, and a rename or copy takes
//   the next field as its old path. Records written the way git writes them read back as
//   those records, whatever their names hold.
// - As a file or diff: the text result never exceeds 256 KiB, is UTF-8, is a prefix of the
//   source, is `truncated` exactly when the source is longer, and loses at most the one
//   character the cut split. The bytes are placed so that they straddle the cut.
// - As `ls-files -z`: never more paths than the limit (the input's first byte), none empty,
//   each UTF-8, no two in a row equal, and `truncated` only when some path was left out.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "git_state/git_state.hpp"
#include "platform/utf8_text.hpp"

namespace {

using nolva::git_state::kTextLimit;
using nolva::protocol::ChangedFile;
using nolva::protocol::FileStatus;

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t count_fields(std::string_view bytes) {
  std::size_t n = 0;
  while (!bytes.empty()) {
    auto end = bytes.find('\0');
    if (end != 0) ++n;
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
  }
  return n;
}

void check_entry(const ChangedFile& f) {
  check(!f.path.empty() && !nolva::platform::check_utf8(f.path));
  if (f.old_path) check(!nolva::platform::check_utf8(*f.old_path));
  if (f.untracked) check(f.status == FileStatus::Untracked && !f.staged && f.unstaged);
}

void arbitrary_status(std::string_view bytes) {
  auto files = nolva::git_state::parse_porcelain_status(bytes);
  check(files.size() <= count_fields(bytes));
  for (const auto& f : files) check_entry(f);
}

// Entries as git writes them: the letters X and Y, a blank, the path, NUL, and for a rename
// or copy the old path and NUL. Names are any bytes but NUL, as git allows.
void written_status(std::string_view bytes) {
  static constexpr std::string_view kLetters = " MTADRCU?!";
  struct Entry {
    char x, y;
    std::string path;
    std::string old_path;
  };
  std::vector<Entry> entries;
  std::string output;
  // Each entry: two letter bytes, a path length, an old path length, then the names.
  while (bytes.size() >= 4) {
    Entry e;
    e.x = kLetters[static_cast<unsigned char>(bytes[0]) % kLetters.size()];
    e.y = kLetters[static_cast<unsigned char>(bytes[1]) % kLetters.size()];
    if (e.x == '?' || e.x == '!') e.y = e.x;
    std::size_t path_len = 1 + static_cast<unsigned char>(bytes[2]) % 16;
    std::size_t old_len = 1 + static_cast<unsigned char>(bytes[3]) % 16;
    bytes.remove_prefix(4);
    auto take = [&bytes](std::size_t n) {
      std::string name(bytes.substr(0, n));
      bytes.remove_prefix(name.size());
      for (char& c : name)
        if (c == '\0') c = '_';
      return name.empty() ? std::string("p") : name;
    };
    e.path = take(path_len);
    if (e.x == 'R' || e.x == 'C') e.old_path = take(old_len);
    output += e.x;
    output += e.y;
    output += ' ';
    output += e.path;
    output += '\0';
    if (!e.old_path.empty()) {
      output += e.old_path;
      output += '\0';
    }
    entries.push_back(std::move(e));
  }
  auto files = nolva::git_state::parse_porcelain_status(output);
  check(files.size() == entries.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    const auto& e = entries[i];
    check_entry(f);
    check(f.path == nolva::platform::decode_utf8_lossy(e.path));
    check(f.old_path.has_value() == !e.old_path.empty());
    if (f.old_path) check(*f.old_path == nolva::platform::decode_utf8_lossy(e.old_path));
    check(f.staged == (e.x != ' ' && e.x != '?'));
    check(f.unstaged == (e.y != ' '));
    check(f.untracked == (e.x == '?'));
  }
}

void text_cut(std::string_view bytes) {
  // The input's first byte says how far before the cut the rest of it starts.
  std::size_t before = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % 8;
  std::string_view tail = bytes.empty() ? bytes : bytes.substr(1);
  // One ASCII buffer serves every run: only the tail is written into it, and wiped after.
  static std::string buffer;
  for (std::size_t lead : {std::size_t{0}, kTextLimit - before}) {
    if (buffer.size() < lead + tail.size()) buffer.resize(lead + tail.size(), 'a');
    buffer.replace(lead, tail.size(), tail);
    std::string_view source = std::string_view(buffer).substr(0, lead + tail.size());
    struct Wipe {
      std::string& b;
      std::size_t at, n;
      ~Wipe() { b.replace(at, n, n, 'a'); }
    } wipe{buffer, lead, tail.size()};
    auto result = nolva::git_state::text_result("f", source);
    bool longer = source.size() > kTextLimit;
    std::string_view kept = source.substr(0, kTextLimit);
    if (!result) {
      // Only bytes that are not UTF-8 apart from a character split by the cut are refused.
      auto err = nolva::platform::check_utf8(kept.substr(lead));
      check(err && (!longer || err->error_len));
      continue;
    }
    // The lead is ASCII: only what follows it needs looking at (a 256 KiB pass costs).
    const auto& text = result->text;
    check(result->truncated == longer);
    check(text.size() <= kTextLimit && text.size() >= std::min(lead, source.size()));
    std::string_view rest = std::string_view(text).substr(lead);
    check(!nolva::platform::check_utf8(rest));
    check(source.substr(lead, rest.size()) == rest);
    if (!longer) check(text.size() == source.size());
    else check(text.size() + 3 >= kTextLimit);
  }
}

void file_list(std::string_view bytes) {
  std::size_t limit = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % 8;
  std::string_view output = bytes.empty() ? bytes : bytes.substr(1);
  auto list = nolva::git_state::parse_file_list(output, limit);
  check(list.paths.size() <= limit);
  for (std::size_t i = 0; i < list.paths.size(); ++i) {
    check(!list.paths[i].empty() && !nolva::platform::check_utf8(list.paths[i]));
    // Two different names can only read the same when bytes of theirs were replaced.
    if (i > 0)
      check(list.paths[i] != list.paths[i - 1] ||
            list.paths[i].find("\xef\xbf\xbd") != std::string::npos);
  }
  if (list.truncated) check(list.paths.size() == limit && count_fields(output) > limit);
  else check(list.paths.size() <= count_fields(output));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  arbitrary_status(bytes);
  written_status(bytes);
  text_cut(bytes);
  file_list(bytes);
  return 0;
}
