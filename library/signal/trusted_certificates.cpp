/*
 * Keeps a process-wide, mutex-guarded list of PEM texts, each stored whole once at least one
 * certificate in it has parsed. Readers get a copy of the list, and the TLS contexts of client
 * connections are built from it.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zentrel/errors.h>
#include <zentrel/trusted_certificates.h>

#include <memory>
#include <mutex>

#include "signal/trusted_certificates_store.h"

namespace zentrel {
namespace {

struct Store {
  std::mutex mutex;
  std::vector<std::string> pems;
};

Store& store() {
  // Never deleted, so the store stays usable while other statics are destroyed at exit.
  static Store* instance = new Store;
  return *instance;
}

}  // namespace

void TrustedCertificates::addAuthorityPem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  int count = 0;
  while (bio) {
    // Each read takes the next certificate; the first failure, end of text included, ends the
    // count.
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) break;
    X509_free(cert);
    ++count;
  }
  ERR_clear_error();  // the read that ends the loop leaves an error behind
  if (count == 0) {
    throw ZentrelError(ZentrelErrorType::invalidParameter, "No certificate in the given PEM text");
  }
  std::lock_guard<std::mutex> lock(store().mutex);
  store().pems.push_back(pem);
}

void TrustedCertificates::removeAllAuthorities() {
  std::lock_guard<std::mutex> lock(store().mutex);
  store().pems.clear();
}

std::vector<std::string> trustedAuthorityPems() {
  std::lock_guard<std::mutex> lock(store().mutex);
  return store().pems;
}

}  // namespace zentrel
