// presence.json's round trip and refusals, when it may be written, and the connection caps.
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "broker/detail/caps.hpp"
#include "broker/detail/presence.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nolva::broker::detail {
namespace {

using namespace std::chrono_literals;

TEST(Presence, RoundTripsAndRefusesWhatIsNotABrokersFile) {
  const PresenceFile two{4242, {"m\"1", "m2"}};
  EXPECT_EQ(encode_presence(two), "{\"pid\":4242,\"online\":[\"m\\\"1\",\"m2\"]}\n");
  EXPECT_EQ(encode_presence(PresenceFile{7, {}}), "{\"pid\":7,\"online\":[]}\n");
  struct Case {
    std::string name, text;
    std::string error;  // empty: reads as `two`
  };
  const Case cases[] = {
      {"as written", encode_presence(two), ""},
      {"keys in another order, unknown keys", R"({"x":1,"online":["m\"1","m2"],"pid":4242})", ""},
      {"not JSON", R"({"pid":)", "?"},
      {"not an object", "[]", "not a JSON object"},
      {"no pid", R"({"online":[]})", "no broker pid"},
      {"pid 1", R"({"pid":1,"online":[]})", "no broker pid"},
      {"pid 0", R"({"pid":0,"online":[]})", "no broker pid"},
      {"pid negative", R"({"pid":-5,"online":[]})", "no broker pid"},
      {"pid null", R"({"pid":null,"online":[]})", "no broker pid"},
      {"pid not an integer", R"({"pid":4242.0,"online":[]})", "no broker pid"},
      {"pid a string", R"({"pid":"4242","online":[]})", "no broker pid"},
      {"pid beyond any process", R"({"pid":99999999999,"online":[]})", "no broker pid"},
      {"no list", R"({"pid":4242})", "no list of online machines"},
      {"list null", R"({"pid":4242,"online":null})", "no list of online machines"},
      {"list an object", R"({"pid":4242,"online":{}})", "no list of online machines"},
      {"a number in the list", R"({"pid":4242,"online":[1]})", "a machine id that is not a string"},
      {"a repeated key", R"({"pid":4242,"pid":4243,"online":[]})", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decode_presence(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, two);
    } else {
      ASSERT_FALSE(read);
      if (c.error != "?") {
        EXPECT_EQ(read.error(), c.error);
      }
    }
  }
}

TEST(Presence, IsWrittenWholeAndReadBackWithThePathInErrors) {
  test::TempDir dir;
  auto missing = read_presence(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("presence.json"), std::string::npos);
  ASSERT_TRUE(write_presence(dir.path(), PresenceFile{99, {"a"}}));
  auto read = read_presence(dir.path());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (PresenceFile{99, {"a"}}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".presence.json.tmp"));
  test::write_file(dir.path() / "presence.json", "{\"online\":[]}");
  EXPECT_EQ(read_presence(dir.path()).error(),
            "cannot parse " + (dir.path() / "presence.json").string() + ": no broker pid");
}

TEST(Presence, IsWrittenAtMostOnceASecond) {
  using Clock = PresencePacer::Clock;
  const Clock::time_point t0{std::chrono::hours(1)};
  struct Case {
    std::string name;
    std::optional<Clock::duration> last_write;  // before t0
    Clock::time_point due;
  };
  const Case cases[] = {
      {"never written: at once", std::nullopt, t0},
      {"written long ago: at once", 5s, t0},
      {"written exactly a second ago: at once", 1s, t0},
      {"written just now: a second after it", 0s, t0 + 1s},
      {"written 300 ms ago: 700 ms from now", 300ms, t0 + 700ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PresencePacer pacer;
    if (c.last_write) pacer.wrote(t0 - *c.last_write);
    EXPECT_EQ(pacer.due(t0), c.due);
  }
}

TEST(Caps, HoldPlacesUntilTheirSlotsGo) {
  Caps caps(Caps::Limits{3, 2, 1});
  {
    CapSlot first = caps.handshake("10.0.0.1");
    EXPECT_TRUE(first.held());
    EXPECT_FALSE(caps.handshake("10.0.0.1").held());  // one in flight per address
    EXPECT_TRUE(caps.handshake("10.0.0.2").held());
  }
  EXPECT_TRUE(caps.handshake("10.0.0.1").held());  // given back

  struct Step {
    std::string user;
    bool replacing;
    Caps::Refused want;
  };
  std::vector<CapSlot> held;
  const Step steps[] = {
      {"alice", false, Caps::Refused::None},
      {"alice", false, Caps::Refused::None},
      {"alice", false, Caps::Refused::TooManyUserConnections},
      {"bob", false, Caps::Refused::None},
      {"carol", false, Caps::Refused::TooManyConnections},
      {"alice", true, Caps::Refused::None},  // a daemon replacing its own connection
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.user);
    auto [slot, refused] = caps.connection(s.user, s.replacing);
    EXPECT_EQ(refused, s.want);
    EXPECT_EQ(slot.held(), s.want == Caps::Refused::None);
    if (slot.held()) held.push_back(std::move(slot));
  }
  EXPECT_EQ(caps.connections(), 4u);
  held.clear();
  EXPECT_EQ(caps.connections(), 0u);
  EXPECT_EQ(caps.connection("carol", false).second, Caps::Refused::None);
}

}  // namespace
}  // namespace nolva::broker::detail
