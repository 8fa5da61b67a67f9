#pragma once

#include <string>
#include <vector>

namespace zentrel::test {

/// A certificate and its private key, both PEM.
struct TestIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
};

/// Certificates made at test time (EC P-256, SHA-256, valid from an hour ago
/// for a day), so no key material lives in the repository.
class TestCertificates {
 public:
  /// A self-signed certificate authority.
  static TestIdentity makeAuthority(const std::string& commonName);
  /// A server certificate issued by `authority` for these DNS names and IP
  /// addresses (subject alternative names).
  static TestIdentity makeServerCertificate(const TestIdentity& authority, const std::vector<std::string>& dnsNames,
                                            const std::vector<std::string>& ipAddresses);
};

}  // namespace zentrel::test
