#include "support/mongo/wire.h"

#include <cstring>
#include <string_view>
#include <utility>

namespace tq::mongoreplay {
namespace {

int32_t ReadI32(const uint8_t* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(v);
}

void PutI32(std::vector<uint8_t>* out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(u >> (8 * i)));
}

void PutI64(std::vector<uint8_t>* out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// A reader over one message body that never reads past its end.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  bool I32(int32_t* v) {
    if (left() < 4) return false;
    *v = ReadI32(p_);
    p_ += 4;
    return true;
  }
  bool CString(std::string* s) {
    const void* nul = std::memchr(p_, 0, left());
    if (nul == nullptr) return false;
    const uint8_t* z = static_cast<const uint8_t*>(nul);
    s->assign(reinterpret_cast<const char*>(p_), static_cast<size_t>(z - p_));
    p_ = z + 1;
    return true;
  }
  kit::Result<Doc> Document() {
    if (left() < 5) return kit::Error("truncated document");
    int32_t len = ReadI32(p_);
    if (len < 5 || static_cast<size_t>(len) > left()) return kit::Error("bad document length");
    auto d = Doc::FromBytes(p_, static_cast<size_t>(len));
    p_ += len;
    return d;
  }
  const uint8_t* pos() const { return p_; }
  void Skip(size_t n) { p_ += std::min(n, left()); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

kit::Result<CommandMessage> ParseQuery(Reader r, CommandMessage msg) {
  int32_t flags = 0, skip = 0, to_return = 0;
  std::string ns;
  if (!r.I32(&flags) || !r.CString(&ns) || !r.I32(&skip) || !r.I32(&to_return)) {
    return kit::Error("truncated OP_QUERY");
  }
  auto query = r.Document();
  if (!query.ok()) return query.error().Wrap("OP_QUERY");
  std::string_view n = ns;
  size_t dot = n.find('.');
  if (dot == std::string_view::npos || n.substr(dot + 1) != "$cmd") {
    return kit::Error("OP_QUERY on " + ns + " is not a command");
  }
  msg.db = std::string(n.substr(0, dot));
  // A command sent to a router may be wrapped as {$query: {...}, $readPreference: ...}.
  Doc inner = query->Sub("$query");
  msg.body = query->FirstKey() == "$query" ? std::move(inner) : std::move(query).value();
  return msg;
}

kit::Result<CommandMessage> ParseMsg(Reader r, CommandMessage msg) {
  int32_t flags = 0;
  if (!r.I32(&flags)) return kit::Error("truncated OP_MSG");
  uint32_t bits = static_cast<uint32_t>(flags);
  msg.more_to_come = (bits & kMsgMoreToCome) != 0;
  size_t trailer = (bits & kMsgChecksumPresent) != 0 ? 4 : 0;
  if (r.left() < trailer) return kit::Error("truncated OP_MSG");
  Reader sections(r.pos(), r.left() - trailer);
  bool have_body = false;
  std::vector<std::pair<std::string, std::vector<Doc>>> sequences;
  while (sections.left() > 0) {
    uint8_t kind = *sections.pos();
    sections.Skip(1);
    if (kind == 0) {
      auto body = sections.Document();
      if (!body.ok()) return body.error().Wrap("OP_MSG body");
      if (have_body) return kit::Error("OP_MSG with two bodies");
      msg.body = std::move(body).value();
      have_body = true;
    } else if (kind == 1) {
      int32_t size = 0;
      const uint8_t* start = sections.pos();
      if (!sections.I32(&size) || size < 4 || static_cast<size_t>(size) > sections.left() + 4) {
        return kit::Error("bad OP_MSG document sequence");
      }
      Reader seq(start + 4, static_cast<size_t>(size) - 4);
      sections.Skip(static_cast<size_t>(size) - 4);
      std::string id;
      if (!seq.CString(&id)) return kit::Error("bad OP_MSG sequence identifier");
      std::vector<Doc> docs;
      while (seq.left() > 0) {
        auto d = seq.Document();
        if (!d.ok()) return d.error().Wrap("OP_MSG sequence");
        docs.push_back(std::move(d).value());
      }
      sequences.emplace_back(std::move(id), std::move(docs));
    } else {
      return kit::Error("unknown OP_MSG section kind " + std::to_string(kind));
    }
  }
  if (!have_body) return kit::Error("OP_MSG without a body");
  for (auto& [id, docs] : sequences) {
    bson_t arr;
    bson_append_array_begin(msg.body.mutable_get(), id.data(), static_cast<int>(id.size()), &arr);
    for (size_t i = 0; i < docs.size(); ++i) {
      std::string k = std::to_string(i);
      bson_append_document(&arr, k.c_str(), static_cast<int>(k.size()), docs[i].get());
    }
    bson_append_array_end(msg.body.mutable_get(), &arr);
  }
  msg.db = msg.body.String("$db");
  return msg;
}

}  // namespace

Header ParseHeader(const uint8_t* bytes) {
  return Header{ReadI32(bytes), ReadI32(bytes + 4), ReadI32(bytes + 8), ReadI32(bytes + 12)};
}

kit::Result<CommandMessage> ParseCommand(const std::vector<uint8_t>& message) {
  if (message.size() < kHeaderSize) return kit::Error("truncated message header");
  Header h = ParseHeader(message.data());
  if (h.length != static_cast<int32_t>(message.size())) {
    return kit::Error("message length does not match its header");
  }
  CommandMessage msg;
  msg.op_code = h.op_code;
  msg.request_id = h.request_id;
  Reader r(message.data() + kHeaderSize, message.size() - kHeaderSize);
  switch (h.op_code) {
    case kOpQuery:
      return ParseQuery(r, std::move(msg));
    case kOpMsg:
      return ParseMsg(r, std::move(msg));
    default:
      return kit::Error("unsupported opcode " + std::to_string(h.op_code));
  }
}

std::vector<uint8_t> BuildReply(int32_t request_op_code, int32_t request_id, int32_t response_to,
                                const Doc& reply) {
  const bson_t* b = reply.get();
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + 20 + b->len);
  PutI32(&out, 0);  // length, filled in below
  PutI32(&out, request_id);
  PutI32(&out, response_to);
  if (request_op_code == kOpQuery) {
    PutI32(&out, kOpReply);
    PutI32(&out, 8);  // AwaitCapable, as servers set it
    PutI64(&out, 0);  // cursor id
    PutI32(&out, 0);  // starting from
    PutI32(&out, 1);  // number returned
  } else {
    PutI32(&out, kOpMsg);
    PutI32(&out, 0);   // flag bits
    out.push_back(0);  // section kind 0: the body
  }
  const uint8_t* data = bson_get_data(b);
  out.insert(out.end(), data, data + b->len);
  int32_t len = static_cast<int32_t>(out.size());
  for (int i = 0; i < 4; ++i)
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(len) >> (8 * i));
  return out;
}

}  // namespace tq::mongoreplay
