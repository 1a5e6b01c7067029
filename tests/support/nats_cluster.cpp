#include "support/nats_cluster.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/json.hpp>

#include "platform/unique_fd.hpp"

namespace nolva::test {

namespace fs = std::filesystem;

namespace {

platform::UniqueFd loopback_socket() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
  return fd;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// `count` distinct free ports of 127.0.0.1: all held open at once, so none is chosen twice.
std::vector<std::uint16_t> free_ports(std::size_t count) {
  std::vector<platform::UniqueFd> held;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < count; ++i) {
    auto fd = loopback_socket();
    auto address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:0");
    ports.push_back(ntohs(address.sin_port));
    held.push_back(std::move(fd));
  }
  return ports;
}

// The body of GET `path` on the monitoring port, or empty when it does not answer.
std::string http_get(std::uint16_t port, const std::string& path) {
  auto fd = loopback_socket();
  timeval timeout{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  auto address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  std::string response;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// The JSON object the monitoring port answers at `path`, or null.
boost::json::value monitor(std::uint16_t port, const std::string& path) {
  boost::system::error_code ec;
  auto value = boost::json::parse(http_get(port, path), ec);
  return ec ? boost::json::value() : value;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

NatsCluster::NatsCluster(Options options) : tls_(!options.tls_cert_pem.empty()) {
  int size = options.size;
  if (tls_) {
    std::ofstream(dir_.path() / "server-cert.pem") << options.tls_cert_pem;
    std::ofstream(dir_.path() / "server-key.pem") << options.tls_key_pem;
  }
  auto ports = free_ports(static_cast<std::size_t>(size) * 3);
  servers_.resize(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) {
    auto& server = servers_[static_cast<std::size_t>(i)];
    server.name = "n" + std::to_string(i + 1);
    server.client_port = ports[static_cast<std::size_t>(i) * 3];
    server.route_port = ports[static_cast<std::size_t>(i) * 3 + 1];
    server.monitor_port = ports[static_cast<std::size_t>(i) * 3 + 2];
    server.config = dir_.path() / (server.name + ".conf");
    server.log = dir_.path() / (server.name + ".log");
  }
  std::string routes;
  for (const auto& server : servers_)
    routes += (routes.empty() ? "" : ", ") + ("\"nats://127.0.0.1:" + std::to_string(server.route_port) + "\"");
  for (auto& server : servers_) {
    // Every listener on loopback, the monitoring one included (it would take every address
    // otherwise).
    std::ofstream config(server.config);
    config << "server_name: " << server.name << "\n"
           << "listen: \"127.0.0.1:" << server.client_port << "\"\n"
           << "http: \"127.0.0.1:" << server.monitor_port << "\"\n"
           << "jetstream {\n"
           << "  store_dir: \"" << (dir_.path() / server.name).string() << "\"\n"
           << "  max_memory_store: 256MB\n"
           << "  max_file_store: 1GB\n"
           << "}\n"
           << (tls_ ? "tls {\n  cert_file: \"" + (dir_.path() / "server-cert.pem").string() + "\"\n  key_file: \"" +
                          (dir_.path() / "server-key.pem").string() + "\"\n}\n"
                    : std::string())
           // One server alone runs JetStream without a cluster (a cluster of one never
           // elects a meta leader).
           << (size == 1 ? std::string()
                         : "cluster {\n  name: nolva\n  listen: \"127.0.0.1:" + std::to_string(server.route_port) +
                               "\"\n  routes: [" + routes + "]\n}\n");
  }
  std::vector<int> all;
  for (int i = 0; i < size; ++i) {
    start(servers_[static_cast<std::size_t>(i)]);
    all.push_back(i);
  }
  wait_ready(all, options.deadline);
}

NatsCluster::~NatsCluster() {
  for (int i = 0; i < size(); ++i) kill(i);
}

void NatsCluster::start(Server& server) {
  platform::SpawnOptions options;
  options.argv = {"nats-server", "-c", server.config.string(), "-l", server.log.string()};
  options.stdout_mode = platform::Stdio::Null;
  options.stderr_mode = platform::Stdio::Null;
  auto child = platform::spawn(options);
  if (!child) {
    if (child.error().code == std::errc::no_such_file_or_directory)
      throw std::runtime_error("nats-server is not installed (scripts/setup installs it)");
    throw std::runtime_error("cannot start nats-server: " + child.error().message());
  }
  server.process = std::move(*child);
}

std::string NatsCluster::url(int i) const {
  return (tls_ ? "tls://127.0.0.1:" : "nats://127.0.0.1:") + std::to_string(servers_.at(static_cast<std::size_t>(i)).client_port);
}

std::vector<std::string> NatsCluster::urls() const {
  std::vector<std::string> all;
  for (int i = 0; i < size(); ++i) all.push_back(url(i));
  return all;
}

pid_t NatsCluster::pid(int i) const {
  const auto& process = servers_.at(static_cast<std::size_t>(i)).process;
  return process.running() ? process.pid() : -1;
}

void NatsCluster::kill(int i) {
  auto& process = servers_.at(static_cast<std::size_t>(i)).process;
  if (!process.running()) return;
  (void)process.kill(SIGKILL);
  (void)process.wait();
}

void NatsCluster::restart(int i, std::chrono::milliseconds deadline) {
  kill(i);
  start(servers_.at(static_cast<std::size_t>(i)));
  wait_ready({i}, deadline);
}

std::string NatsCluster::log(int i) const { return read_all(servers_.at(static_cast<std::size_t>(i)).log); }

std::string NatsCluster::logs() const {
  std::string all;
  for (int i = 0; i < size(); ++i) all += "--- nats-server " + servers_[static_cast<std::size_t>(i)].name + "\n" + log(i);
  return all;
}

std::string NatsCluster::not_ready(int i) const {
  const auto& server = servers_.at(static_cast<std::size_t>(i));
  if (!server.process.running()) return server.name + " is not running";
  int peers = 0;
  for (const auto& other : servers_) peers += (&other != &server && other.process.running()) ? 1 : 0;
  auto routes = monitor(server.monitor_port, "/routez");
  if (!routes.is_object()) return server.name + " does not answer on its monitoring port";
  const auto* count = routes.as_object().if_contains("num_routes");
  if (count == nullptr || !count->is_int64() || count->as_int64() < peers)
    return server.name + " is routed to fewer than " + std::to_string(peers) + " servers";
  if (size() == 1) return health_of(server);
  auto jsz = monitor(server.monitor_port, "/jsz");
  const boost::json::value* leader = nullptr;
  if (jsz.is_object()) {
    if (const auto* meta = jsz.as_object().if_contains("meta_cluster"); meta && meta->is_object())
      leader = meta->as_object().if_contains("leader");
  }
  if (leader == nullptr || !leader->is_string() || leader->as_string().empty())
    return server.name + " sees no JetStream meta leader";
  return health_of(server);
}

std::string NatsCluster::health_of(const Server& server) const {
  auto health = monitor(server.monitor_port, "/healthz");
  const auto* status = health.is_object() ? health.as_object().if_contains("status") : nullptr;
  if (status == nullptr || !status->is_string() || status->as_string() != "ok")
    return server.name + " is not healthy: " + boost::json::serialize(health);
  return {};
}

void NatsCluster::wait_ready(const std::vector<int>& which, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    std::string missing;
    for (int i : which) {
      missing = not_ready(i);
      if (!missing.empty()) break;
    }
    if (missing.empty()) return;
    if (std::chrono::steady_clock::now() >= until)
      throw std::runtime_error("the NATS cluster did not form: " + missing + "\n" + logs());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the monitoring port
  }
}

}  // namespace nolva::test
