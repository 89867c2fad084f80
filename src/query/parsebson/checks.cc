// The argument checks and the collection extractor of the command table. The checks only decide
// whether a digest is made: their messages name types and counts, never a value, so that no
// part of a credential reaches a log line.
#include <string>
#include <string_view>

#include "query/parsebson/methods.h"

namespace tq::parsebson {
namespace {

using bsonv::Element;
using bsonv::Elements;
using bsonv::Type;
using bsonv::TypeName;

ArgsResult Fail(std::string text) { return {std::move(text), false}; }

// The result is a view into `s`, or an empty view when `s` is empty or all whitespace. For " ab "
// the first kept character is at 1 and the last at 2, so the length is 2 - 1 + 1 = 2.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The parts of `s` between the separators (n separators give n + 1 parts).
size_t CountParts(std::string_view s, char sep, std::string_view* first, size_t n_first) {
  size_t parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(sep, start);
    const std::string_view part =
        s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Parts past `n_first` are still counted, so a caller with a small array can tell that there
    // were too many. An empty `s` gives one empty part, and a trailing separator gives an empty
    // last one.
    if (parts < n_first) first[parts] = part;
    ++parts;
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

ArgsResult CheckKillCursors(const Elements& doc) {
  const Element* cursors = doc.Find("cursors");
  if (cursors == nullptr) return Fail("no cursors");
  if (!cursors->value.Is(Type::kArray)) {
    return Fail("cursors type " + std::string(TypeName(cursors->value.type())));
  }
  // An empty array passes, as the loop then finds no element to refuse.
  for (const Element& c : cursors->value.AsElements()) {
    if (!c.value.Is(Type::kInt64))
      return Fail("cursor type " + std::string(TypeName(c.value.type())));
  }
  return {};
}

ArgsResult CheckAuthenticate(const Elements& doc) {
  const Element* user = doc.Find("user");
  if (user == nullptr) return Fail("no user");
  if (!user->value.Is(Type::kString)) {
    return Fail("user type " + std::string(TypeName(user->value.type())));
  }
  return {};
}

ArgsResult CheckSaslStart(const Elements& doc) {
  const Element* mechanism = doc.Find("mechanism");
  if (mechanism == nullptr) return Fail("no mechanism");
  if (!mechanism->value.Is(Type::kString)) {
    return Fail("unsupported mechanism type " + std::string(TypeName(mechanism->value.type())));
  }
  const std::string mech(mechanism->value.AsString());
  const Element* payload = doc.Find("payload");
  if (payload == nullptr) return Fail(mech + " with no payload");
  std::string_view bytes;
  const bsonv::Value& p = payload->value;
  if (p.Is(Type::kString)) {
    bytes = p.AsString();
  } else if (p.Is(Type::kBinary) && (p.BinarySubtype() == bsonv::kBinaryGeneric ||
                                     p.BinarySubtype() == bsonv::kBinaryOld)) {
    bytes = p.BinaryData();
  } else {
    return Fail(mech + " with payload type " + std::string(TypeName(p.type())));
  }
  if (mech == "PLAIN") {
    std::string_view parts[2];
    const size_t n = CountParts(bytes, '\0', parts, 2);
    // Two parts need a non-empty first one; three also need the second to equal it. Two array
    // slots are enough, because the last of three parts is only counted. The parts "ab", "ab" and
    // "x" give n = 3 and pass.
    if ((n == 2 && !parts[0].empty()) || (n == 3 && !parts[0].empty() && parts[0] == parts[1])) {
      return {};
    }
    return Fail("PLAIN with " + std::to_string(n) + " parts");
  }
  if (mech == "SCRAM-SHA-1" || mech == "SCRAM-SHA-256") {
    if (bytes == "xxx") return {};  // the form in which the server's log shows a payload
    std::string_view parts[4];
    const size_t n = CountParts(bytes, ',', parts, 4);
    // "n,,n=ab,r=xyz" splits into "n", "", "n=ab" and "r=xyz" and passes; one more comma anywhere
    // gives n = 5 and fails.
    if (n == 4 && parts[0] == "n" && parts[1].empty() && parts[2].starts_with("n=") &&
        parts[3].starts_with("r=")) {
      return {};
    }
    return Fail("SCRAM-SHA-" + std::string(mech == "SCRAM-SHA-1" ? "1" : "256") + " with " +
                std::to_string(n) + " parts");
  }
  return Fail("unsupported mechanism " + mech);
}

// Only the first element keyed "collection" is looked at. If it is not a string the document stays
// as it was; if it is, the element is erased even when the trimmed name is empty.
std::string GetMoreCollection(Elements& doc) {
  for (size_t i = 0; i < doc.size(); ++i) {
    if (doc[i].key != "collection") continue;
    if (!doc[i].value.Is(Type::kString)) return {};
    // The name is copied before the Erase, because TrimSpace returns only a view of the element's
    // text.
    std::string collection(TrimSpace(doc[i].value.AsString()));
    doc.Erase(i);
    return collection;
  }
  return {};
}

}  // namespace tq::parsebson
