#include "broker/broker.hpp"

namespace nolva::broker {

std::string BrokerError::message() const {
  switch (kind) {
    case Kind::Config: return config.message();
    case Kind::MissingCredentials: return "machine credentials are missing; run nolva login";
    case Kind::MissingUserId: return "machine credentials are missing user ID";
    case Kind::WebSocket: return "broker websocket failed: " + detail;
    case Kind::Io: return "broker IO failed: " + detail;
    case Kind::Encode: return "failed to encode broker message: " + detail;
  }
  return detail;
}

namespace {

// Until the connection is built, the daemon loads and checks its configuration exactly as it
// will, then stops with an honest error instead of pretending to have connected.
Result<void, BrokerError> load_then_refuse(const config::NolvaPaths& paths) {
  auto settings = paths.read_settings();
  if (!settings) return BrokerError{BrokerError::Kind::Config, settings.error(), {}};
  auto credentials = paths.read_credentials();
  if (!credentials) return BrokerError{BrokerError::Kind::Config, credentials.error(), {}};
  if (!*credentials) return BrokerError{BrokerError::Kind::MissingCredentials, {}, {}};
  if (!(*credentials)->user_id) return BrokerError{BrokerError::Kind::MissingUserId, {}, {}};
  return BrokerError{BrokerError::Kind::WebSocket, {},
                     "this build has no broker connection yet"};
}

}  // namespace

Result<void, BrokerError> run(const BrokerRunOptions&, const config::NolvaPaths& paths) {
  return load_then_refuse(paths);
}

Result<void, BrokerError> smoke_connect(const BrokerSmokeOptions&,
                                        const config::NolvaPaths& paths) {
  return load_then_refuse(paths);
}

}  // namespace nolva::broker
