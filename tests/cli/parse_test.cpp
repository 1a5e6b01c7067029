#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nolva::cli {
namespace {

using Args = std::vector<std::string>;

TEST(ParseHoldSeconds, AcceptsAnUnsignedDecimalAboveZero) {
  struct Case {
    std::string_view name, text;
    std::optional<std::uint64_t> want;
    std::string_view error;
  };
  const std::string_view positive = "--hold-seconds must be a positive integer";
  const std::string_view zero = "--hold-seconds must be greater than zero";
  const Case cases[] = {
      {"plain", "7", 7, ""},
      {"one plus sign", "+7", 7, ""},
      {"leading zeros", "007", 7, ""},
      {"largest", "18446744073709551615", UINT64_MAX, ""},
      {"zero", "0", std::nullopt, zero},
      {"plus zero", "+0", std::nullopt, zero},
      {"many zeros", "000", std::nullopt, zero},
      {"empty", "", std::nullopt, positive},
      {"lone plus", "+", std::nullopt, positive},
      {"lone minus", "-", std::nullopt, positive},
      {"negative", "-3", std::nullopt, positive},
      {"minus zero", "-0", std::nullopt, positive},
      {"two plus signs", "++7", std::nullopt, positive},
      {"letters", "abc", std::nullopt, positive},
      {"trailing letter", "7s", std::nullopt, positive},
      {"blank around", " 7", std::nullopt, positive},
      {"decimal point", "1.5", std::nullopt, positive},
      {"one past the largest", "18446744073709551616", std::nullopt, positive},
      {"far too large", "99999999999999999999999", std::nullopt, positive},
      {"non-ASCII digit", "\xd9\xa3", std::nullopt, positive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_hold_seconds(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ParseRunArgs, TakesTheBrokerUrlInEitherForm) {
  struct Case {
    std::string_view name;
    Args args;
    std::optional<std::string> want_url;
    std::string_view error;
  };
  const Case cases[] = {
      {"nothing", {}, std::nullopt, ""},
      {"separate value", {"--broker-url", "wss://b/x"}, "wss://b/x", ""},
      {"joined value", {"--broker-url=wss://b/x"}, "wss://b/x", ""},
      {"later wins", {"--broker-url", "a", "--broker-url", "b"}, "b", ""},
      {"later joined wins", {"--broker-url", "a", "--broker-url=c"}, "c", ""},
      {"repeated prefix removed", {"--broker-url=--broker-url=x"}, "x", ""},
      {"empty joined value is present", {"--broker-url="}, "", ""},
      {"value that looks like an option", {"--broker-url", "--bogus"}, "--bogus", ""},
      {"value with an equals sign", {"--broker-url=ws://h/?a=b"}, "ws://h/?a=b", ""},
      {"help stops the walk", {"--broker-url", "a", "-h", "--bogus"}, "a", ""},
      {"missing value", {"--broker-url"}, std::nullopt, "--broker-url requires a value"},
      {"unknown", {"--bogus"}, std::nullopt, "unknown run argument: --bogus"},
      {"smoke option", {"--hold-seconds", "5"}, std::nullopt,
       "unknown run argument: --hold-seconds"},
      {"prefix without equals", {"--broker-urlx"}, std::nullopt,
       "unknown run argument: --broker-urlx"},
      {"positional", {"wss://b/x"}, std::nullopt, "unknown run argument: wss://b/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_broker_run_args(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->broker_url, c.want_url);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ParseSmokeArgs, TakesTheUrlAndTheHold) {
  struct Case {
    std::string_view name;
    Args args;
    uplink::BrokerSmokeOptions want;
    std::string_view error;
  };
  const Case cases[] = {
      {"defaults", {}, {std::nullopt, 5}, ""},
      {"both, separate", {"--broker-url", "ws://h/", "--hold-seconds", "9"}, {"ws://h/", 9}, ""},
      {"both, joined", {"--hold-seconds=+7", "--broker-url=ws://h/"}, {"ws://h/", 7}, ""},
      {"repeated prefix removed", {"--hold-seconds=--hold-seconds=7"}, {std::nullopt, 7}, ""},
      {"later hold wins", {"--hold-seconds", "1", "--hold-seconds=2"}, {std::nullopt, 2}, ""},
      {"empty joined url", {"--broker-url="}, {"", 5}, ""},
      {"help stops the walk", {"--hold-seconds", "3", "help", "--hold-seconds", "0"},
       {std::nullopt, 3}, ""},
      {"missing hold", {"--hold-seconds"}, {}, "--hold-seconds requires a value"},
      {"missing url", {"--hold-seconds", "3", "--broker-url"}, {},
       "--broker-url requires a value"},
      {"empty joined hold", {"--hold-seconds="}, {}, "--hold-seconds must be a positive integer"},
      {"zero", {"--hold-seconds", "0"}, {}, "--hold-seconds must be greater than zero"},
      {"negative", {"--hold-seconds", "-3"}, {}, "--hold-seconds must be a positive integer"},
      {"bad hold after a good url", {"--broker-url", "u", "--hold-seconds=x"}, {},
       "--hold-seconds must be a positive integer"},
      {"unknown", {"--verbose"}, {}, "unknown broker-smoke argument: --verbose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_broker_smoke_args(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(WantsHelp, SeesHelpWordsInAnyPosition) {
  struct Case {
    std::string_view name;
    Args args;
    bool want;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"long", {"--help"}, true},
      {"word", {"help"}, true},
      {"short", {"-h"}, true},
      {"in a value position", {"--broker-url", "--help"}, true},
      {"after an unknown argument", {"--bogus", "-h"}, true},
      {"joined is not help", {"--broker-url=--help"}, false},
      {"case matters", {"--HELP", "Help", "-H"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(broker_run_args_wants_help(c.args), c.want);
    EXPECT_EQ(broker_smoke_args_wants_help(c.args), c.want);
  }
}

}  // namespace
}  // namespace nolva::cli
