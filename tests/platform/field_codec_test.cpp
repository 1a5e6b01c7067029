#include "platform/field_codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/strict_json.hpp"

namespace nolva::platform::field_codec_test {

// One small file with every presence rule, a nested record list, a plain list and the two
// codecs that refuse to write text that is not UTF-8.
struct Item {
  std::string name;
  std::optional<std::uint32_t> size;
  bool operator==(const Item&) const = default;
};

struct Sheet {
  std::uint32_t count = 0;
  std::vector<Item> items;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::optional<std::filesystem::path> where;
  std::vector<std::filesystem::path> roots;
  bool operator==(const Sheet&) const = default;
};

}  // namespace nolva::platform::field_codec_test

namespace nolva::platform::field_codec {

template <>
struct Record<field_codec_test::Item> {
  using T = field_codec_test::Item;
  static constexpr std::string_view name = "struct Item";
  static constexpr auto fields =
      std::tuple{required<Utf8Text>("name", &T::name), omit_if_none("size", &T::size)};
};

template <>
struct Record<field_codec_test::Sheet> {
  using T = field_codec_test::Sheet;
  static constexpr std::string_view name = "struct Sheet";
  static constexpr auto fields = std::tuple{
      required("count", &T::count),
      required("items", &T::items),
      omit_if_none<Utf8Text>("note", &T::note),
      empty_if_missing("tags", &T::tags),
      null_if_none("where", &T::where),
      empty_if_missing("roots", &T::roots),
  };
};

}  // namespace nolva::platform::field_codec

