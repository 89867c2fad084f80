// OpenSSL's EVP digest interface allocates a provider context for every digest, which would
// cost an allocation per query id. The plain MD5 function works on a context on the stack and
// uses the same optimised block function, so it is used here despite being marked deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "foundation/ident/md5.h"

#include <openssl/md5.h>

namespace tq::ident {

Md5Digest Md5(std::string_view data) {
  Md5Digest out;
  MD5(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

}  // namespace tq::ident
