/*
 * Folds the first eight bytes of a text's MD5 digest into one integer.
 */
#include "foundation/ident/ident.h"

#include "foundation/ident/md5.h"

namespace tq::ident {

uint64_t IDFromString(std::string_view s) {
  const Md5Digest d = Md5(s);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | d[i];
  return id;
}

}  // namespace tq::ident
