// Encoder of the typed object stream, byte for byte as Go's encoding/gob writes it.
//
// A stream is a sequence of messages, each a byte count followed by that many bytes. Before the
// first value of a type the encoder sends the type's definition and those of the types inside
// it (its field names and field types); each value then carries only its non-zero fields,
// numbered by their position in the definition. Definitions are per stream: a new connection
// needs a new encoder. Type ids are given from 65 up in the order Go gives them in a fresh
// process, so one encoder's output equals that of one Go encoder writing the same values.
//
// Not safe for concurrent use; one encoder per stream, used by one task at a time.
#ifndef TQ_RUNTIME_SNIFFER_GOB_ENCODER_H_
#define TQ_RUNTIME_SNIFFER_GOB_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/error.h"
#include "runtime/sniffer/gob_io.h"
#include "runtime/sniffer/gob_type.h"

namespace tq::sniffer {

class GobEncoder {
 public:
  // Values nested deeper than this (lists, maps, records, interface values) fail to encode.
  static constexpr size_t kMaxDepth = 256;

  // Writes to `sink`, which must outlive the encoder.
  explicit GobEncoder(GobSink& sink) : sink_(sink) {}
  GobEncoder(const GobEncoder&) = delete;
  GobEncoder& operator=(const GobEncoder&) = delete;

  // Sends `value` (with the type definitions it needs first) in one write to the sink.
  // A value that cannot be encoded (a JSON value with no Go form, too deep a value) fails with
  // nothing written and leaves the encoder usable. A failed write leaves the stream unusable:
  // that error is returned again by every later call.
  template <class T>
  kit::Status Encode(const T& value) {
    return EncodeValue(GobTypeOf<T>::Get(), &value);
  }
  kit::Status EncodeValue(const GobType& type, const void* value);

 private:
  class Nest;
  struct TypeInfo {
    int32_t id = 0;
    std::string name;  // the name the type's definition carries
  };

  int32_t AssignIds(const GobType& t, const std::string& name);
  int32_t IdOf(const GobType& t) const;
  void SendTypeDescriptor(std::string& w, std::string& b, const GobType& t);
  bool SendType(std::string& w, std::string& b, const GobType& t);
  void PutWireType(std::string& b, const GobType& t) const;
  void WriteMessage(std::string& w, std::string& b);
  void EncodeTop(std::string& b, const GobType& t, const void* v);
  void EncodeStruct(std::string& b, const GobType& t, const void* v);
  void EncodeElem(std::string& b, const GobType& t, const void* v);
  void EncodeInterface(std::string& b, const nlohmann::json& v);

  GobSink& sink_;
  // Type ids given so far (Go keeps these per process) and the types defined on this stream.
  std::unordered_map<const GobType*, TypeInfo> types_;
  std::unordered_map<const GobType*, int32_t> sent_;
  std::vector<const GobType*> sent_now_;  // defined by the value being encoded
  int32_t next_id_ = kGobFirstUserId + 1;
  // Where type definitions go: the output, or the buffer of the interface value being encoded.
  std::vector<std::string*> writers_;
  std::string out_;
  size_t depth_ = 0;
  std::optional<kit::Error> broken_;
};

}  // namespace tq::sniffer

#endif  // TQ_RUNTIME_SNIFFER_GOB_ENCODER_H_
