#pragma once

#include <string>
#include <string_view>

namespace nolva::test {

/// A certificate and its private key, PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

/// A certificate authority made in memory for one test: an EC P-256 key and a self-signed
/// CA certificate valid from an hour ago for a day.
class TestCa {
 public:
  explicit TestCa(std::string_view common_name);

  const std::string& cert_pem() const { return ca_.cert_pem; }

  /// A server certificate signed by this CA. `subject_alt_names` in OpenSSL's form,
  /// e.g. "DNS:localhost" or "IP:127.0.0.1,DNS:localhost".
  TlsIdentity issue(std::string_view subject_alt_names) const;

 private:
  TlsIdentity ca_;
};

}  // namespace nolva::test
