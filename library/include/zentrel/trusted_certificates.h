#pragma once

#include <string>

namespace zentrel {

/// Certificate authorities that secure connections (wss, https) trust in
/// addition to the system trust store, for every connection opened after the
/// call. The server's certificate chain and host name are always verified;
/// this only widens the set of trusted roots (a private or development CA).
class TrustedCertificates {
 public:
  /// Adds every certificate of a PEM text. Throws `ZentrelError` of kind
  /// `invalidParameter` when the text holds no readable certificate.
  static void addAuthorityPem(const std::string& pem);
  /// Forgets every authority added with `addAuthorityPem`.
  static void removeAllAuthorities();
};

}  // namespace zentrel
