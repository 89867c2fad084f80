// The MongoDB wire protocol, as far as a server double needs it: the 16-byte message header,
// OP_QUERY requests on "<db>.$cmd" (the legacy handshake) answered with OP_REPLY, and OP_MSG
// requests and replies. All integers are little-endian.
//
// Thread-safety: pure functions.
#ifndef TQ_SUPPORT_MONGO_WIRE_H_
#define TQ_SUPPORT_MONGO_WIRE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kit/error.h"
#include "support/mongo/doc.h"

namespace tq::mongoreplay {

inline constexpr int32_t kOpReply = 1;
inline constexpr int32_t kOpQuery = 2004;
inline constexpr int32_t kOpCompressed = 2012;
inline constexpr int32_t kOpMsg = 2013;

inline constexpr size_t kHeaderSize = 16;
inline constexpr int32_t kMaxMessageSize = 48000000;

inline constexpr uint32_t kMsgChecksumPresent = 1u << 0;
inline constexpr uint32_t kMsgMoreToCome = 1u << 1;

struct Header {
  int32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t op_code = 0;
};

Header ParseHeader(const uint8_t* bytes);

// A command request taken from an OP_QUERY or OP_MSG message.
struct CommandMessage {
  int32_t op_code = 0;
  int32_t request_id = 0;
  bool more_to_come = false;  // OP_MSG: the client expects no reply
  std::string db;             // "$db" of OP_MSG, the namespace's database of OP_QUERY
  // The command document; for OP_MSG the document sequences (kind 1) are appended to it as
  // arrays under their identifiers.
  Doc body;
};

// Parses one whole message (header included). Errors name what was malformed; an opcode other
// than OP_QUERY and OP_MSG is an error too.
kit::Result<CommandMessage> ParseCommand(const std::vector<uint8_t>& message);

// The reply to a request: OP_REPLY for OP_QUERY, OP_MSG for OP_MSG.
std::vector<uint8_t> BuildReply(int32_t request_op_code, int32_t request_id, int32_t response_to,
                                const Doc& reply);

}  // namespace tq::mongoreplay

#endif  // TQ_SUPPORT_MONGO_WIRE_H_
