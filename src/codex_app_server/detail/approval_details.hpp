#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nolva::codex_app_server::detail {

/// Most bytes of an approval's details, the truncation note included.
inline constexpr std::size_t kDetailsLimit = 64 * 1024;
/// The last line of details that were cut.
inline constexpr std::string_view kDetailsTruncated = "\\ Truncated: more than 64 KiB of changes";

/// The kind of one change of a fileChange item: `kind` as a string, or the `type` of a `kind`
/// object ("add", "delete", "update"); absent when neither.
std::optional<std::string> change_kind(const boost::json::value& change);

/// "{path} ({kind})" for each change with a path, kind left out when unknown.
std::vector<std::string> change_labels(const boost::json::value& changes);

/// Each change as a git-style block: "diff --git a/P b/P", "kind: K", "--- a/P", "+++ b/P",
/// then the change's diff; a moved file's new path M takes the "b/" side ("b/M", "+++ b/M"). An added file's content becomes one hunk of "+" lines, a deleted
/// file's one hunk of "-" lines; any other diff is shown as Codex gives it. Lines joined by
/// line feeds, without a final one.
std::string file_change_diff(const boost::json::value& changes);

/// The permissions asked for, one line each: "Network access" or "No network access", then
/// "Read access to {path}" and "Write access to {path}" for each file-system path.
std::vector<std::string> permission_lines(const boost::json::value& permissions);

/// `text` when it fits `limit` bytes; else its longest prefix that ends a line (or, without a
/// line feed in reach, a UTF-8 character) and leaves room for a line feed and kDetailsTruncated,
/// then the note on a line of its own: never more than `limit` bytes in all (for any `limit`
/// longer than the note).
std::string clip_details(std::string text, std::size_t limit = kDetailsLimit);

}  // namespace nolva::codex_app_server::detail
