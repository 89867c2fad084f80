#include "foundation/log/syserror.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <string>

namespace tq::log {

kit::Error SysError(std::string_view op, std::string_view what, int err) {
  std::string text = std::strerror(err);
  // "No such file or directory" reads "no such file ..."; acronyms stay as they are.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return kit::Error(fmt::format("{} {}: {}", op, what, text), err);
}

}  // namespace tq::log
