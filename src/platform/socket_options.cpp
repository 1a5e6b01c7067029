#include "platform/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace nolva::platform {
namespace {

#if defined(TCP_KEEPIDLE)
constexpr int kIdleOption = TCP_KEEPIDLE;
constexpr const char* kIdleName = "TCP_KEEPIDLE";
#else
constexpr int kIdleOption = TCP_KEEPALIVE;
constexpr const char* kIdleName = "TCP_KEEPALIVE";
#endif

Result<void, SocketOptionError> set(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return {};
  return SocketOptionError{what, std::error_code(errno, std::system_category())};
}

}  // namespace

Result<void, SocketOptionError> set_tcp_keepalive(int fd, const TcpKeepalive& settings) {
  if (auto r = set(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !r) return r;
  if (auto r = set(fd, IPPROTO_TCP, kIdleOption, settings.idle_seconds, kIdleName); !r) return r;
  if (auto r = set(fd, IPPROTO_TCP, TCP_KEEPINTVL, settings.interval_seconds, "TCP_KEEPINTVL"); !r)
    return r;
  return set(fd, IPPROTO_TCP, TCP_KEEPCNT, settings.probes, "TCP_KEEPCNT");
}

int tcp_keepalive_idle_option() { return kIdleOption; }

}  // namespace nolva::platform
