// Connection-origin tracker: the client address and the authenticated user of each server
// connection, keyed by the connection id (decimal digits as text).
//
// Server log lines that record a query carry only the connection id; the address and the user
// appear in other lines (connection accepted, authentication) or in the server's list of current
// operations. The log parsers and the process list record what they see here and read it back
// when they build query events.
//
// Bounded: at most `kCapacity` connections are remembered; recording a new one when full forgets
// the one least recently recorded. A look-up does not count as a use. Nothing else is ever
// forgotten, except by `RemoveConnectionData` (the "end connection" line).
//
// Thread-safety: every operation takes the tracker's one mutex for its whole run; the server-log
// source and the process list call it at the same time.
#ifndef TQ_QUERY_CONNECTION_TRACKER_H_
#define TQ_QUERY_CONNECTION_TRACKER_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/lru/lru.h"

namespace tq::connection {

// Either text may be empty.
struct OriginAndUser {
  std::string origin;  // client address, such as host and port
  std::string user;

  friend bool operator==(const OriginAndUser&, const OriginAndUser&) = default;
};

class Tracker {
 public:
  static constexpr lru::IdxType kCapacity = 16000;

  explicit Tracker(lru::IdxType capacity = kCapacity);

  // Records the origin from the message part of a text-form "connection accepted" line (with
  // its leading blank): " connection accepted from 10.0.0.5:999 #17 (3 connections now open)"
  // records 10.0.0.5:999 for id 17. Nothing happens unless the message holds " (", then
  // "connection accepted from ", an address of at least 7 bytes, a blank and '#' followed by
  // the id.
  void AddConnectionOrigin(std::string_view message);
  // Records the user from the message part of a text-form authentication line:
  // " Successfully authenticated as principal <user> on <database>" (text may follow). Nothing
  // happens when the message has another form or lacks the database.
  void AddConnectionUser(std::string_view id, std::string_view message);
  // Records the user; the origin of a known id stays.
  void AddConnectionUserCooked(std::string_view id, std::string_view user);
  // Records what the server's current operations show: the origin always, the user only when
  // it is not empty (a user learned from the log stays).
  void AddConnectionMetaFromProcesslist(int64_t id, std::string_view origin, std::string_view user);
  // Forgets a connection.
  void RemoveConnectionData(std::string_view id);
  // The origin and user of a connection, both empty when it is unknown. Does not refresh it.
  OriginAndUser GetConnData(std::string_view id) const;

  // The number of connections remembered.
  size_t Len() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Sets the given fields (null: leave as it is) of the id's record, creating it when needed,
  // and makes the id the most recently recorded. REQUIRES: mu_ held.
  void RecordLocked(std::string_view id, const std::string_view* origin,
                    const std::string_view* user);

  mutable std::mutex mu_;
  std::unordered_map<std::string, OriginAndUser, Hash, std::equal_to<>> meta_;
  stringlru::Lru lru_;
};

// The process-wide tracker, made empty on first use and kept for the whole process, and the
// operations on it.
Tracker& ProcessTracker();
void AddConnectionOrigin(std::string_view message);
void AddConnectionUser(std::string_view id, std::string_view message);
void AddConnectionUserCooked(std::string_view id, std::string_view user);
void AddConnectionMetaFromProcesslist(int64_t id, std::string_view origin, std::string_view user);
void RemoveConnectionData(std::string_view id);
OriginAndUser GetConnData(std::string_view id);

}  // namespace tq::connection

#endif  // TQ_QUERY_CONNECTION_TRACKER_H_
