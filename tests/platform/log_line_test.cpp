#include "platform/log_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace nolva::platform {
namespace {

TEST(LogLine, WritesKeyValuePairsUnquoted) {
  auto line = LogLine("[terminal] read").kv("terminal", "term_m_1").kv("bytes", 8192).text();
  EXPECT_EQ(line, "[terminal] read terminal=term_m_1 bytes=8192");
}

TEST(LogLine, WritesExtremeIntegers) {
  auto line = LogLine("[x]")
                  .kv("max", UINT64_MAX)
                  .kv("min", INT64_MIN)
                  .kv("u16", std::uint16_t{65535})
                  .text();
  EXPECT_EQ(line, "[x] max=18446744073709551615 min=-9223372036854775808 u16=65535");
}

TEST(LogLine, EscapesControlCharactersSoOneEventStaysOneLine) {
  struct Case {
    std::string_view name, value, want;
  };
  const Case cases[] = {
      {"line feed", "a\nb", "a\\nb"},
      {"carriage return and tab", "a\r\tb", "a\\r\\tb"},
      {"escape and delete", "\x1b[0m\x7f", "\\x1b[0m\\x7f"},
      {"nul", std::string_view("a\0b", 3), "a\\x00b"},
      {"UTF-8 passes through", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"backslash and spaces unchanged", "C:\\x y", "C:\\x y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogLine("[file] read").kv("path", c.value).text(),
              "[file] read path=" + std::string(c.want));
  }
}

TEST(LogLine, EmitWritesOneTerminatedLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LogLine("[daemon] running").raw("machine=m1").emit_to(fds[1]);
  ::close(fds[1]);
  char buf[128];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "[daemon] running machine=m1\n");
}

}  // namespace
}  // namespace nolva::platform
