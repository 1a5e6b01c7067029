// What nodes write for each other: node and connection ids, subjects, the bus message's head
// line and presence values, and what a node refuses to read.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/detail/cluster_accounts.hpp"
#include "broker/detail/cluster_records.hpp"
#include "broker/detail/login_sessions.hpp"

namespace nolva::broker::detail {
namespace {

namespace route = protocol::route;

TEST(ClusterRecords, NodeIdsAreTokensAndConnectionIdsNameTheirNode) {
  struct Case {
    std::string id;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{"n1", true}, {"node-2", true}, {std::string(32, 'a'), true},
                                         {"", false}, {std::string(33, 'a'), false}, {"a.b", false},
                                         {"a_b", false}, {"a b", false}, {"*", false}, {"é", false}}) {
    EXPECT_EQ(valid_node_id(c.id), c.valid) << c.id;
  }
  std::string id = cluster_connection_id("node-2");
  EXPECT_EQ(id.size(), std::string("conn_node-2_").size() + 16);
  EXPECT_EQ(node_of_connection(id), "node-2");
  EXPECT_NE(cluster_connection_id("node-2"), id);
  for (const char* single : {"conn_0123456789abcdef", "u1", "", "conn_"}) EXPECT_EQ(node_of_connection(single), "") << single;
}

TEST(ClusterRecords, SubjectsAndKeysStayValidForAnyId) {
  EXPECT_EQ(ui_subject("alice"), "nolva.u.alice.ui");
  EXPECT_EQ(daemon_subject("alice", "mach_1"), "nolva.u.alice.d.mach_1");
  EXPECT_EQ(node_subject("n1"), "nolva.n.n1");
  EXPECT_EQ(machine_key("mach_1"), "m.mach_1");
  EXPECT_EQ(console_key("alice", "n1"), "i.alice.n1");
  // A user id with a dot or an @ is one token, not two.
  std::string odd = ui_subject("a.b@c");
  EXPECT_EQ(std::count(odd.begin(), odd.end(), '.'), 3) << odd;
  EXPECT_NE(ui_subject("a.b"), ui_subject("a_b"));
}

TEST(ClusterRecords, ABusMessageCarriesItsHeadAndTheTextUntouched) {
  const std::string text = "{\"v\":1,\n \"id\":\"e\\u00e9\"}\n";  // newlines of its own
  for (const BusHeader& h : std::vector<BusHeader>{
           {"A", "alice", BusHeader::Control::None, true, "m1", route::AllUserUis{}, {}, 0},
           {"A", "a\"l\\ice", BusHeader::Control::None, true, "m1", route::MachineSubscribers{"m\"1"}, {}, 0},
           {"node-2", "alice", BusHeader::Control::None, false, "conn_node-2_0123456789abcdef", route::Daemon{"m1"}, {}, 0},
           {"A", "alice", BusHeader::Control::None, false, "c1", route::AllUserDaemons{}, {}, 0},
           {"A", "alice", BusHeader::Control::None, true, "m1", route::Connection{"conn_B_0123456789abcdef"}, {}, 0},
           {"A", "alice", BusHeader::Control::None, true, "m1", route::AllUserUis{}, "0123456789ab", 1},
           {"A", "alice", BusHeader::Control::None, false, "c1", route::Daemon{"m1"}, "0123456789ab",
            18446744073709551615u}}) {
    std::string data = encode_bus_message(h, text);
    EXPECT_EQ(data.find(text), data.size() - text.size());
    auto decoded = decode_bus_message(data);
    ASSERT_TRUE(decoded) << data;
    EXPECT_EQ(decoded->header, h);
    EXPECT_EQ(decoded->text, text);
  }
}

TEST(ClusterRecords, TheHeadLineNamesTheSendersRunAndTheMessagesNumber) {
  BusHeader h{"node-2", "alice", BusHeader::Control::None, true, "m1", route::AllUserUis{}, "a1b2c3d4e5f6", 42};
  EXPECT_EQ(encode_bus_message(h, "{}"),
            R"({"origin":"node-2","instance":"a1b2c3d4e5f6","seq":42,"user":"alice",)"
            R"("sender":{"kind":"daemon","machineId":"m1"},"to":{"kind":"allUserUis"}})" "\n{}");
  BusHeader hold{"A", "alice", BusHeader::Control::Hold, false, {}, route::AllUserDaemons{}, "a1b2c3d4e5f6", 7};
  EXPECT_EQ(encode_bus_message(hold, {}), R"({"origin":"A","instance":"a1b2c3d4e5f6","seq":7,"user":"alice","control":"hold"})" "\n");
  auto decoded = decode_bus_message(encode_bus_message(hold, {}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header.instance, "a1b2c3d4e5f6");
  EXPECT_EQ(decoded->header.seq, 7u);
  // Twelve hex digits: held in the string itself, no allocation per message read.
  std::string instance = new_bus_instance();
  EXPECT_EQ(instance.size(), 12u);
  EXPECT_EQ(instance.find_first_not_of("0123456789abcdef"), std::string::npos) << instance;
  EXPECT_NE(new_bus_instance(), instance);
}

TEST(ClusterRecords, AControlMessageIsItsHeadAlone) {
  for (auto control : {BusHeader::Control::Hold, BusHeader::Control::Release, BusHeader::Control::Lost}) {
    BusHeader h{"A", "alice", control, false, {}, route::AllUserDaemons{}, {}, 0};
    auto decoded = decode_bus_message(encode_bus_message(h, "ignored"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header.control, control);
    EXPECT_EQ(decoded->header.user, "alice");
    EXPECT_EQ(decoded->text, "");
  }
  EXPECT_FALSE(decode_bus_message(R"({"origin":"A","user":"a","control":"stop"})" "\n"));
  EXPECT_FALSE(decode_bus_message(R"({"origin":"A","user":"a","control":1})" "\n"));
  // An acknowledgement says how many bytes it covers, and nothing else will do.
  BusHeader ack{"B", "alice", BusHeader::Control::Ack, false, {}, route::AllUserDaemons{}, "a1b2c3d4e5f6", 3, 262144};
  EXPECT_EQ(encode_bus_message(ack, {}),
            R"({"origin":"B","instance":"a1b2c3d4e5f6","seq":3,"user":"alice","control":"ack","bytes":262144})" "\n");
  auto decoded = decode_bus_message(encode_bus_message(ack, {}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header.control, BusHeader::Control::Ack);
  EXPECT_EQ(decoded->header.origin, "B");
  EXPECT_EQ(decoded->header.user, "alice");
  EXPECT_EQ(decoded->header.bytes, 262144u);
  for (const char* bad : {R"({"origin":"A","user":"a","control":"ack"})" "\n",
                          R"({"origin":"A","user":"a","control":"ack","bytes":-1})" "\n",
                          R"({"origin":"A","user":"a","control":"ack","bytes":"9"})" "\n"})
    EXPECT_FALSE(decode_bus_message(bad)) << bad;
}

TEST(ClusterRecords, ALargeBusMessageGoesInChunksThatPutItBackTogether) {
  std::string small(kBusChunk, 's');
  EXPECT_EQ(chunk_bus_message(BusPlace{"A", "a1b2c3d4e5f6", 5}, 1, small), std::vector<std::string>{small});
  std::string large;
  for (std::size_t i = 0; large.size() < 2 * kBusChunk + 10; ++i) large += std::to_string(i) + "\n";
  auto chunks = chunk_bus_message(BusPlace{"node-2", "a1b2c3d4e5f6", 5}, 7, large);
  ASSERT_EQ(chunks.size(), 3u);
  std::string whole;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    bool malformed = true;
    auto chunk = decode_bus_chunk(chunks[i], malformed);
    ASSERT_TRUE(chunk) << i;
    EXPECT_FALSE(malformed);
    EXPECT_EQ(chunk->origin, "node-2");
    EXPECT_EQ(chunk->instance, "a1b2c3d4e5f6");
    EXPECT_EQ(chunk->seq, 5 + i) << "each part numbered in turn";
    EXPECT_EQ(chunk->id, 7u);
    EXPECT_EQ(chunk->index, i);
    EXPECT_EQ(chunk->count, 3u);
    EXPECT_LE(chunk->bytes.size(), kBusChunk);
    whole += chunk->bytes;
  }
  EXPECT_EQ(whole, large);
  // A bus that takes less: chunks that fit it, head line included.
  for (const auto& chunk :
       chunk_bus_message(BusPlace{"node-2", "a1b2c3d4e5f6", std::uint64_t{1} << 60}, 8, large, bus_chunk_size(64 << 10)))
    EXPECT_LE(chunk.size(), std::size_t{64} << 10);
  EXPECT_EQ(bus_chunk_size(std::size_t{1} << 20), kBusChunk);

  bool malformed = true;
  EXPECT_FALSE(decode_bus_chunk(R"({"origin":"A","user":"a"})" "\nx", malformed));
  EXPECT_FALSE(malformed) << "an ordinary message is no chunk";
  for (const std::string& bad : std::vector<std::string>{
           R"({"chunk":[1,0,2]})" "\nx", R"({"chunk":[1,2,2],"origin":"A"})" "\nx",
           R"({"chunk":[1,0,1],"origin":"A"})" "\nx", R"({"chunk":[1,0],"origin":"A"})" "\nx",
           R"({"chunk":[1,-1,2],"origin":"A"})" "\nx", R"({"chunk":[1,0,2],"origin":"A"})",
           R"({"chunk":[1,0,100000],"origin":"A"})" "\nx",
           R"({"chunk":[1,0,2],"origin":"A","instance":"a1b2c3d4e5f6"})" "\nx",
           R"({"chunk":[1,0,2],"origin":"A","instance":"a1b2c3d4e5f6","seq":0})" "\nx"}) {
    EXPECT_FALSE(decode_bus_chunk(bad, malformed)) << bad;
    EXPECT_TRUE(malformed) << bad;
  }
}

TEST(ClusterRecords, AMalformedBusMessageIsRefused) {
  const std::string tail = "\n{}";
  for (const std::string& head : std::vector<std::string>{
           "", "not json", "[]", R"({"user":"a","sender":{"kind":"ui","connectionId":"c"},"to":{"kind":"allUserUis"}})",
           R"({"origin":"A","user":"a","sender":{"kind":"robot","id":"c"},"to":{"kind":"allUserUis"}})",
           R"({"origin":"A","user":"a","sender":{"kind":"daemon"},"to":{"kind":"allUserUis"}})",
           R"({"origin":"A","user":"a","sender":{"kind":"ui","connectionId":"c"},"to":{"kind":"everyone"}})",
           R"({"origin":"A","user":"a","sender":{"kind":"ui","connectionId":"c"},"to":{"kind":"daemon"}})",
           R"({"origin":"A","user":7,"sender":{"kind":"ui","connectionId":"c"},"to":{"kind":"allUserUis"}})",
           R"({"origin":"A","instance":"a1","user":"a","sender":{"kind":"ui","connectionId":"c"},"to":{"kind":"allUserUis"}})",
           R"({"origin":"A","seq":3,"user":"a","sender":{"kind":"ui","connectionId":"c"},"to":{"kind":"allUserUis"}})",
           R"({"origin":"A","instance":"a1","seq":0,"user":"a","sender":{"kind":"ui","connectionId":"c"},"to":{"kind":"allUserUis"}})",
           R"({"origin":"A","instance":"a1","seq":-2,"user":"a","sender":{"kind":"ui","connectionId":"c"},"to":{"kind":"allUserUis"}})",
           R"({"origin":"A","instance":"a1","seq":"3","user":"a","sender":{"kind":"ui","connectionId":"c"},"to":{"kind":"allUserUis"}})",
           R"({"origin":"A","instance":7,"seq":3,"user":"a","sender":{"kind":"ui","connectionId":"c"},"to":{"kind":"allUserUis"}})",
           R"({"origin":"A","instance":"","seq":3,"user":"a","sender":{"kind":"ui","connectionId":"c"},"to":{"kind":"allUserUis"}})"}) {
    EXPECT_FALSE(decode_bus_message(head + tail)) << head;
  }
  EXPECT_FALSE(decode_bus_message(R"({"origin":"A","user":"a","sender":{"kind":"ui","connectionId":"c"},"to":{"kind":"allUserUis"}})"))
      << "no newline: no text";
}

TEST(ClusterRecords, ASkippedNumberIsAGapAndAnOldOneARepeat) {
  using Order = BusSequences::Order;
  struct Step {
    std::string origin, instance, subject;
    std::uint64_t seq;
    Order order;
    std::uint64_t missing = 0;
  };
  const std::string ui = "nolva.u.alice.ui", node = "nolva.n.B";
  BusSequences seen;
  for (const auto& s : std::vector<Step>{
           {"A", "run1", ui, 7, Order::Next},  // the first heard of: where this node joined
           {"A", "run1", ui, 8, Order::Next},
           {"A", "run1", node, 1, Order::Next},  // each subject numbered apart
           {"A", "run1", ui, 11, Order::Gap, 2},
           {"A", "run1", ui, 12, Order::Next},
           {"A", "run1", ui, 12, Order::Repeat},
           {"A", "run1", ui, 9, Order::Repeat},
           {"C", "run9", ui, 12, Order::Next},  // another node's numbers are its own
           {"C", "run9", ui, 14, Order::Gap, 1},
           {"A", "run1", node, 2, Order::Next},
           {"A", "run2", ui, 1, Order::Next},  // A started again: a fresh count
           {"A", "run2", node, 3, Order::Next},
           {"A", "run2", ui, 2, Order::Next},
           {"A", "run1", ui, 13, Order::Next},  // a late message of the old run starts over again
       }) {
    auto got = seen.receive(s.origin, s.instance, s.subject, s.seq);
    EXPECT_EQ(got.order, s.order) << s.origin << " " << s.instance << " " << s.subject << " " << s.seq;
    EXPECT_EQ(got.missing, s.missing) << s.origin << " " << s.subject << " " << s.seq;
  }

  // A subject listened to afresh expects nothing; a dead node's numbering is forgotten.
  seen.forget_subject(ui);
  EXPECT_EQ(seen.receive("C", "run9", ui, 40).order, Order::Next);
  EXPECT_EQ(seen.receive("A", "run1", ui, 50).order, Order::Next);
  EXPECT_EQ(seen.senders(), 2u);
  seen.forget_origin("C");
  EXPECT_EQ(seen.senders(), 1u);
  EXPECT_EQ(seen.receive("C", "run9", ui, 45).order, Order::Next);
}

TEST(ClusterRecords, PresenceValuesRoundTripAndRefuseWhatIsMissing) {
  MachinePresenceValue machine{"alice", "m1", "A", "conn_A_0123456789abcdef", "2026-01-01T00:00:00Z"};
  EXPECT_EQ(decode_machine_presence(encode_presence_value(machine)), machine);
  ConsolePresenceValue console{"a\"lice", "A"};
  EXPECT_EQ(decode_console_presence(encode_presence_value(console)), console);
  EXPECT_FALSE(decode_machine_presence(encode_presence_value(console)));
  EXPECT_FALSE(decode_machine_presence(R"({"user":"a","machine":"m","node":"A","connectionId":"c"})"));
  EXPECT_FALSE(decode_console_presence(R"({"user":"a"})"));
  EXPECT_FALSE(decode_console_presence(""));
}

TEST(ClusterRecords, TheAccountsMirrorFollowsTheBucketInWriteOrder) {
  MachineRecord m1{"m1", "alice", "one", "d1", "2026-01-01T00:00:00Z"};
  MachineRecord m2{"m.2", "bob", "two", "d2", "2026-01-02T00:00:00Z"};
  UiTokenRecord t1{"ui_1", "alice", "t1", "2026-01-01T00:00:00Z"};
  AccountsMirror mirror;
  auto put = [&](std::uint64_t revision, std::string key, std::string value) {
    return mirror.apply(bus::Entry{std::move(key), std::move(value), revision, false});
  };
  auto erase = [&](std::uint64_t revision, std::string key) { return mirror.apply(bus::Entry{std::move(key), "", revision, true}); };
  EXPECT_TRUE(put(1, machine_account_key("m.2"), encode_record(m2)));
  EXPECT_TRUE(put(2, token_account_key("ui_1"), encode_record(t1)));
  EXPECT_TRUE(put(3, machine_account_key("m1"), encode_record(m1)));
  EXPECT_FALSE(put(4, machine_account_key("m1"), encode_record(m1))) << "the same record again";
  EXPECT_FALSE(put(5, machine_account_key("m3"), "{}")) << "unreadable";
  EXPECT_FALSE(put(6, "x.other", encode_record(m1))) << "not an account";
  EXPECT_EQ(mirror.accounts(), Accounts({m2, m1}, {t1}));
  ASSERT_NE(mirror.accounts().machine("m.2"), nullptr);

  m2.credential_sha256 = "rotated";
  EXPECT_TRUE(put(7, machine_account_key("m.2"), encode_record(m2)));
  EXPECT_EQ(mirror.accounts(), Accounts({m2, m1}, {t1})) << "a rewritten record keeps its place";
  EXPECT_TRUE(erase(8, token_account_key("ui_1")));
  EXPECT_FALSE(erase(9, token_account_key("ui_1")));
  EXPECT_TRUE(erase(10, machine_account_key("m.2")));
  EXPECT_EQ(mirror.accounts(), Accounts({m1}, {}));
  EXPECT_EQ(decode_machine_record(encode_record(m1)), m1);
  EXPECT_EQ(decode_ui_token_record(encode_record(t1)), t1);
}

TEST(ClusterRecords, ALoginSessionFromAnotherNodeIsTakenWithinTheCaps) {
  LoginSession session{std::string(64, 'a'), "alice", "ui_1", 100, 200, 0};
  EXPECT_EQ(decode_login_session(encode_login_session(session))->cookie_sha256, session.cookie_sha256);
  EXPECT_FALSE(decode_login_session(R"({"sha256":"short","userId":"a","tokenId":"t","created":1,"expires":2})"));

  LoginSessions sessions(LoginLimits{2, 10, std::chrono::seconds(1000)});
  EXPECT_FALSE(sessions.insert(session, 200)) << "expired";
  EXPECT_TRUE(sessions.insert(session, 150));
  for (char c : {'b', 'c'}) {
    LoginSession more = session;
    more.cookie_sha256 = std::string(64, c);
    EXPECT_TRUE(sessions.insert(more, 150));
  }
  EXPECT_EQ(sessions.size(), 2u) << "two a token: the oldest goes";
  EXPECT_FALSE(sessions.contains_digest(std::string(64, 'a')));
  EXPECT_TRUE(sessions.end_digest(std::string(64, 'c')));
  EXPECT_FALSE(sessions.end_digest(std::string(64, 'c')));
  EXPECT_EQ(sessions.size(), 1u);
}

}  // namespace
}  // namespace nolva::broker::detail
