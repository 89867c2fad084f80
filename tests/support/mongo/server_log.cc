/*
 * Turns a recorded MongoDB server log into operations and profiler rows. ReadServerLog loads a
 * plain or gzipped file as lines, OperationOfLogLine chooses the JSON or the text parser by a
 * line's first character, and ProfileRow joins the two halves of a parsed row around a timestamp.
 * Both parsers classify the operation, split its namespace and build the same kind of row; the
 * text parser first has ShellDocument translate shell notation into extended JSON. A line that
 * does not fit yields no operation instead of an error, and calls share nothing but constant
 * tables.
 */
#include "support/mongo/server_log.h"

#include <bson/bson.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

namespace tq::mongoreplay {
namespace {

using Json = nlohmann::ordered_json;

// Log lines nest no deeper than the agent's readers take (200 levels, the line's own object
// counting as 1); a deeper line records no operation. The bound holds before anything walks a
// line's document recursively (copies, writing, libbson).
constexpr size_t kMaxDepth = 200;

// Whether the brackets of a JSON text, outside its strings, nest deeper than kMaxDepth.
bool NestedTooDeep(std::string_view json) {
  // A flat scan without recursion, so it can run before the JSON parser builds a tree.
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      // Skips the escaped character, so that an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // The 200th open bracket still passes and the 201st fails.
      if (++depth > kMaxDepth) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      // Bracket kinds are not matched here; text with mismatched ones is left for the parser to
      // reject.
      --depth;
    }
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// How the profiler and `top` name an operation of a given logged type and command name; false
// for operations that are left out.
bool Classify(const std::string& type, const std::string& verb, LoggedOperation* op) {
  // Returns true so that each case below can fill the operation and report success in one
  // statement. When Classify returns false, op is untouched.
  auto set = [&](const char* name, const char* kind, bool write) {
    op->op = name;
    op->top_kind = kind;
    op->write = write;
    return true;
  };
  if (type == "command") {
    // Lowering the verb lets "getMore" and "getmore" match the same case.
    std::string v = Lower(verb);
    // A find command is named like a legacy query, so both count under the same kind.
    if (v == "find") return set("query", "queries", false);
    if (v == "insert") return set("insert", "insert", true);
    if (v == "getmore") return set("getmore", "getmore", false);
    if (v == "update" || v == "delete") return false;  // logged statement by statement
    if (v == "findandmodify") return set("command", "commands", true);
    if (v.empty()) return false;
    // Every other command counts as a read, whatever it does.
    return set("command", "commands", false);
  }
  if (type == "query") return set("query", "queries", false);
  if (type == "getmore") return set("getmore", "getmore", false);
  if (type == "insert") return set("insert", "insert", true);
  if (type == "update") return set("update", "update", true);
  if (type == "remove") return set("remove", "remove", true);
  return false;
}

// "db.coll" into its parts; a "$cmd" collection is none.
void SplitNamespace(std::string_view ns, LoggedOperation* op) {
  // The first dot divides, because a collection name may contain dots itself: "shop.orders.old"
  // gives "shop" and "orders.old". Without a dot the whole text is the database.
  size_t dot = ns.find('.');
  op->db = std::string(ns.substr(0, dot));
  op->coll = dot == std::string_view::npos ? "" : std::string(ns.substr(dot + 1));
  if (op->coll == "$cmd") op->coll.clear();
}

std::optional<Doc> DocOf(const Json& j) {
  // By default dump throws on invalid UTF-8; the replace handler puts the replacement character
  // there, so a line with broken bytes can still give a row.
  auto d = Doc::FromJson(j.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!d.ok()) return std::nullopt;
  return *d;
}

// The client address as the profiler writes it: the host without the port.
std::string ClientHost(const std::string& remote) {
  // An IPv6 host is taken from between its brackets, since it has colons of its own. Otherwise the
  // last colon starts the port: "host:27017" gives "host".
  if (!remote.empty() && remote.front() == '[') {
    size_t close = remote.find(']');
    return close == std::string::npos ? remote : remote.substr(1, close - 1);
  }
  size_t colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

// The members that follow the timestamp in a row. The user fields are left empty, and appName
// appears only when there is one.
Json RowTail(const std::string& client, const std::string& app_name) {
  Json tail = Json::object();
  tail["client"] = client;
  if (!app_name.empty()) tail["appName"] = app_name;
  tail["allUsers"] = Json::array();
  tail["user"] = "";
  return tail;
}

std::optional<LoggedOperation> FromJsonLine(std::string_view line) {
  if (NestedTooDeep(line)) return std::nullopt;
  // With exceptions turned off, a syntax error gives a discarded value, which the next line tests.
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto msg = j.find("msg");
  auto attr = j.find("attr");
  if (msg == j.end() || *msg != "Slow query" || attr == j.end() || !attr->is_object()) {
    return std::nullopt;
  }
  const Json& a = *attr;
  // A missing member and one that is not a string both read as empty, which the later checks on
  // type and database then turn away.
  auto text = [&](const char* key) {
    auto it = a.find(key);
    return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto command = a.find("command");
  if (command == a.end() || !command->is_object() || command->empty()) return std::nullopt;
  LoggedOperation op;
  // The ordered JSON type keeps members as they were written, so the first key of the command is
  // its name. A sorting JSON type would give a wrong verb here.
  if (!Classify(text("type"), command->begin().key(), &op)) return std::nullopt;
  std::string ns = text("ns");
  SplitNamespace(ns, &op);
  if (op.db.empty()) return std::nullopt;
  auto duration = a.find("durationMillis");
  if (duration != a.end() && duration->is_number_integer()) op.millis = duration->get<int64_t>();

  // The members of a profile row in the profiler's order, under its names.
  static const std::pair<const char*, const char*> kMembers[] = {
      {"originatingCommand", "originatingCommand"},
      {"cursorid", "cursorid"},
      {"keysExamined", "keysExamined"},
      {"docsExamined", "docsExamined"},
      {"hasSortStage", "hasSortStage"},
      {"cursorExhausted", "cursorExhausted"},
      {"numYields", "numYield"},
      {"nMatched", "nMatched"},
      {"nModified", "nModified"},
      {"nUpserted", "nUpserted"},
      {"ninserted", "ninserted"},
      {"ndeleted", "ndeleted"},
      {"keysInserted", "keysInserted"},
      {"keysDeleted", "keysDeleted"},
      {"nreturned", "nreturned"},
      {"queryHash", "queryHash"},
      {"planCacheKey", "planCacheKey"},
      {"queryFramework", "queryFramework"},
      {"ok", "ok"},
      {"errMsg", "errMsg"},
      {"errName", "errName"},
      {"errCode", "errCode"},
      {"locks", "locks"},
      {"flowControl", "flowControl"},
      {"storage", "storage"},
      {"reslen", "responseLength"},
      {"protocol", "protocol"},
      {"durationMillis", "millis"},
      {"planSummary", "planSummary"},
  };
  Json head = Json::object();
  head["op"] = op.op;
  head["ns"] = ns;
  head["command"] = *command;
  // Walking the table instead of the line's members fixes the order of the row. Absent members are
  // skipped, and some are renamed, such as numYields to numYield.
  for (const auto& [from, to] : kMembers) {
    auto it = a.find(from);
    if (it != a.end()) head[to] = *it;
  }
  auto row_head = DocOf(head);
  auto row_tail = DocOf(RowTail(ClientHost(text("remote")), text("appName")));
  if (!row_head || !row_tail) return std::nullopt;
  op.row_head = std::move(*row_head);
  op.row_tail = std::move(*row_tail);
  return op;
}

// The words are views into the given text, so they must not outlive it. FromTextLine relies on
// this to compute a word's offset in the line. Runs of blanks give no empty words.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool AllDigits(std::string_view s) {
  // The empty text is refused explicitly, because all_of is true for an empty range.
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The document in the shell's notation at the start of `text` ("{ find: "c", filter: { a: 1 },
// lsid: { id: UUID("...") } }"), in extended JSON: bare keys quoted, UUID, ObjectId, NumberLong,
// new Date, Timestamp, MinKey and MaxKey in their extended forms, any other constructor call
// (BinData, regular expressions) kept as its text. None when the text is not such a document
// (a truncated command, for one).
std::optional<Json> ShellDocument(std::string_view text) {
  // Built token by token in one pass. The open stack holds the brackets not yet closed, and
  // key_next tells whether a key or a value comes next, which decides how a bare word is read.
  std::string out;
  std::vector<char> open;  // '{' or '['
  bool key_next = false;
  size_t i = 0;
  // Going through a JSON string escapes quotes and backslashes.
  auto quote = [](std::string_view s) { return Json(std::string(s)).dump(); };
  auto skip_blanks = [&] {
    while (i < text.size() && text[i] == ' ') ++i;
  };
  // The arguments of a constructor call at text[i] == '(' up to its ')', quotes removed.
  auto call_args = [&](std::vector<std::string>* args) {
    size_t close = text.find(')', i);
    if (close == std::string_view::npos) return false;
    std::string_view inner = text.substr(i + 1, close - i - 1);
    // Leaves i just after the closing bracket, where the main loop goes on.
    i = close + 1;
    size_t start = 0;
    while (start <= inner.size()) {
      size_t comma = inner.find(',', start);
      std::string_view a =
          inner.substr(start, comma == std::string_view::npos ? inner.npos : comma - start);
      while (!a.empty() && a.front() == ' ') a.remove_prefix(1);
      while (!a.empty() && a.back() == ' ') a.remove_suffix(1);
      // Drops one character at each end of a quoted argument, so UUID("ab") and UUID(ab) give the
      // same text.
      if (a.size() >= 2 && (a.front() == '"' || a.front() == '\'')) a = a.substr(1, a.size() - 2);
      args->emplace_back(a);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return true;
  };
  // Ends as soon as the outermost bracket closes, so the counters that follow the document in a
  // log line are not read.
  do {
    skip_blanks();
    if (i >= text.size()) return std::nullopt;
    char c = text[i];
    // A '}' where a key could stand falls through to the bracket case, which is what lets "{}"
    // pass.
    if (key_next && c != '}') {
      // A key: quoted, or bare up to its colon.
      size_t colon = text.find(':', i);
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view key = text.substr(i, colon - i);
      while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
      // Quotes already around a key are removed, since quote adds them again.
      if (key.size() >= 2 && key.front() == '"' && key.back() == '"')
        key = key.substr(1, key.size() - 2);
      out += quote(key) + ":";
      i = colon + 1;
      key_next = false;
      continue;
    }
    if (c == '{' || c == '[') {
      // Holds the translated document to the same depth as NestedTooDeep does for JSON lines.
      if (open.size() >= kMaxDepth) return std::nullopt;
      open.push_back(c);
      out += c;
      key_next = c == '{';
      ++i;
    } else if (c == '}' || c == ']') {
      if (open.empty() || (c == '}') != (open.back() == '{')) return std::nullopt;
      open.pop_back();
      out += c;
      key_next = false;
      ++i;
    } else if (c == ',') {
      out += c;
      // After a comma an object expects a key, but an array expects another value.
      key_next = !open.empty() && open.back() == '{';
      ++i;
    } else if (c == '"') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      // A backslash moves two characters and may step past the end, hence the comparison with >=.
      if (end >= text.size()) return std::nullopt;
      out += text.substr(i, end - i + 1);
      i = end + 1;
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      // Takes in signs, dots and letters so that 1.5e+10 stays whole. A malformed number gets
      // through here and fails in the final parse.
      size_t end = i + 1;
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                   text[end] == '.' || text[end] == '-' || text[end] == '+')) {
        ++end;
      }
      out += text.substr(i, end - i);
      i = end;
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      size_t end = i;
      while (end < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
        ++end;
      std::string name(text.substr(i, end - i));
      i = end;
      // Drops "new" and reads the constructor's name after it, so "new Date(5)" is handled as
      // "Date(5)".
      if (name == "new") {
        skip_blanks();
        end = i;
        while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
        name = std::string(text.substr(i, end - i));
        i = end;
      }
      if (name == "true" || name == "false" || name == "null") {
        out += name;
      } else if (name == "MinKey" || name == "MaxKey") {
        out += name == "MinKey" ? R"({"$minKey":1})" : R"({"$maxKey":1})";
      } else if (i < text.size() && text[i] == '(') {
        // Remembers where the arguments begin, because call_args moves i and the fallback below
        // needs the original text.
        size_t call = i;
        std::vector<std::string> args;
        if (!call_args(&args)) return std::nullopt;
        if (name == "UUID" && args.size() == 1) {
          out += R"({"$uuid":)" + quote(args[0]) + "}";
        } else if (name == "ObjectId" && args.size() == 1) {
          out += R"({"$oid":)" + quote(args[0]) + "}";
        } else if (name == "NumberLong" && args.size() == 1) {
          out += R"({"$numberLong":)" + quote(args[0]) + "}";
        } else if (name == "Date" && args.size() == 1) {
          // new Date(1500) becomes {"$date":{"$numberLong":"1500"}}, with the milliseconds as a
          // string.
          out += R"({"$date":{"$numberLong":)" + quote(args[0]) + "}}";
        } else if (name == "Timestamp" && args.size() == 2) {
          // The parts go in unquoted, since extended JSON wants numbers there: Timestamp(5, 1)
          // gives t as 5 and i as 1.
          out += R"({"$timestamp":{"t":)" + args[0] + R"(,"i":)" + args[1] + "}}";
        } else {
          out += quote(name + std::string(text.substr(call, i - call)));
        }
      } else {
        // A bare word that is neither a known literal nor a call makes the whole document
        // unusable, so the caller falls back to naming the command.
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  } while (!open.empty());
  // The loop checks little beyond brackets, so this parse finds the rest, such as a trailing
  // comma. It also refuses text that began with a single value instead of an object.
  Json doc = Json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// The text-form line: "<time> <severity> <component> [<context>] <message>".
std::optional<LoggedOperation> FromTextLine(std::string_view line) {
  std::vector<std::string_view> words = Words(line);
  // Seven words are the least an operation line has: four of prefix, the operation, the namespace
  // and the duration.
  if (words.size() < 7 || words[1] != "I") return std::nullopt;
  if (words[2] != "COMMAND" && words[2] != "WRITE" && words[2] != "QUERY") return std::nullopt;
  if (words[3].empty() || words[3].front() != '[' || words[3].back() != ']') return std::nullopt;
  std::string_view last = words.back();
  // Operation lines end in their duration, such as "123ms"; other messages of the same components
  // are turned away here.
  if (last.size() < 3 || last.substr(last.size() - 2) != "ms" ||
      !AllDigits(last.substr(0, last.size() - 2))) {
    return std::nullopt;
  }
  std::string_view operation = words[4], ns = words[5];
  // The words point into line, so the pointer difference is the offset at which the message
  // begins.
  size_t msg_at = static_cast<size_t>(words[4].data() - line.data());
  std::string_view message = line.substr(msg_at);

  std::string verb;
  if (operation == "command") {
    // The verb follows this label, whose 10 characters are skipped. In "command shop.orders
    // command: find { ... }" it is "find".
    size_t at = message.find(" command: ");
    if (at == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> after = Words(message.substr(at + 10));
    if (after.empty()) return std::nullopt;
    verb = std::string(after[0]);
  }
  LoggedOperation op;
  if (!Classify(std::string(operation), verb, &op)) return std::nullopt;
  SplitNamespace(ns, &op);
  if (op.db.empty()) return std::nullopt;
  op.millis = std::stoll(std::string(last.substr(0, last.size() - 2)));

  // The logged document: the command, the statement of an update or remove, the query of a
  // legacy query; without one the command is named with its collection.
  std::optional<Json> logged;
  // An empty verb with the op "query" marks a legacy query, since a find command has the same op
  // but a verb.
  if (size_t at = message.find(op.op == "query" && verb.empty() ? " query: " : " command: ");
      at != std::string_view::npos) {
    std::string_view rest = message.substr(message.find(':', at + 1) + 1);
    // Steps over the verb, so that the search for the brace begins behind it.
    if (!verb.empty()) rest = rest.substr(std::min(rest.size(), rest.find(verb) + verb.size()));
    size_t brace = rest.find('{');
    if (brace != std::string_view::npos) logged = ShellDocument(rest.substr(brace));
  }
  Json command = Json::object();
  // A legacy query logs only its filter, so it is wrapped as a find. For shop.orders, { a: 1 }
  // becomes find "orders", filter { a: 1 } and $db "shop".
  if (logged && op.op == "query" && verb.empty()) {
    command["find"] = op.coll;
    command["filter"] = *logged;
    command["$db"] = op.db;
  } else if (logged) {
    command = *logged;
  } else if (!verb.empty()) {
    // With no readable document, the verb gets the collection as its value, or 1 when the command
    // has none.
    if (op.coll.empty()) {
      command[verb] = 1;
    } else {
      command[verb] = op.coll;
    }
    command["$db"] = op.db;
  } else if (op.op == "query") {
    command["find"] = op.coll;
    command["$db"] = op.db;
  }
  Json head = Json::object();
  head["op"] = op.op;
  head["ns"] = std::string(ns);
  head["command"] = command;

  // key:value counters (no blank after the colon, unlike the members of a command document).
  static const std::pair<const char*, const char*> kCounters[] = {
      {"cursorid", "cursorid"},         {"keysExamined", "keysExamined"},
      {"docsExamined", "docsExamined"}, {"numYields", "numYield"},
      {"nMatched", "nMatched"},         {"nModified", "nModified"},
      {"ninserted", "ninserted"},       {"ndeleted", "ndeleted"},
      {"keysInserted", "keysInserted"}, {"keysDeleted", "keysDeleted"},
      {"nreturned", "nreturned"},       {"reslen", "responseLength"},
  };
  for (const auto& [from, to] : kCounters) {
    // The leading blank keeps a counter from matching the end of a longer name.
    std::string key = std::string(" ") + from + ":";
    size_t at = message.find(key);
    if (at == std::string_view::npos) continue;
    // There is a word to take after any match, because the line was checked to end in its
    // duration.
    std::string_view value = Words(message.substr(at + key.size())).front();
    if (AllDigits(value)) head[to] = std::stoll(std::string(value));
  }
  if (size_t at = message.find(" protocol:"); at != std::string_view::npos) {
    std::vector<std::string_view> value = Words(message.substr(at + 10));
    if (!value.empty()) head["protocol"] = std::string(value[0]);
  }
  head["millis"] = op.millis;
  // The plan summary runs up to the next "key:value" word.
  if (size_t at = message.find(" planSummary: "); at != std::string_view::npos) {
    std::string_view rest = message.substr(at + 14);
    size_t end = 0;
    // A colon followed by a blank belongs to the plan itself. In "IXSCAN { a: 1 } keysExamined:5"
    // the first colon is passed over, the second has a value right after it, and the summary ends
    // at the blank before that word: "IXSCAN { a: 1 }". With no such colon the rest of the message
    // is taken.
    while (true) {
      size_t colon = rest.find(':', end);
      if (colon == std::string_view::npos) {
        end = rest.size();
        break;
      }
      size_t word = rest.rfind(' ', colon);
      if (colon + 1 < rest.size() && rest[colon + 1] != ' ' && word != std::string_view::npos) {
        end = word;
        break;
      }
      end = colon + 1;
    }
    head["planSummary"] = std::string(rest.substr(0, end));
  }
  std::string app_name;
  if (size_t at = message.find(" appName: \""); at != std::string_view::npos) {
    size_t start = at + 11;
    size_t close = message.find('"', start);
    if (close != std::string_view::npos)
      app_name = std::string(message.substr(start, close - start));
  }
  auto row_head = DocOf(head);
  // Text lines give no client here, so that member of the row stays empty.
  auto row_tail = DocOf(RowTail("", app_name));
  if (!row_head || !row_tail) return std::nullopt;
  op.row_head = std::move(*row_head);
  op.row_tail = std::move(*row_tail);
  return op;
}

}  // namespace

kit::Result<std::vector<std::string>> ReadServerLog(const std::string& path) {
  // zlib reads a file without the gzip header as it is.
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr)
    return kit::Error("cannot open server log " + path + ": " + std::strerror(errno));
  std::vector<std::string> lines;
  // Lives across reads, since a line may begin in one buffer and end in the next.
  std::string current;
  char buf[1 << 16];
  int n = 0;
  while ((n = gzread(f, buf, sizeof buf)) > 0) {
    for (int i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        current.push_back(buf[i]);
        continue;
      }
      // Drops the carriage return of a CRLF ending, which would otherwise become part of the line.
      if (!current.empty() && current.back() == '\r') current.pop_back();
      lines.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // gathered.
      current.clear();
    }
  }
  int err = 0;
  // The message belongs to the open gzFile, so it is copied before gzclose frees it.
  std::string why = n < 0 ? gzerror(f, &err) : "";
  gzclose(f);
  if (n < 0) return kit::Error("cannot read server log " + path + ": " + why);
  // Keeps a last line without a newline, while a file ending in one gains no empty extra line.
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

std::optional<LoggedOperation> OperationOfLogLine(std::string_view line) {
  // Blank lines are kept by ReadServerLog, and front() on an empty view would be undefined.
  if (line.empty()) return std::nullopt;
  return line.front() == '{' ? FromJsonLine(line) : FromTextLine(line);
}

// The timestamp stands in the middle of a row and is known only when the row is made, so the
// parsers supply the parts before and after it separately.
Doc ProfileRow(const LoggedOperation& op, int64_t now_ms) {
  Doc row = op.row_head;
  BSON_APPEND_DATE_TIME(row.mutable_get(), "ts", now_ms);
  bson_concat(row.mutable_get(), op.row_tail.get());
  return row;
}

}  // namespace tq::mongoreplay
