#pragma once

#include <string>
#include <vector>

namespace zentrel {

/// The PEM texts added with `TrustedCertificates::addAuthorityPem`, in order.
std::vector<std::string> trustedAuthorityPems();

}  // namespace zentrel
