// Errors of the MongoDB driver layer and the not-authorised rule of the collectors.
//
// Every failure of the driver layer is a kit::Error whose text is what the collectors test and
// log:
//   - the server answered ok:0: "(CodeName) errmsg", the server's numeric code kept as the
//     error's code (so code() == 13 for a not-authorised command);
//   - no server could be selected: the driver's message followed by ": no reachable servers";
//   - anything else (socket failure or time-out, authentication, pool wait, decoding, bad
//     argument): the driver's or our own message, with a negative code naming the kind.
// The code therefore tells a server's answer (code > 0) from a local failure (code < 0).
//
// Thread-safety: all functions are pure.
#ifndef TQ_MONGO_CMD_ERRCODES_H_
#define TQ_MONGO_CMD_ERRCODES_H_

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace tq::cmd {

// MongoDB's code for a command the user is not authorised to run.
inline constexpr int kCodeUnauthorized = 13;

enum class ErrorKind {
  kServer,           // the server refused the command (ok:0)
  kServerSelection,  // no reachable server within the selection time-out
  kNetwork,          // socket failure or time-out while talking to the server
  kAuthentication,   // the credential was refused
  kPoolTimeout,      // no pooled client became free within the time-out
  kNoDocuments,      // a find for one document found none
  kDecode,           // a reply did not decode into the result record
  kInvalidArgument,  // a setting or name the driver cannot take
  kDriver,           // any other driver failure
};

// The negative codes of the local kinds (server errors carry the server's own code).
inline constexpr int64_t kCodeServerSelection = -1;
inline constexpr int64_t kCodeNetwork = -2;
inline constexpr int64_t kCodeAuthentication = -3;
inline constexpr int64_t kCodePoolTimeout = -4;
inline constexpr int64_t kCodeNoDocuments = -5;
inline constexpr int64_t kCodeDecode = -6;
inline constexpr int64_t kCodeInvalidArgument = -7;
inline constexpr int64_t kCodeDriver = -8;
// A server refusal that carried no numeric code.
inline constexpr int64_t kCodeServerNoCode = -9;

inline constexpr std::string_view kNoReachableServers = "no reachable servers";
inline constexpr std::string_view kNoDocumentsText = "no documents in result";

ErrorKind KindOf(const kit::Error& err);
// A stable type name per kind for log lines that name the error's type
// ("mongo.CommandError", "mongo.ServerSelectionError", ...).
std::string_view ErrorTypeName(const kit::Error& err);

// The server's name of a code when a reply did not carry one: the well-known names the
// collectors rely on, else "Location<code>" as the server itself names unnamed codes.
std::string CodeNameOf(int64_t code);

// Builds the error of a failed driver call from the driver's error and, for a server refusal,
// the reply document (may be null).
kit::Error ErrorFromDriver(const bson_error_t& error, const bson_t* reply);

// Errors of our own kinds.
kit::Error MakeError(std::string text, int64_t code);

// The server error code of an error, judged from its text as the collectors do: -1 for no
// error; 13 when the lower-cased text contains "unauthorized"; -1 otherwise.
int getMgoErrCode(const kit::Error& err);  // NOLINT(readability-identifier-naming)
int getMgoErrCode(const kit::Status& status);
// True exactly when getMgoErrCode gives 13.
bool IsMgoErrUnauthorized(const kit::Error& err);
bool IsMgoErrUnauthorized(const kit::Status& status);

}  // namespace tq::cmd

#endif  // TQ_MONGO_CMD_ERRCODES_H_
