#include "transport/xnet/roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

#include "kit/panic.h"
#include "transport/xnet/http.h"

namespace tq::xnet {
namespace internal {
// Generated at build time (cmake/TqCaBundle.cmake).
extern const char kBuiltinRootsPem[];
extern const size_t kBuiltinRootsPemSize;
}  // namespace internal

kit::Result<std::shared_ptr<const CertPool>> CertPool::FromPem(std::string_view pem) {
  std::shared_ptr<CertPool> pool(new CertPool());
  pool->store_ = X509_STORE_new();
  if (pool->store_ == nullptr) return kit::Error("certificate pool: out of memory");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return kit::Error("certificate pool: out of memory");
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(pool->store_, cert) == 1) ++pool->size_;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  if (pool->size_ == 0) return kit::Error("no certificate in PEM text");
  return std::shared_ptr<const CertPool>(std::move(pool));
}

CertPool::~CertPool() {
  if (store_ != nullptr) X509_STORE_free(store_);
}

std::string_view BuiltinRootsPem() {
  return std::string_view(internal::kBuiltinRootsPem, internal::kBuiltinRootsPemSize);
}

std::shared_ptr<const CertPool> ParseRootsOrPanic(std::string_view pem) {
  auto pool = CertPool::FromPem(pem);
  if (!pool.ok()) throw kit::Panic("invalid PEM");
  return *pool;
}

void loadCaRootCerts() {
  // The bundle is parsed once per process; setting the pool again on a transport that has it
  // changes nothing.
  static std::mutex mu;
  static std::shared_ptr<const CertPool> pool;
  std::lock_guard<std::mutex> lock(mu);
  if (!pool) pool = ParseRootsOrPanic(BuiltinRootsPem());
  std::shared_ptr<Transport> transport = DefaultTransport();
  if (transport->RootCAs() != pool) transport->SetRootCAs(pool);
}

}  // namespace tq::xnet
