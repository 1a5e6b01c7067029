#include "uplink/uplink.hpp"

namespace nolva::uplink {

std::string BrokerError::message() const {
  switch (kind) {
    case Kind::Config: return config.message();
    case Kind::MissingCredentials: return "machine credentials are missing; run nolva login";
    case Kind::MissingUserId: return "machine credentials are missing user ID";
    case Kind::WebSocket: return "broker websocket failed: " + detail;
    case Kind::Io: return "broker IO failed: " + detail;
  }
  return detail;
}

}  // namespace nolva::uplink
