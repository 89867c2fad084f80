// The local credentials file and the lookup of its entries by host and port.
//
// The file is a JSON object in one of two shapes:
//   flat:          {"host": "db1", "port": "27017", "user": "u", "pass": "p"}
//                  one entry for every endpoint (the catch-all "*:*");
//   per endpoint:  {"db1:27017": {...}, "*:27017": {...}, "*:*": {...}}
//                  one flat object per "host:port" key, "*" matching any host or port.
// Every value must be a JSON text, but "port", which may also be a JSON integer and then reads as
// its decimal text ("port": 27017 as "27017"); any other value (null, a boolean, a floating-point
// number, an object, an array) is an error naming its member. The lookup picks the entry that
// needs the fewest wildcards: an exact host:port beats host:* and *:port, which beat *:*.
//
// Names and values of the entries are trimmed of white space as Unicode defines it, as are the
// host and port of a key; the values of "user" and "pass" are taken as written (a password may
// begin or end with a blank, or be only blanks).
//
// The file is outside input: a path that is not a regular file (a FIFO, a device, a directory),
// a file that is too large, not JSON, of another shape or with a bad key gives an error naming
// the file and what is wrong, at once; no error text quotes a value from the file, and a key
// only masked (a key may name a host with user information). The file holds passwords: one
// that group or others may read or write is still used, with a warning naming it and its mode
// for the caller to log. Reading it logs nothing.
//
// A container is built once and only read afterwards; reading it from several tasks is safe.
#ifndef TQ_RUNTIME_DBCONN_CREDSFILE_H_
#define TQ_RUNTIME_DBCONN_CREDSFILE_H_

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "runtime/dbconn/creds.h"

namespace tq::dbconn {

// The largest credentials file read (a real one holds a few hundred bytes).
inline constexpr size_t kMaxCredsFileSize = 1 << 20;

// The key of one entry: trimmed, never empty, "*" for any.
struct HostPort {
  std::string host;
  std::string port;

  // -1 when `query` does not match this key, else the number of wildcards the match used
  // (0, 1 or 2): a part matches when both are equal or either is exactly "*".
  int Match(const HostPort& query) const;

  friend auto operator<=>(const HostPort&, const HostPort&) = default;
};

class CredsContainer {
 public:
  virtual ~CredsContainer() = default;
  // A copy of the best-matching entry, or none when no entry matches. Among entries with the
  // same wildcard count the first in key order wins.
  virtual std::optional<Creds> GetCredsForHostPort(const HostPort& query) const = 0;
  // The number of entries.
  virtual size_t Len() const = 0;
  // The entries for diagnostics, every password masked.
  virtual std::string String() const = 0;
};

class credsContainer final : public CredsContainer {
 public:
  std::optional<Creds> GetCredsForHostPort(const HostPort& query) const override;
  size_t Len() const override { return credentials.size(); }
  std::string String() const override;

  std::map<HostPort, Creds> credentials;
};

// What reading the file gave: always a container (empty when the path or the file is empty, or
// when reading or decoding failed; after a bad key it holds the entries stored before it), the
// error, if any, and a warning that does not stop the file's use ("credentials file <path> has
// mode 0644: group or others can read or write it"; empty when none).
struct CredsFile {
  std::unique_ptr<CredsContainer> container;
  kit::Status status;
  std::string warning;
};

CredsFile newCredsContainer(const std::string& path);

// The same over the file's content; its errors do not name a file.
CredsFile CredsContainerFromText(std::string_view content);

// Splits a "host:port" key at its last ":", trimming both parts. Errors: "unexpected ','",
// "expected ':'" (no ":", or at the first or last position), "extra spaces" (a part empty after
// trimming). "[::1]:27017" gives "[::1]" and "27017".
kit::Result<HostPort> GetHostPortFromBinding(std::string_view key);

}  // namespace tq::dbconn

#endif  // TQ_RUNTIME_DBCONN_CREDSFILE_H_
