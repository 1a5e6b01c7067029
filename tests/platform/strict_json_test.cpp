#include "platform/strict_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <string>

namespace nolva::platform {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(StrictJson, AcceptsWhatPlainParseAccepts) {
  struct Case {
    std::string_view name, input;
  };
  const Case cases[] = {
      {"object", R"({"a":1,"b":[true,null,"x"],"c":{"d":-2.5}})"},
      {"surrounding white space", " \n\t{\"a\":1}\r\n "},
      {"same key in sibling objects", R"([{"k":1},{"k":2}])"},
      {"same key at two depths", R"({"k":{"k":1}})"},
      {"largest u64", "18446744073709551615"},
      {"smallest i64", "-9223372036854775808"},
      {"exponent", "1e400000000"},
      {"many distinct keys", [] {
         static std::string text = [] {
           std::string t = "{";
           for (int i = 0; i < 200; ++i) t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
           return t + "}";
         }();
         return std::string_view(text);
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto strict = parse_strict(c.input);
    ASSERT_TRUE(strict) << strict.error().message;
    EXPECT_EQ(*strict, json::parse(c.input));
  }
}

TEST(StrictJson, RefusesWhatBoostWouldQuietlyAccept) {
  struct Case {
    std::string_view name, input, message_start;
  };
  const Case cases[] = {
      {"repeated key", R"({"path":"a","path":"../../x"})", "duplicate field `path`"},
      {"repeated key in nested object", R"({"a":{"b":1,"c":2,"b":3}})", "duplicate field `b`"},
      {"repeated key in a large object", [] {
         static std::string text = [] {
           std::string t = "{";
           for (int i = 0; i < 100; ++i) t += "\"k" + std::to_string(i) + "\":0,";
           return t + "\"k7\":1}";
         }();
         return std::string_view(text);
       }(), "duplicate field `k7`"},
      {"escaped spelling of the same key", R"({"a":1,"\u0061":2})", "duplicate field `a`"},
      {"integer above 2^64", "18446744073709551616", "number out of range"},
      {"negative integer below -2^63", "[-9223372036854775809]", "number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_strict(c.input);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith(c.message_start));
  }
}

TEST(StrictJson, ReportsSyntaxErrorsWithTheirPosition) {
  struct Case {
    std::string_view name, input, fragment;
  };
  const Case cases[] = {
      {"trailing value", "{} {}", "line 1 column 4"},
      {"unterminated", "{\"a\":", "line 1"},
      {"second line", "{\n  \"a\": tru }", "line 2"},
      {"empty", "", "line 1 column 1"},
      {"invalid UTF-8 in a string", "\"\xff\"", "line 1"},
      {"too deep", std::string_view("[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["), "line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_strict(c.input);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(c.fragment));
  }
}

TEST(StrictJson, BuildsTheValueInTheGivenStorage) {
  json::monotonic_resource resource;
  json::storage_ptr storage(&resource);
  auto r = parse_strict(R"({"a":["b",{"c":"a string too long for the small buffer"}]})", storage);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->storage().get(), storage.get());
  EXPECT_EQ(r->at("a").at(1).at("c").storage().get(), storage.get());
}

}  // namespace
}  // namespace nolva::platform
