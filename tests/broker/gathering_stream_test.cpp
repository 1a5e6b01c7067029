// The write-gathering layer over a socket pair whose reader reads when the test says: bytes
// come out in the order written whatever the socket takes at a time, a write completes early
// only while the layer holds at most its bound, and a socket that goes away with writes
// pending fails them and keeps nothing.
#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "broker/detail/gathering_stream.hpp"
#include "support/fake_broker/test_pki.hpp"

namespace nolva::broker::detail {
namespace {

namespace net = boost::asio;
using boost::beast::error_code;
using Socket = net::local::stream_protocol::socket;

// Each message its own bytes, so a byte out of place shows.
std::string message(std::size_t index, std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((index * 31 + i * 7) % 251);
  return text;
}

struct Pair {
  Pair() {
    Socket writer(ioc);
    net::local::connect_pair(writer, reader);
    // Small kernel buffers: the socket takes a write a piece at a time.
    int small = 4096;
    ::setsockopt(writer.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(reader.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stream.emplace(std::move(writer));
  }

  // Runs what is ready until nothing is: with a reader that does not read, the state is then
  // stable.
  void settle() {
    ioc.restart();
    while (ioc.poll() > 0) {
    }
  }

  // Writes the messages one after another, as a WebSocket stream does.
  struct WriteChain {
    WriteChain(GatheringStream<Socket>& s, std::vector<std::string> m) : stream(s), messages(std::move(m)) {}
    GatheringStream<Socket>& stream;
    std::vector<std::string> messages;
    std::shared_ptr<int> alive = std::make_shared<int>(0);  // copied into every handler
    std::size_t done = 0;
    std::size_t accepted = 0;  // bytes the completions reported
    error_code failed;

    void next() {
      if (done == messages.size()) return;
      net::async_write(stream, net::buffer(messages[done]), [this, keep = alive](error_code ec, std::size_t n) {
        accepted += n;
        if (ec) {
          failed = ec;
          return;
        }
        ++done;
        next();
      });
    }
  };

  WriteChain& write_all(std::vector<std::string> messages) {
    chain = std::make_unique<WriteChain>(*stream, std::move(messages));
    chain->next();
    return *chain;
  }

  std::string read_all(std::size_t size) {
    std::string got(size, '\0');
    net::async_read(reader, net::buffer(got), [](error_code ec, std::size_t) { EXPECT_FALSE(ec) << ec.message(); });
    ioc.restart();
    ioc.run();
    return got;
  }

  net::io_context ioc;
  Socket reader{ioc};
  std::optional<GatheringStream<Socket>> stream;
  std::unique_ptr<WriteChain> chain;
};

std::string joined(const std::vector<std::string>& messages) {
  std::string all;
  for (const auto& m : messages) all += m;
  return all;
}

TEST(GatheringStream, KeepsTheOrderWrittenThroughPartialWrites) {
  // Small messages that gather, and writes at, around and well past the bound.
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 300; ++i) sizes.push_back(1 + (i * 97) % 3000);
  for (std::size_t big : {kGatherLimit - 1, kGatherLimit, kGatherLimit + 1, 3 * kGatherLimit + 5}) {
    sizes.push_back(big);
    sizes.push_back(17);
  }
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < sizes.size(); ++i) messages.push_back(message(i, sizes[i]));
  std::string expected = joined(messages);

  Pair pair;
  auto& chain = pair.write_all(messages);
  std::string got = pair.read_all(expected.size());

  EXPECT_FALSE(chain.failed) << chain.failed.message();
  EXPECT_EQ(chain.done, messages.size());
  EXPECT_EQ(chain.accepted, expected.size());
  EXPECT_TRUE(got == expected) << "the bytes came out of order or changed";
  EXPECT_EQ(pair.stream->held(), 0u);
}

TEST(GatheringStream, AWriteBeyondTheBoundWaitsForTheSocket) {
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < 400; ++i) messages.push_back(message(i, 1000));  // 400 KB, far past what fits
  Pair pair;
  auto& chain = pair.write_all(messages);
  pair.settle();

  // Nobody reads: what was accepted is in the socket or held, and held is the bound exactly.
  ASSERT_LT(chain.done, messages.size());
  EXPECT_EQ(pair.stream->held(), kGatherLimit);
  // (the waiting message may have part of it in already).
  std::size_t out = pair.reader.available() + pair.stream->held();
  EXPECT_GE(out, chain.accepted);
  EXPECT_LT(out, chain.accepted + messages[chain.done].size());

