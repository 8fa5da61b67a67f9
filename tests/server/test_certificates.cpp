/*
 * Builds EC keys and X.509 certificates in memory with OpenSSL and hands them out as PEM text. An
 * authority is signed with its own key, while a server certificate is signed with the key parsed
 * back from the authority's PEM, so a TestIdentity is all that passes between the two public
 * functions. makeCertificate returns a certificate that still lacks issuer, extensions and
 * signature. The callers add these in that order, because the signature covers what is already set
 * when it is made.
 */
#include "test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace zentrel::test {
namespace {

// The free function is part of the type, so a default-built deleter knows how to release its
// object and no pointer needs one passed in.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

Key makeKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key");
  return key;
}

// BIO_get_mem_data yields a pointer into the BIO's own buffer, so the bytes are copied by length
// before the caller's Bio goes away.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string keyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no password are given, so the key is written unencrypted and readKey can parse
  // it without a passphrase.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  return bioText(bio.get());
}

std::string certPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return bioText(bio.get());
}

Key readKey(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string must outlive the BIO.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "read key");
  return key;
}

Cert readCert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "read certificate");
  return cert;
}

// Some values are computed from the context: "hash" digests the public key of `cert`, and "keyid"
// takes the subject key identifier of `issuer`. The key must therefore be set before this call,
// and the issuer must already carry its identifier.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(extension != nullptr, "extension");
  // X509_add_ext stores a copy at the end of the list (-1), so this function still owns
  // `extension` and frees it.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

Cert makeCertificate(EVP_PKEY* key, const std::string& commonName) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the encoded serial within 16 bytes, since a DER integer starting
  // with 0xFF would need a leading zero byte to stay positive; 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  return cert;
}

}  // namespace

TestIdentity TestCertificates::makeAuthority(const std::string& commonName) {
  Key key = makeKey();
  Cert cert = makeCertificate(key.get(), commonName);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // This identifier is what the "keyid" extension of the certificates issued later refers to.
  addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the size of the signature, not 1, on success.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
  return {certPem(cert.get()), keyPem(key.get())};
}

TestIdentity TestCertificates::makeServerCertificate(const TestIdentity& authority,
                                                     const std::vector<std::string>& dnsNames,
                                                     const std::vector<std::string>& ipAddresses) {
  Cert issuer = readCert(authority.certificatePem);
  Key issuerKey = readKey(authority.privateKeyPem);
  Key key = makeKey();
  Cert cert = makeCertificate(key.get(), dnsNames.empty() ? "server" : dnsNames.front());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get()));
  addExtension(cert.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), issuer.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), issuer.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), issuer.get(), NID_authority_key_identifier, "keyid");
  std::string names;
  for (const auto& dns : dnsNames) names += (names.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : ipAddresses) names += (names.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!names.empty()) addExtension(cert.get(), issuer.get(), NID_subject_alt_name, names);
  check(X509_sign(cert.get(), issuerKey.get(), EVP_sha256()) > 0, "sign");
  return {certPem(cert.get()), keyPem(key.get())};
}

}  // namespace zentrel::test
