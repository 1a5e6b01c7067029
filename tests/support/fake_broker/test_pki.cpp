#include "support/fake_broker/test_pki.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace nolva::test {

namespace {

// Test set-up cannot go on without its certificates: failures throw and fail the test.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + " failed");
}

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

Owned<EVP_PKEY> make_key() {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) == 1,
        "key set-up");
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_keygen(ctx.get(), &key) == 1, "key generation");
  return Owned<EVP_PKEY>(key);
}

Owned<EVP_PKEY> read_key(const std::string& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "key read");
  return key;
}

Owned<X509> read_cert(const std::string& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "certificate read");
  return cert;
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  Owned<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str()));
  check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "certificate extension");
}

// Issues a certificate for `key`; self-signed when `issuer` is null.
Owned<X509> make_cert(EVP_PKEY* key, std::string_view common_name, X509* issuer,
                      EVP_PKEY* issuer_key, bool ca, std::string_view subject_alt_names) {
  static std::atomic<long> serial{1};
  Owned<X509> cert(X509_new());
  check(cert != nullptr, "certificate allocation");
  X509* x = cert.get();
  std::string cn(common_name);
  check(X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), serial++) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600) != nullptr &&
            X509_set_pubkey(x, key) == 1 &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x)) == 1,
        "certificate fields");
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
  if (ca) {
    add_extension(x, &v3, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(x, &v3, NID_subject_key_identifier, "hash");
  } else {
    add_extension(x, &v3, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, &v3, NID_key_usage, "critical,digitalSignature");
    add_extension(x, &v3, NID_ext_key_usage, "serverAuth");
    add_extension(x, &v3, NID_subject_alt_name, std::string(subject_alt_names));
    add_extension(x, &v3, NID_authority_key_identifier, "keyid:always");
  }
  check(X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string pem_of(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCa::TestCa(std::string_view common_name) {
  auto key = make_key();
  auto cert = make_cert(key.get(), common_name, nullptr, nullptr, true, {});
  ca_ = {pem_of(cert.get()), pem_of(key.get())};
}

TlsIdentity TestCa::issue(std::string_view subject_alt_names) const {
  auto ca_key = read_key(ca_.key_pem);
  auto ca_cert = read_cert(ca_.cert_pem);
  auto key = make_key();
  auto cert = make_cert(key.get(), "nolva test broker", ca_cert.get(), ca_key.get(), false,
                        subject_alt_names);
  return {pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace nolva::test
