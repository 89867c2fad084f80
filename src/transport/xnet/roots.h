// Root certificates for the TLS checks of the service transport: pools parsed from PEM text, and
// the built-in bundle compiled into the program (taken from the machine's CA certificates
// package at build time), which replaces the system's roots when option override-os-certs asks.
#ifndef TQ_TRANSPORT_XNET_ROOTS_H_
#define TQ_TRANSPORT_XNET_ROOTS_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "kit/error.h"

struct x509_store_st;

namespace tq::xnet {

class CertPool {
 public:
  // Every certificate of the PEM blocks in `pem`; an error when there is none.
  static kit::Result<std::shared_ptr<const CertPool>> FromPem(std::string_view pem);
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  size_t size() const { return size_; }
  // The OpenSSL store (X509_STORE); shared, never changed after parsing.
  x509_store_st* store() const { return store_; }

 private:
  CertPool() = default;
  x509_store_st* store_ = nullptr;
  size_t size_ = 0;
};

// The built-in bundle: PEM certificate blocks one after the other, without comments.
std::string_view BuiltinRootsPem();

// A pool of every certificate in `pem`; panics "invalid PEM" when there is none.
std::shared_ptr<const CertPool> ParseRootsOrPanic(std::string_view pem);

// Parses the built-in bundle (once per process) into one pool and makes it the root pool of the
// process default transport; the system's roots are then no longer consulted. A later call on
// the same transport changes nothing.
void loadCaRootCerts();

}  // namespace tq::xnet

#endif  // TQ_TRANSPORT_XNET_ROOTS_H_
