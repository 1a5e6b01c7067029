#include "broker/ws_client.hpp"

#include <openssl/pem.h>

#include <stdexcept>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

namespace nolva::test {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

std::string host_of(const UiRequest& request) {
  return request.host.empty() ? "127.0.0.1:" + std::to_string(request.port) : request.host;
}

std::shared_ptr<ssl::context> client_context(const std::string& ca_pem) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->add_certificate_authority(net::buffer(ca_pem));
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

template <class Stream>
HttpReply exchange(Stream& stream, const UiRequest& request, std::string_view method) {
  http::request<http::empty_body> req{http::string_to_verb(method), request.target, 11};
  req.set(http::field::host, host_of(request));
  for (const auto& [name, value] : request.headers) req.set(name, value);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  if (method == "HEAD") parser.skip(true);
  http::read(stream, buffer, parser);
  HttpReply reply;
  reply.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  reply.body = parser.get().body();
  return reply;
}

}  // namespace

HttpReply http_get(const UiRequest& request, std::string_view method) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), request.port));
  if (!request.preamble.empty()) net::write(socket, net::buffer(request.preamble));
  if (!request.ca_pem) return exchange(socket, request, method);
  auto context = client_context(*request.ca_pem);
  beast::ssl_stream<tcp::socket> stream(std::move(socket), *context);
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.handshake(ssl::stream_base::client);
  return exchange(stream, request, method);
}

struct UiClient::Impl {
  net::io_context ioc;
  std::shared_ptr<ssl::context> tls;
  std::variant<std::monostate, websocket::stream<beast::tcp_stream>,
               websocket::stream<beast::ssl_stream<beast::tcp_stream>>>
      ws;
  unsigned refused = 0;
  bool ended = false;
  bool reading = false;
  std::optional<beast::error_code> read_result;
  beast::flat_buffer buffer;
  std::optional<unsigned> close_code;

  template <class F>
  void visit(F&& f) {
    std::visit(
        [&](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) f(s);
        },
        ws);
  }

  template <class Ws>
  void handshake(Ws& stream, const UiRequest& request) {
    stream.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      for (const auto& [name, value] : request.headers) req.set(name, value);
    }));
    websocket::response_type response;
    beast::error_code ec;
    stream.handshake(response, host_of(request), request.target, ec);
    if (ec) {
      refused = response.result_int() ? response.result_int() : 1;
      ended = true;
    }
    stream.read_message_max(64u << 20);
  }

  // Runs the loop until the pending read finishes or `timeout` passes.
  bool read_one(std::chrono::milliseconds timeout) {
    if (ended) return false;
    if (!reading) {
      reading = true;
      read_result.reset();
      visit([&](auto& s) {
        s.async_read(buffer, [this](beast::error_code ec, std::size_t) {
          reading = false;
          read_result = ec;
        });
      });
    }
    ioc.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!read_result && std::chrono::steady_clock::now() < deadline) {
      ioc.run_one_for(deadline - std::chrono::steady_clock::now());
    }
    if (!read_result) return false;
    if (*read_result) {
      ended = true;
      visit([&](auto& s) {
        if (s.reason().code != websocket::close_code::none) close_code = static_cast<unsigned>(s.reason().code);
      });
      return false;
    }
    return true;
  }
};

UiClient::UiClient(const UiRequest& request) : impl_(std::make_unique<Impl>()) {
  tcp::socket socket(impl_->ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), request.port));
  if (!request.preamble.empty()) net::write(socket, net::buffer(request.preamble));
  if (request.ca_pem) {
    impl_->tls = client_context(*request.ca_pem);
    auto& ws = impl_->ws.emplace<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
        beast::tcp_stream(std::move(socket)), *impl_->tls);
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
    ws.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
    ws.next_layer().handshake(ssl::stream_base::client);
    impl_->handshake(ws, request);
  } else {
    auto& ws = impl_->ws.emplace<websocket::stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)));
    impl_->handshake(ws, request);
  }
}

UiClient::~UiClient() = default;

bool UiClient::connected() const { return impl_->refused == 0; }
unsigned UiClient::refused_status() const { return impl_->refused; }
std::optional<unsigned> UiClient::close_code() const { return impl_->close_code; }

std::string UiClient::peer_certificate_pem() const {
  auto* ws = std::get_if<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(&impl_->ws);
  if (!ws) return {};
  X509* cert = SSL_get1_peer_certificate(ws->next_layer().native_handle());
  if (!cert) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

void UiClient::send(const std::string& text) {
  impl_->visit([&](auto& s) {
    s.text(true);
    s.write(net::buffer(text));
  });
}

std::optional<std::string> UiClient::read_text(std::chrono::milliseconds timeout) {
  if (!impl_->read_one(timeout)) return std::nullopt;
  std::string text = beast::buffers_to_string(impl_->buffer.data());
  impl_->buffer.consume(impl_->buffer.size());
  return text;
}

std::optional<boost::json::value> UiClient::read(std::chrono::milliseconds timeout) {
  auto text = read_text(timeout);
  if (!text) return std::nullopt;
  return boost::json::parse(*text);
}

std::optional<boost::json::value> UiClient::wait_for(std::string_view type,
                                                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = read(left);
    if (!message) return std::nullopt;
    const auto* content = message->as_object().if_contains("content");
    if (content && content->is_object()) {
      const auto* t = content->as_object().if_contains("type");
      if (t && t->is_string() && t->get_string() == type) return message;
    }
    skipped.push_back(std::move(*message));
  }
  return std::nullopt;
}

bool UiClient::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->ended && std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (impl_->read_one(left)) impl_->buffer.consume(impl_->buffer.size());
  }
  return impl_->ended;
}

}  // namespace nolva::test
