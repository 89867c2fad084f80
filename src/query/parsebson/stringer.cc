/*
 * Renders a command document as its sample text: it takes a prefix or a quoted argument from the
 * first element, drops that element, then writes what remains as one-member objects. The order
 * matters, because the first element also names the command, and that name selects both the key to
 * mask and the collection extractor to run. A legacy find keeps all its elements, since its
 * document is only a filter.
 */
#include "query/parsebson/stringer.h"

#include <string_view>

#include "query/bsonv/write.h"
#include "query/parsebson/logging.h"
#include "query/parsebson/methods.h"

namespace tq::parsebson {
namespace {

using bsonv::Element;
using bsonv::Type;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The element of a credential-carrying command whose value is a secret, or empty.
std::string_view SecretKey(std::string_view command) {
  if (command == "createuser" || command == "updateuser") return "pwd";
  if (command == "saslstart" || command == "saslcontinue" || command == "copydbsaslstart") {
    return "payload";
  }
  if (command == "authenticate") return "key";
  return {};
}

bool IsServerPlaceholder(const bsonv::Value& v) {
  return v.Is(Type::kString) && v.AsString() == "xxx";
}

}  // namespace

std::string BsonStringer::String() {
  if (BsonD.empty()) return {};
  std::string out;
  std::string arg;
  const Element& head = BsonD[0];
  if (!Collection.empty()) {
    out = Collection + ".";
  } else if (head.value.Is(Type::kString)) {
    const std::string_view text = TrimSpace(head.value.AsString());
    if (!text.empty()) {
      if (head.key == "find") {
        out = std::string(text) + ".";
      } else if (BsonD.size() == 1) {
        arg.push_back('"');
        for (char c : text) {
          if (c == '\\' || c == '"') arg.push_back('\\');
          arg.push_back(c);
        }
        arg.push_back('"');
      }
    }
  }

  std::string_view secret;
  if (Find) {
    out += "find(";
  } else {
    const std::string command = Lower(head.key);
    out.append(head.key);
    out.push_back('(');
    secret = SecretKey(command);
    // The references head and text end here, so what the output needs of them has been copied into
    // out, arg and command before.
    BsonD.Erase(0);
    const MongoMethodDesc* row = LookupMethod(command);
    if (row != nullptr && row->CollExtractor != nullptr) {
      bsonv::Elements rest = BsonD;
      // Run for its effect on the elements: a getMore loses its collection element here, so
      // {"getMore":7,"collection":"users","batchSize":2} renders as getMore({"batchSize":2}).
      row->CollExtractor(rest);
    }
  }
  out += arg;

  for (size_t i = 0; i < BsonD.size(); ++i) {
    const Element& e = BsonD[i];
    if (i > 0) out.push_back(',');
    kit::Status s = kit::Ok();
    // The mask replaces the value whatever its type, so a binary payload becomes the string ****
    // too.
    if (!secret.empty() && e.key == secret && !IsServerPlaceholder(e.value)) {
      s = bsonv::AppendLegacyElement(out, e.key, BsonD.MakeString("****"));
    } else {
      s = bsonv::AppendLegacyElement(out, e.key, e.value);
    }
    if (!s.ok()) {
      internal::LogWarn("MarshalJSON failed: " + s.error().text());
      return {};
    }
  }
  out.push_back(')');
  return out;
}

}  // namespace tq::parsebson