namespace nolva::platform::field_codec_test {
namespace {

// Only write_file(out, file, layout, error) takes a table that can refuse a value.
static_assert(!field_codec::nothing_inside_refuses<Sheet>());
static_assert(!field_codec::nothing_inside_refuses<std::vector<Item>>());
static_assert(field_codec::nothing_inside_refuses<std::vector<std::string>>());

using field_codec::FieldOrder;
using field_codec::FileLayout;
using field_codec::Reading;

Reading reading_with(FieldOrder order, ShownText shown) {
  Reading reading;
  reading.order = order;
  reading.shown = shown;
  return reading;
}

// The options decide which failure a record reports, how it shows the value, and which key
// of the outer record the caller is told failed; nested values read with the same options.
TEST(FieldCodecRead, OptionsChooseTheFailureReported) {
  constexpr auto kTable = FieldOrder::table;
  constexpr auto kDocument = FieldOrder::document;
  constexpr auto kWhole = ShownText::whole;
  constexpr auto kClipped = ShownText::clipped;
  struct Case {
    std::string_view name, text;
    FieldOrder order;
    ShownText shown;
    std::string_view error, failed_key;
  };
  const Case cases[] = {
      {"table order: the first field of the table", R"({"items":5})", kTable, kClipped,
       "missing field `count`", "count"},
      {"document order: the first wrong key of the document", R"({"items":5})", kDocument,
       kClipped, "invalid type: integer `5`, expected a sequence", "items"},
      {"document order: later keys are not read after a failure",
       R"({"tags":7,"count":"x","items":[]})", kDocument, kClipped,
       "invalid type: integer `7`, expected a sequence", "tags"},
      {"document order: then the first missing field of the table", R"({"items":[],"tags":[]})",
       kDocument, kClipped, "missing field `count`", "count"},
      {"table order: an absent optional is no failure",
       R"({"count":1,"items":[],"where":3})", kTable, kClipped,
       "invalid type: integer `3`, expected path string", "where"},
      {"a nested record's failure names the outer key", R"({"count":1,"items":[{"size":2}]})",
       kTable, kClipped, "missing field `name`", "items"},
      {"the same in document order", R"({"items":[{"name":"a"},{"size":2}],"count":1})",
       kDocument, kClipped, "missing field `name`", "items"},
      {"whole: the value as Rust's Debug shows it", R"({"count":"a\u001bb","items":[]})", kTable,
       kWhole, R"(invalid type: string "a\u{1b}b", expected u32)", "count"},
      {"clipped: escaped for a log line", R"({"count":"a\u001bb","items":[]})", kTable,
       kClipped, R"(invalid type: string "a\u001bb", expected u32)", "count"},
      {"whole reaches values nested in lists",
       R"({"count":1,"items":[{"name":"a","size":"\u001b"}]})", kDocument, kWhole,
       R"(invalid type: string "\u{1b}", expected u32)", "items"},
      {"a value out of range", R"({"count":-1,"items":[]})", kDocument, kWhole,
       "invalid value: integer `-1`, expected u32", "count"},
      {"not an object", R"([1])", kDocument, kWhole, "invalid type: sequence, expected struct Sheet",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_strict(c.text);
    ASSERT_TRUE(value) << value.error().message;
    Reading reading = reading_with(c.order, c.shown);
    Sheet sheet;
    ASSERT_FALSE(field_codec::Codec<Sheet>::read(*value, sheet, reading));
    EXPECT_EQ(reading.error, c.error);
    EXPECT_EQ(reading.failed_key, c.failed_key);
  }
}

// Both orders read a good document into the same record, whatever the record held before:
// an absent optional is none, an absent list-if-missing keeps its default.
TEST(FieldCodecRead, BothOrdersReadTheSameRecord) {
  struct Case {
    std::string_view name, text;
    Sheet want;
  };
  const Sheet kPrefilled{9, {{"old", 1}}, "old note", {"old"}, "/old", {"/old"}};
  const Case cases[] = {
      {"only the required keys", R"({"items":[],"count":3})", Sheet{.count = 3}},
      {"nulls read as none", R"({"count":3,"items":[],"note":null,"where":null})",
       Sheet{.count = 3}},
      {"every key, in another order than the table's",
       R"({"roots":["/r"],"where":"/w","tags":["t"],"note":"n","items":[{"size":2,"name":"a"}],"count":1})",
       Sheet{1, {{"a", 2}}, "n", {"t"}, "/w", {"/r"}}},
      {"unknown keys are skipped", R"({"x":{"count":5},"count":3,"items":[{"name":"b","y":1}]})",
       Sheet{.count = 3, .items = {{"b", std::nullopt}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_strict(c.text);
    ASSERT_TRUE(value) << value.error().message;
    for (auto order : {FieldOrder::table, FieldOrder::document}) {
      Reading reading = reading_with(order, ShownText::whole);
      Sheet sheet = kPrefilled;
      ASSERT_TRUE(field_codec::Codec<Sheet>::read(*value, sheet, reading)) << reading.error;
      Sheet want = c.want;
      // A list read only when present keeps what the record held.
      if (!value->as_object().contains("tags")) want.tags = kPrefilled.tags;
      if (!value->as_object().contains("roots")) want.roots = kPrefilled.roots;
      EXPECT_EQ(sheet, want) << (order == FieldOrder::table ? "table" : "document");
    }
  }
}

const Sheet kSheet{2, {{"a", 3}, {"b", std::nullopt}}, std::nullopt, {"x", "y"}, std::nullopt, {"/r"}};

TEST(FieldCodecWrite, FileLayouts) {
  struct Case {
    std::string_view name;
    FileLayout layout;
    Sheet sheet;
    std::string_view want;
  };
  const Case cases[] = {
      {"indented, every list a line per element", {true, true, ": ", ", "}, kSheet,
       "{\n"
       "  \"count\": 2,\n"
       "  \"items\": [\n"
       "    {\"name\": \"a\", \"size\": 3},\n"
       "    {\"name\": \"b\"}\n"
       "  ],\n"
       "  \"tags\": [\n"
       "    \"x\",\n"
       "    \"y\"\n"
       "  ],\n"
       "  \"where\": null,\n"
       "  \"roots\": [\n"
       "    \"/r\"\n"
       "  ]\n"
       "}\n"},
      {"indented, plain lists on one line", {true, false, ": ", ", "}, kSheet,
       "{\n"
       "  \"count\": 2,\n"
       "  \"items\": [\n"
       "    {\"name\": \"a\", \"size\": 3},\n"
       "    {\"name\": \"b\"}\n"
       "  ],\n"
       "  \"tags\": [\"x\",\"y\"],\n"
       "  \"where\": null,\n"
       "  \"roots\": [\"/r\"]\n"
       "}\n"},
      {"compact, a record per line", {false, false, ":", ","}, kSheet,
       "{\"count\":2,\"items\":[\n"
       "  {\"name\":\"a\",\"size\":3},\n"
       "  {\"name\":\"b\"}\n"
       "],\"tags\":[\"x\",\"y\"],\"where\":null,\"roots\":[\"/r\"]}\n"},
      {"empty lists, optionals present", {true, true, ": ", ", "},
       Sheet{.count = 0, .note = "n\"", .where = "/w"},
       "{\n"
       "  \"count\": 0,\n"
       "  \"items\": [],\n"
       "  \"note\": \"n\\\"\",\n"
       "  \"tags\": [],\n"
       "  \"where\": \"/w\",\n"
       "  \"roots\": []\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    std::string error;
    ASSERT_TRUE(field_codec::write_file(out, c.sheet, c.layout, error)) << error;
    EXPECT_EQ(out, c.want);

    // What is written reads back as it was.
    auto value = parse_strict(out);
    ASSERT_TRUE(value) << value.error().message;
    Reading reading;
    Sheet back;
    ASSERT_TRUE(field_codec::Codec<Sheet>::read(*value, back, reading)) << reading.error;
    EXPECT_EQ(back, c.sheet);
  }
}

// Text the next read would refuse is never written: the first refused value ends the file,
// whichever part of the layout writes it.
TEST(FieldCodecWrite, RefusesTextThatIsNotUtf8) {
  struct Case {
    std::string_view name;
    Sheet sheet;
    std::string_view error;
  };
  auto with = [](auto change) {
    Sheet sheet = kSheet;
    change(sheet);
    return sheet;
  };
  const Case cases[] = {
      {"an optional text", with([](Sheet& s) { s.note = "bad \xff"; }),
       "string contains invalid UTF-8 characters"},
      {"a text in a record on its line", with([](Sheet& s) { s.items[1].name = "\xc3("; }),
       "string contains invalid UTF-8 characters"},
      {"an optional path", with([](Sheet& s) { s.where = "/w/\xed\xa0\x80"; }),
       "path contains invalid UTF-8 characters"},
      {"a path in a list", with([](Sheet& s) { s.roots.push_back("/w/\xe2\x82"); }),
       "path contains invalid UTF-8 characters"},
  };
  const FileLayout layouts[] = {{true, true, ": ", ", "}, {false, false, ":", ","}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& layout : layouts) {
      std::string out;
      std::string error;
      EXPECT_FALSE(field_codec::write_file(out, c.sheet, layout, error));
      EXPECT_EQ(error, c.error);
    }
  }
}

}  // namespace
}  // namespace nolva::platform::field_codec_test
