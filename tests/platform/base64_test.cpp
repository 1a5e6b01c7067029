#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nolva::platform {
namespace {

using Kind = Base64Error::Kind;

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
  struct Case {
    std::string_view plain, encoded;
  };
  const Case cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(encode_base64(c.plain), c.encoded);
    auto decoded = decode_base64(c.encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.plain);
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(255 - i);
  for (std::size_t n = 250; n <= bytes.size(); ++n) {
    SCOPED_TRACE(n);
    std::string_view in(bytes.data(), n);
    std::string encoded = encode_base64(in);
    EXPECT_EQ(encoded.size(), base64_encoded_size(n));
    auto decoded = decode_base64(encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, in);
  }
  EXPECT_EQ(encode_base64("\xfb\xff\xbf"), "+/+/");
}

TEST(Base64, AppendKeepsWhatTheBufferHeld) {
  std::string out = "prefix:";
  out.reserve(out.size() + base64_encoded_size(6));
  const char* storage = out.data();
  append_base64(out, "foobar");
  EXPECT_EQ(out, "prefix:Zm9vYmFy");
  EXPECT_EQ(out.data(), storage);  // written in place, no reallocation
}

TEST(Base64, RefusesAnythingButCanonicalPaddedText) {
  struct Case {
    std::string_view name, input;
    Kind kind;
    std::size_t offset;
  };
  const Case cases[] = {
      {"missing padding", "Zg", Kind::Length, 2},
      {"one character", "Z", Kind::Length, 1},
      {"url-safe alphabet", "-_-_", Kind::Character, 0},
      {"white space", "Zm9v Zg==", Kind::Length, 9},
      {"line break inside", "Zm9v\nZg=", Kind::Character, 4},
      {"non-ASCII", "Zm9\xc3", Kind::Character, 3},
      {"NUL", std::string_view("Zm\0v", 4), Kind::Character, 2},
      {"padding only", "====", Kind::Padding, 0},
      {"three padding characters", "Z===", Kind::Padding, 1},
      {"padding in the middle", "Zg==Zm9v", Kind::Padding, 2},
      {"padding inside the last group", "Zm=v", Kind::Padding, 2},
      {"unused bits set before ==", "Zh==", Kind::TrailingBits, 1},
      {"unused bits set before =", "Zm9=", Kind::TrailingBits, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_base64(c.input);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
    EXPECT_EQ(r.error().offset, c.offset) << r.error().message();
  }
}

}  // namespace
}  // namespace nolva::platform
