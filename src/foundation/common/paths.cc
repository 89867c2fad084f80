/*
 * Works on path and origin texts alone, without touching the file system. ReplacePathPart joins
 * its pieces with "/" and lets CleanPath remove the doubled slashes and dots this brings in, while
 * ScrubOriginTag cuts out the host and leaves the character rules to telemetry.
 */
#include "foundation/common/paths.h"

#include "foundation/telemetry/sample.h"

namespace tq::common {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." may no longer remove an element
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The branch before took a "." at the end of the path, so path[r + 1] was in range here.
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Drops the separator too: "a/b" shrinks to "a/" and then "a", while the root "/" stays
        // because dotdot is 1.
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // A kept ".." is out of reach of later ones, so "../.." does not cancel itself.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string ReplacePathPart(std::string_view path, std::string_view part,
                            std::string_view replacement) {
  if (part.empty()) return std::string(path);
  const size_t at = path.find(part);
  if (at == std::string_view::npos) return std::string(path);
  std::string joined;
  for (const std::string_view piece :
       {path.substr(0, at), replacement, path.substr(at + part.size())}) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(piece);
  }
  // CleanPath would turn the empty text into ".", so it is returned as it is.
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths,
                                              std::string_view part, std::string_view replacement) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(ReplacePathPart(p, part, replacement));
  return out;
}

std::string ScrubOriginTag(std::string_view origin) {
  if (origin.empty()) return std::string();
  std::string_view host = origin;
  if (origin[0] == '[') {
    const size_t close = origin.find(']');
    // Takes what lies between the brackets; without a "]" the text is not cut at a colon either.
    if (close != std::string_view::npos && close > 0) host = origin.substr(1, close - 1);
  } else if (const size_t colon = origin.find(':'); colon != std::string_view::npos) {
    host = origin.substr(0, colon);
  }
  return telemetry::ScrubMetricNameComponent(host);
}

}  // namespace tq::common