  // Reading lets every write complete, in order.
  std::string expected = joined(messages);
  std::string got = pair.read_all(expected.size());
  EXPECT_EQ(chain.done, messages.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(pair.stream->held(), 0u);
}

TEST(GatheringStream, ASocketGoneWithWritesPendingFailsThemAndKeepsNothing) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> cut;
    bool stream_left;
  };
  const Case cases[] = {
      {"socket closed", [](Pair& p) { p.stream->next_layer().close(); }, true},
      {"peer gone", [](Pair& p) { p.reader.close(); }, true},
      {"stream destroyed", [](Pair& p) { p.stream.reset(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < 200; ++i) messages.push_back(message(i, 1000));
    Pair pair;
    auto& chain = pair.write_all(messages);
    pair.settle();
    ASSERT_EQ(pair.stream->held(), kGatherLimit) << "a write should be waiting";

    c.cut(pair);
    pair.ioc.restart();
    pair.ioc.run();  // returns: nothing is left waiting
    EXPECT_TRUE(chain.failed) << "the waiting write completed without an error";
    EXPECT_LT(chain.done, messages.size());
    EXPECT_EQ(chain.alive.use_count(), 1) << "a completion handler is still held";

    if (c.stream_left) {
      EXPECT_EQ(pair.stream->held(), 0u);
      // Later writes and a flush fail at once, never inline.
      std::string late = "late";
      std::optional<error_code> write_result, flush_result;
      pair.stream->async_write_some(net::buffer(late), [&](error_code ec, std::size_t) { write_result = ec; });
      pair.stream->async_flush([&](error_code ec) { flush_result = ec; });
      EXPECT_FALSE(write_result);
      pair.ioc.restart();
      pair.ioc.run();
      ASSERT_TRUE(write_result && flush_result);
      EXPECT_TRUE(*write_result);
      EXPECT_TRUE(*flush_result);
    }
  }
}

TEST(GatheringStream, AFailedSocketWriteClosesTheSocketThoughEveryWriteHadCompleted) {
  // The writer has nothing waiting (the message completed on copy), so only closing the
  // socket tells the connection's reading side that its peer cannot be written to.
  Pair pair;
  auto& chain = pair.write_all({message(0, 100)});
  pair.reader.close();
  pair.settle();
  EXPECT_EQ(chain.done, 1u);
  EXPECT_FALSE(chain.failed);
  EXPECT_FALSE(pair.stream->next_layer().is_open());
}

// A TLS write in flight works on the TLS stream's own memory until it completes: the layer
// keeps that stream while it does, and dropping the layer ends the write at once (ASan shows
// the fault without it).
TEST(GatheringStream, ATlsWriteInFlightOutlivesTheDroppedLayerSafely) {
  using Tls = net::ssl::stream<Socket>;
  test::TestCa ca("gathering test CA");
  auto identity = ca.issue("DNS:localhost");
  net::ssl::context server_tls(net::ssl::context::tls_server), client_tls(net::ssl::context::tls_client);
  server_tls.use_certificate_chain(net::buffer(identity.cert_pem));
  server_tls.use_private_key(net::buffer(identity.key_pem), net::ssl::context::pem);

  net::io_context ioc;
  Socket writer(ioc), reader(ioc);
  net::local::connect_pair(writer, reader);
  int small = 4096;
  ::setsockopt(writer.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(reader.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto stream = std::make_unique<GatheringStream<Tls>>(Tls(std::move(writer), server_tls));
  Tls client(std::move(reader), client_tls);
  error_code server_handshake, client_handshake;
  stream->next_layer().async_handshake(net::ssl::stream_base::server, [&](error_code ec) { server_handshake = ec; });
  client.async_handshake(net::ssl::stream_base::client, [&](error_code ec) { client_handshake = ec; });
  ioc.run();
  ASSERT_FALSE(server_handshake) << server_handshake.message();
  ASSERT_FALSE(client_handshake) << client_handshake.message();

  // The client never reads: the write completes on copy, the socket write stays in flight.
  std::string text = message(0, 30000);
  std::optional<error_code> written;
  net::async_write(*stream, net::buffer(text), [&](error_code ec, std::size_t) { written = ec; });
  ioc.restart();
  while (ioc.poll() > 0) {
  }
  ASSERT_TRUE(written && !*written);
  ASSERT_GT(stream->held(), 0u) << "the socket took everything; the write in flight is gone";

  stream.reset();
  ioc.restart();
  ioc.run();  // returns: the write in flight ended with the layer
  char byte;
  error_code ec;
  client.next_layer().read_some(net::buffer(&byte, 1), ec);
  while (!ec) client.next_layer().read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::eof) << "the socket was left open";
}

TEST(GatheringStream, FlushCompletesOnceTheSocketHasEverything) {
  Pair pair;
  std::string text = message(1, 3 * kGatherLimit);
  std::size_t accepted = 0;
  bool flushed = false;
  net::async_write(*pair.stream, net::buffer(text), [&](error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    accepted = n;
    pair.stream->async_flush([&](error_code ec2) {
      EXPECT_FALSE(ec2);
      flushed = true;
    });
  });
  pair.settle();
  EXPECT_FALSE(flushed) << "flushed while the reader held the bytes back";
  std::string got = pair.read_all(text.size());
  EXPECT_TRUE(flushed);
  EXPECT_EQ(accepted, text.size());
  EXPECT_TRUE(got == text);
}

}  // namespace
}  // namespace nolva::broker::detail
