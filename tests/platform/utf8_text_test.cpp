#include "platform/utf8_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nolva::platform {
namespace {

TEST(CheckUtf8, FindsTheFirstProblemAndItsLength) {
  struct Case {
    std::string_view name;
    std::string input;
    std::optional<Utf8Error> want;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"ascii longer than a block", "0123456789abcdefXYZ", std::nullopt},
      {"every width", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"largest code point", "\xF4\x8F\xBF\xBF", std::nullopt},
      {"stray continuation", "abc\x80", Utf8Error{3, 1}},
      {"invalid lead byte", "\xFF", Utf8Error{0, 1}},
      {"overlong two bytes", "\xC0\xAF", Utf8Error{0, 1}},
      {"overlong three bytes", "\xE0\x80\x80", Utf8Error{0, 1}},
      {"surrogate", "\xED\xA0\x80", Utf8Error{0, 1}},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", Utf8Error{0, 1}},
      {"third byte bad", "xy\xE2\x82(", Utf8Error{2, 2}},
      {"fourth byte bad", "\xF0\x9F\x98(", Utf8Error{0, 3}},
      {"cut after lead", "ok\xE2", Utf8Error{2, std::nullopt}},
      {"cut inside four", "ok\xF0\x9F\x98", Utf8Error{2, std::nullopt}},
      {"bad byte after ascii block", "01234567\xC3(", Utf8Error{8, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_utf8(c.input), c.want);
  }
}

TEST(Utf8Error, Messages) {
  EXPECT_EQ((Utf8Error{3, 1}).message(), "invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_EQ((Utf8Error{7, std::nullopt}).message(), "incomplete utf-8 byte sequence from index 7");
}

TEST(DecodeUtf8Lossy, ReplacesEachBadSequenceOnce) {
  struct Case {
    std::string_view name, input, want;
  };
  const Case cases[] = {
      {"valid stays", "h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"one bad byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"truncated sequence then ascii", "a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},
      {"two bad bytes", "\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut at the end", "a\xF0\x9F", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_utf8_lossy(c.input), c.want);
  }
}

TEST(TrimUnicodeWhitespace, TrimsBothEndsOnly) {
  struct Case {
    std::string_view name, input, want;
  };
  const Case cases[] = {
      {"ascii", " \t\r\nfatal: x\n\n", "fatal: x"},
      {"inner kept", "a b", "a b"},
      {"all space", " \n ", ""},
      {"no-break and ideographic space", "\xC2\xA0" "x\xE3\x80\x80", "x"},
      {"line separator", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"non-space multibyte kept", "\xC3\xA9", "\xC3\xA9"},
      {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode_whitespace(c.input), c.want);
  }
}

TEST(DecodeUtf8Lossy, MatchesTheMaximalSubpartRuleOnEdgeCases) {
  struct Case {
    std::string_view name, input, lossy;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "abc", "abc", true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation", "a\x80" "b", "a\xef\xbf\xbd" "b", false},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", false},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
      {"truncated at the end", "x\xe2\x82", "x\xef\xbf\xbd", false},
      {"truncated before ASCII", "\xf0\x9f\x98" "a", "\xef\xbf\xbd" "a", false},
      {"invalid lead byte", "\xff", "\xef\xbf\xbd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!check_utf8(c.input).has_value(), c.valid);
    EXPECT_EQ(decode_utf8_lossy(c.input), c.lossy);
  }
}

}  // namespace
}  // namespace nolva::platform
