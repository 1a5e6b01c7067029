#include "platform/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nolva::platform {
namespace {

std::string log_escaped(std::string_view text) {
  std::string out;
  append_log_escaped(out, text);
  return out;
}
std::string clipped(std::string_view text, std::size_t max_bytes = 96) {
  std::string out;
  append_clipped(out, text, max_bytes);
  return out;
}
std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// One input, every dialect: the differences are what each reader of our output expects.
TEST(Escape, EachDialectWritesItsOwnForm) {
  struct Case {
    std::string_view name, input;
    std::string_view log, debug, clip, line, json;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain", "abc", "abc", R"("abc")", "abc", "abc", R"("abc")"},
      {"empty", "", "", R"("")", "", "", R"("")"},
      {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td", R"("a\nb\rc\td")", R"(a\nb\rc\td)",
       "a\\nb\\rc d", R"("a\nb\rc\td")"},
      {"quote and backslash", R"(say "C:\x")", R"(say "C:\x")", R"("say \"C:\\x\"")",
       R"(say \"C:\\x\")", R"(say "C:\x")", R"("say \"C:\\x\"")"},
      {"nul", "a\0b"sv, "a\\x00b", R"("a\0b")", R"(a\u0000b)", "a b", R"("a\u0000b")"},
      {"escape sequence", "\x1b[0m", "\\x1b[0m", R"("\u{1b}[0m")", R"(\u001b[0m)", " [0m",
       R"("\u001b[0m")"},
      {"low control", "\x01", "\\x01", R"("\u{1}")", R"(\u0001)", " ", R"("\u0001")"},
      {"backspace and form feed", "\b\f", "\\x08\\x0c", R"("\u{8}\u{c}")", R"(\u0008\u000c)",
       "  ", R"("\b\f")"},
      {"delete", "\x7f", "\\x7f", R"("\u{7f}")", R"(\u007f)", "\x7f", "\"\x7f\""},
      {"slash and non-ASCII kept", "a/\xc3\xa9\xe2\x82\xac", "a/\xc3\xa9\xe2\x82\xac",
       "\"a/\xc3\xa9\xe2\x82\xac\"", "a/\xc3\xa9\xe2\x82\xac", "a/\xc3\xa9\xe2\x82\xac",
       "\"a/\xc3\xa9\xe2\x82\xac\""},
      {"invalid UTF-8 repaired only in JSON", "a\xff\xc3(", "a\xff\xc3(", "\"a\xff\xc3(\"",
       "a\xff\xc3(", "a\xff\xc3(", "\"a\xef\xbf\xbd\xef\xbf\xbd(\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_escaped(c.input), c.log);
    EXPECT_EQ(debug_quoted(c.input), c.debug);
    EXPECT_EQ(clipped(c.input), c.clip);
    EXPECT_EQ(one_line(c.input), c.line);
    EXPECT_EQ(json_string(c.input), c.json);
  }
}

TEST(Escape, ClippedCutsLongTextsAtACharacterBoundary) {
  const std::string ninety_six(96, 'x');
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    std::string_view name;
    std::string input;
    std::size_t max_bytes;
    std::string want;
  };
  const Case cases[] = {
      {"exactly the limit stays whole", ninety_six, 96, ninety_six},
      {"one byte over is cut", ninety_six + "y", 96, ninety_six + "..."},
      {"a character across the limit goes whole", std::string(95, 'x') + euro, 96,
       std::string(95, 'x') + "..."},
      {"a character ending at the limit stays", std::string(93, 'x') + euro + "z", 96,
       std::string(93, 'x') + euro + "..."},
      // The limit counts input bytes; escapes may make the text longer.
      {"escapes do not count", std::string(5, '\n') + "ab", 6,
       "\\n\\n\\n\\n\\na..."},
      {"escaped byte cut off", "abc\n", 3, "abc..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clipped(c.input, c.max_bytes), c.want);
  }
}

TEST(Escape, JsonStringCopiesLongPlainRunsAndRepairsEachBadSequenceOnce) {
  // Runs of plain ASCII are copied eight bytes at a time; what needs care must be seen
  // wherever it falls in a word.
  struct Case {
    std::string_view name;
    std::string input, want;
  };
  const Case cases[] = {
      {"quote at each offset of a word", "0123456\"89abcdef\"", R"("0123456\"89abcdef\"")"},
      {"control at the end of a word", "abcdefg\x02", R"("abcdefg\u0002")"},
      {"non-ASCII right after a word", "abcdefgh\xc3\xa9", "\"abcdefgh\xc3\xa9\""},
      {"truncated sequence at the end", "abcdefgh\xf0\x9f\x98", "\"abcdefgh\xef\xbf\xbd\""},
      {"surrogate is three bad bytes", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"bad third byte then a valid one", "\xe2\x82\xe2\x82\xac",
       "\"\xef\xbf\xbd\xe2\x82\xac\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_string(c.input), c.want);
  }
}

TEST(Escape, AppendsAfterWhatIsThere) {
  std::string out = "k=";
  append_log_escaped(out, "a\n");
  append_clipped(out, "\"", 96);
  append_json_string(out, "b");
  EXPECT_EQ(out, "k=a\\n\\\"\"b\"");
}

}  // namespace
}  // namespace nolva::platform
