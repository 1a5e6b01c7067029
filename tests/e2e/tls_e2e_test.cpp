// The built daemon trusts only the roots compiled into it: a broker whose certificate chains
// to any other CA is refused before the upgrade, so the credential never leaves the machine.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_broker/fake_broker.hpp"
#include "support/fake_broker/test_pki.hpp"
#include "support/fake_broker/wait.hpp"
#include "support/running_daemon.hpp"

namespace nolva::testing {
namespace {

using nolva::test::BrokerEvent;
using nolva::test::FakeBroker;
using nolva::test::TestCa;

TEST(DaemonTls, RefusesABrokerSignedByACaOutsideItsCompiledInRoots) {
  // Whatever the system store or SSL_CERT_FILE trust, the daemon must not.
  TestCa ca("nolva test CA");
  FakeBroker::Options options;
  options.tls = ca.issue("IP:127.0.0.1,DNS:localhost");
  FakeBroker broker(options);
  TempDir home;
  TempDir certs;
  write_file(certs.path() / "ca.pem", ca.cert_pem());
  write_daemon_config(home.path(), {options.user_id, options.machine_id, options.credential}, {});

  RunningDaemon::Options run;
  run.home = home.path();
  run.arguments = {"run", "--broker-url", broker.url("/production/", "127.0.0.1")};
  run.environment["SSL_CERT_FILE"] = (certs.path() / "ca.pem").string();
  run.environment["SSL_CERT_DIR"] = certs.path().string();
  RunningDaemon daemon(run);

  EXPECT_EQ(daemon.wait_exit(), 1);
  daemon.wait_output_end();  // the exit can be seen before the last lines are read
  const std::string why = "broker websocket failed: TLS handshake with 127.0.0.1: certificate verify "
                          "failed: unable to get local issuer certificate";
  EXPECT_EQ(daemon.stderr_text(), "[daemon] fatal error=" + why + "\n" + why + "\n");
  EXPECT_EQ(daemon.stdout_text(), "");
  EXPECT_THAT(daemon.stderr_text(), ::testing::Not(::testing::HasSubstr(options.credential)));

  // The broker saw the TLS handshake fail and never an upgrade request: no credential sent.
  EXPECT_TRUE(nolva::test::wait_for(broker, BrokerEvent::Kind::TlsFailed));
  for (const auto& e : broker.events()) {
    EXPECT_NE(e.kind, BrokerEvent::Kind::DaemonConnected) << describe(e);
    EXPECT_NE(e.kind, BrokerEvent::Kind::Refused) << describe(e);
  }
}

}  // namespace
}  // namespace nolva::testing
