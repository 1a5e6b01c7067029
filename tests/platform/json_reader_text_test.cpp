#include "platform/json_reader_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/strict_json.hpp"

namespace nolva::platform {
namespace {

namespace json = boost::json;

// Settings files show what they met whole (as Rust's Debug would); envelopes show it
// escaped and clipped. Everything else about the texts is shared.
TEST(JsonReaderText, InvalidTypeNamesTheValueItMet) {
  const std::string long_text(120, 'a');
  struct Case {
    std::string_view name;
    json::value value;
    std::string whole, clipped;
  };
  const Case cases[] = {
      {"null", nullptr, "null", "null"},
      {"true", true, "boolean `true`", "boolean `true`"},
      {"false", false, "boolean `false`", "boolean `false`"},
      {"negative integer", std::int64_t{-5}, "integer `-5`", "integer `-5`"},
      {"largest integer", UINT64_MAX, "integer `18446744073709551615`",
       "integer `18446744073709551615`"},
      {"float", 1.5, "floating point `1.5`", "floating point `1.5`"},
      {"whole float keeps a fraction", 2.0, "floating point `2.0`", "floating point `2.0`"},
      {"large float", 1e300, "floating point `1e+300`", "floating point `1e+300`"},
      {"string", "abc", R"(string "abc")", R"(string "abc")"},
      {"string with a line break and a quote", "a\n\"b\"", R"(string "a\n\"b\"")",
       R"(string "a\n\"b\"")"},
      {"string with escape and nul", json::string(std::string_view("\x1b\0", 2)),
       R"(string "\u{1b}\0")", R"(string "\u001b\u0000")"},
      {"string with delete", "\x7f", R"(string "\u{7f}")", R"(string "\u007f")"},
      {"long string", json::string(long_text), "string \"" + long_text + "\"",
       "string \"" + std::string(96, 'a') + "...\""},
      {"array", json::array{1}, "sequence", "sequence"},
      {"object", json::object{{"k", 1}}, "map", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invalid_type(c.value, "a string", ShownText::whole),
              "invalid type: " + c.whole + ", expected a string");
    EXPECT_EQ(invalid_type(c.value, "a string", ShownText::clipped),
              "invalid type: " + c.clipped + ", expected a string");
    EXPECT_EQ(invalid_value(c.value, "u16", ShownText::clipped),
              "invalid value: " + c.clipped + ", expected u16");
  }
}

TEST(JsonReaderText, FloatsThatNoDocumentHoldsStillReadAsFloats) {
  EXPECT_EQ(unexpected_value(json::value(1.0 / 0.0), ShownText::clipped), "floating point `inf`");
  EXPECT_EQ(unexpected_value(json::value(-1.0 / 0.0), ShownText::whole), "floating point `-inf`");
}

TEST(JsonReaderText, UnknownVariantListsTheNamesExpected) {
  constexpr std::array<std::string_view, 3> kNames = {"trace", "debug", "info"};
  const std::span<const std::string_view> names(kNames);
  struct Case {
    std::string_view name;
    std::string got;
    std::size_t count;
    ShownText shown;
    std::string want;
  };
  const Case cases[] = {
      {"none", "x", 0, ShownText::whole, "unknown variant `x`, there are no variants"},
      {"one", "x", 1, ShownText::whole, "unknown variant `x`, expected `trace`"},
      {"two", "x", 2, ShownText::clipped, "unknown variant `x`, expected `trace` or `debug`"},
      {"three", "x", 3, ShownText::clipped,
       "unknown variant `x`, expected one of `trace`, `debug`, `info`"},
      {"settings keep the text as it is", "a\nb\xff", 1, ShownText::whole,
       "unknown variant `a\nb\xff`, expected `trace`"},
      {"envelopes escape it", "a\nb\"", 1, ShownText::clipped,
       "unknown variant `a\\nb\\\"`, expected `trace`"},
      {"and clip it", std::string(100, 'v'), 1, ShownText::clipped,
       "unknown variant `" + std::string(96, 'v') + "...`, expected `trace`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unknown_variant(c.got, names.first(c.count), c.shown), c.want);
  }
}

TEST(JsonReaderText, FieldTextsQuoteTheKeyAsGiven) {
  EXPECT_EQ(missing_field("requestId"), "missing field `requestId`");
  EXPECT_EQ(duplicate_field("a\nb"), "duplicate field `a\nb`");
  EXPECT_EQ(invalid_type_unshown("string", "struct Credentials"),
            "invalid type: string, expected struct Credentials");
  EXPECT_EQ(number_out_of_range("18446744073709551616"),
            "number out of range: 18446744073709551616");
}

TEST(JsonReaderText, PositionCountsLinesAndColumnsFromOne) {
  struct Case {
    std::string_view text;
    std::size_t offset;
    std::string_view want;
  };
  const Case cases[] = {
      {"", 0, " at line 1 column 1"},
      {"{}", 2, " at line 1 column 3"},
      {"{\n  x", 5, " at line 2 column 4"},
      {"ab", 99, " at line 1 column 3"},  // past the end: the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(at_position(c.text, c.offset), c.want);
  }
}

// The strict parser builds its refusals from the texts above.
TEST(JsonReaderText, StrictParseUsesThem) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {"[18446744073709551616]", "number out of range: 18446744073709551616 at line 1 column 22"},
      {"1 2", "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.want);
  }
}

}  // namespace
}  // namespace nolva::platform
