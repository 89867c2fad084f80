#include "query/parsebson/parsebson.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "query/bsonv/write.h"
#include "query/parsebson/digestlevel.h"
#include "query/parsebson/logging.h"
#include "query/parsebson/methods.h"
#include "query/parsebson/mongodigest.h"

namespace tq::parsebson {
namespace {

using bsonv::Element;
using bsonv::Elements;
using bsonv::Type;
using bsonv::Value;

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimSpace(std::string_view s) {
  // Keys and names seldom have blanks around them.
  if (s.empty() || (!IsSpace(s.front()) && !IsSpace(s.back()))) return s;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The lookup form of a command name: trimmed, lower case, one leading '_' dropped.
std::string CommandName(std::string_view key) {
  std::string name(TrimSpace(key));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!name.empty() && name[0] == '_') name.erase(0, 1);
  return name;
}

// The names and error texts already logged; never cleared.
struct LoggedOnce {
  std::mutex mu;
  std::unordered_set<std::string> unknownMethodsLogged;
  std::unordered_set<std::string> invalidArgsLogged;
};
LoggedOnce& Logged() {
  static LoggedOnce* once = new LoggedOnce();  // never destroyed: tasks may digest at exit
  return *once;
}

void LogUnknownMethod(const std::string& name) {
  LoggedOnce& l = Logged();
  {
    std::lock_guard lock(l.mu);
    if (!l.unknownMethodsLogged.insert(name).second) return;
  }
  internal::LogInfo("Unknown method " + name);
}

void LogInvalidArgs(const std::string& command, const std::string& error) {
  LoggedOnce& l = Logged();
  {
    std::lock_guard lock(l.mu);
    if (!l.invalidArgsLogged.insert(error).second) return;
  }
  internal::LogWarn("invalid args for command [" + command + "] err=" + error);
}

}  // namespace

void internal::ForgetLoggedOnce() {
  LoggedOnce& l = Logged();
  std::lock_guard lock(l.mu);
  l.unknownMethodsLogged.clear();
  l.invalidArgsLogged.clear();
}

namespace {

void StableSortByKey(Element* first, Element* last) {
  // Raw key bytes, as std::string_view orders them (bytes as unsigned char); most keys differ in
  // their first byte.
  const auto less = [](const Element& a, const Element& b) {
    if (!a.key.empty() && !b.key.empty() && a.key[0] != b.key[0]) {
      return static_cast<unsigned char>(a.key[0]) < static_cast<unsigned char>(b.key[0]);
    }
    return a.key < b.key;
  };
  if (last - first <= 16) {
    // Insertion sort: stable and without the temporary buffer of std::stable_sort.
    for (Element* i = first + 1; i < last; ++i) {
      Element x = *i;
      Element* j = i;
      while (j > first && less(x, *(j - 1))) {
        *j = *(j - 1);
        --j;
      }
      *j = x;
    }
    return;
  }
  std::stable_sort(first, last, less);
}

// Where each digested key written at the top level stands in the buffer (offset, length).
using WrittenKeys = std::vector<std::pair<uint32_t, uint32_t>>;

class Digester {
 public:
  Digester(std::string& buf, size_t limit, digestlevel::Levels levels, bool sort_all,
           std::string_view troublesome)
      : buf_(buf), limit_(limit), levels_(levels), sort_all_(sort_all), troublesome_(troublesome) {}

  bool too_deep() const { return too_deep_; }

  // The elements of the top-level document from `from` on.
  void Top(Elements doc, size_t from) {
    if (sort_all_) SortableD(doc).Sort(from);
    thread_local WrittenKeys written;
    written.clear();
    bool first = true;
    for (size_t i = from; i < doc.size(); ++i) {
      if (Full()) return SortTopRest(doc, i, written);
      const Element& e = doc[i];
      const size_t mark = buf_.size();
      if (!first) buf_ += ", ";
      const size_t key_at = buf_.size();
      mongodigest::AppendDigestString(buf_, TrimSpace(e.key));
      const std::string_view key(buf_.data() + key_at, buf_.size() - key_at);
      if (IsIgnoredKey(key) || (sort_all_ && Seen(written, key))) {
        buf_.resize(mark);
        continue;
      }
      if (sort_all_) {
        written.emplace_back(static_cast<uint32_t>(key_at), static_cast<uint32_t>(key.size()));
      }
      first = false;
      const ValueRule rule = TopRule(key);  // before the buffer grows: `key` points into it
      buf_ += ':';
      if (rule.hidden) {
        buf_ += '?';
      } else {
        Write(e.value, rule.sort, rule.values, 2);
      }
    }
  }

 private:
  // How a top-level value is written: '?' (hidden), or by the value rule with these settings.
  struct ValueRule {
    bool hidden = false;
    bool sort = false;
    bool values = true;
  };
  ValueRule TopRule(std::string_view key) const {
    if (key == "$comment") return {true};
    if (!troublesome_.empty() && key == troublesome_) {
      if (levels_.strip >= digestlevel::kStripAggressive) return {true};
      return {false, levels_.sort >= digestlevel::kSortPolite || sort_all_,
              levels_.strip == digestlevel::kStripNone};
    }
    return {false, sort_all_, true};
  }

  bool Full() const { return buf_.size() >= limit_ || too_deep_; }

  // Past the length limit nothing more is written, but the documents that writing would have
  // sorted are still sorted, by the same rules, so that a sample text rendered from the document
  // later shows the same order throughout. A document nested too deep is left as it is there.
  void SortTopRest(Elements doc, size_t from, const WrittenKeys& written) {
    if (too_deep_) return;
    const bool troublesome_sorts = !troublesome_.empty() &&
                                   levels_.strip < digestlevel::kStripAggressive &&
                                   levels_.sort >= digestlevel::kSortPolite;
    if (!sort_all_ && !troublesome_sorts) return;
    std::vector<std::string> past;  // the digested keys met past the limit
    for (size_t i = from; i < doc.size(); ++i) {
      std::string key;
      mongodigest::AppendDigestString(key, TrimSpace(doc[i].key));
      if (IsIgnoredKey(key)) continue;
      if (sort_all_) {
        if (Seen(written, key) || std::find(past.begin(), past.end(), key) != past.end()) continue;
        past.push_back(key);
      }
      const ValueRule rule = TopRule(key);
      if (!rule.hidden) SortValue(doc[i].value, rule.sort, rule.values, 2);
    }
  }

  // The sorting of Write, Array and Nested without the writing.
  void SortValue(const Value& v, bool sort, bool values, int depth) {
    if (!sort) return;  // nothing below is sorted either
    if (v.Is(Type::kDocument)) {
      SortNested(v.AsElements(), values, depth);
    } else if (v.Is(Type::kArray)) {
      SortItems(v.AsElements(), 0, values, depth);
    }
  }
  void SortItems(Elements items, size_t from, bool values, int depth) {
    if (depth > bsonv::kMaxDepth) return;
    for (size_t i = from; i < items.size() && items[i].value.Is(Type::kDocument); ++i) {
      SortNested(items[i].value.AsElements(), values, depth + 1);
    }
  }
  void SortNested(Elements doc, bool values, int depth) {
    if (depth > bsonv::kMaxDepth) return;
    SortableD(doc).Sort();
    if (values) SortRestOfNested(doc, 0, depth);
  }
  // Elements [from, end) of a sorted nested document whose values are kept.
  void SortRestOfNested(Elements doc, size_t from, int depth) {
    std::string key;
    for (size_t i = from; i < doc.size(); ++i) {
      key.clear();
      mongodigest::AppendDigestString(key, TrimSpace(doc[i].key));
      if (!IsIgnoredKey(key)) SortValue(doc[i].value, true, true, depth + 1);
    }
  }

  bool Seen(const WrittenKeys& written, std::string_view key) const {
    for (const auto& [at, len] : written) {
      if (std::string_view(buf_.data() + at, len) == key) return true;
    }
    return false;
  }

  // The value rule; `depth` is the nesting of `v` itself when it is a document or an array
  // (the top-level document is 1).
  void Write(const Value& v, bool sort, bool values, int depth) {
    if (v.Is(Type::kDocument)) {
      Nested(v.AsElements(), sort, values, depth);
    } else if (v.Is(Type::kArray)) {
      Array(v.AsElements(), sort, values, depth);
    } else {
      buf_ += '?';
    }
  }

  void Array(Elements items, bool sort, bool values, int depth) {
    if (depth > bsonv::kMaxDepth) {
      too_deep_ = true;
      return;
    }
    if (items.empty()) {
      buf_ += '?';
      return;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      if (Full()) {
        if (sort && !too_deep_) SortItems(items, i, values, depth);
        return;
      }
      if (i > 0) buf_ += ", ";
      if (!items[i].value.Is(Type::kDocument)) {
        buf_ += '?';
        return;
      }
      Nested(items[i].value.AsElements(), sort, values, depth + 1);
    }
  }

  void Nested(Elements doc, bool sort, bool values, int depth) {
    if (depth > bsonv::kMaxDepth) {
      too_deep_ = true;
      return;
    }
    if (sort) SortableD(doc).Sort();
    buf_ += '{';
    bool first = true;
    for (size_t i = 0; i < doc.size(); ++i) {
      if (Full()) {
        if (sort && values && !too_deep_) SortRestOfNested(doc, i, depth);
        return;
      }
      const Element& e = doc[i];
      const size_t mark = buf_.size();
      if (!first) buf_ += ", ";
      const size_t key_at = buf_.size();
      mongodigest::AppendDigestString(buf_, TrimSpace(e.key));
      if (IsIgnoredKey(std::string_view(buf_.data() + key_at, buf_.size() - key_at))) {
        buf_.resize(mark);
        continue;
      }
      first = false;
      buf_ += ':';
      if (values) {
        Write(e.value, sort, values, depth + 1);
      } else {
        buf_ += '?';
      }
    }
    buf_ += '}';
  }

  std::string& buf_;
  const size_t limit_;
  const digestlevel::Levels levels_;
  const bool sort_all_;
  const std::string_view troublesome_;
  bool too_deep_ = false;
};

}  // namespace

void MoveVerbToFront(Elements doc, std::string_view verb) {
  const auto lower_equals = [verb](std::string_view key) {
    if (key.size() != verb.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
      char c = key[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != verb[i]) return false;
    }
    return true;
  };
  for (size_t i = 0; i < doc.size(); ++i) {
    if (lower_equals(doc[i].key)) {
      if (i > 0) std::swap(doc[0], doc[i]);
      return;
    }
  }
}

void SortableD::Sort(size_t from) const {
  if (from >= d_.size()) return;
  StableSortByKey(d_.begin() + from, d_.end());
}

ParseResult ParseBSON(Elements doc, std::string& buf, bool legacy_find, int64_t max_len) {
  const digestlevel::Levels levels = digestlevel::GetLevels();
  const size_t limit = max_len < 1 ? 1 : static_cast<size_t>(max_len);
  ParseResult r;
  bool sort_all = false;
  std::string_view troublesome;
  size_t from = 0;

  if (legacy_find) {
    buf += "find(";
    r.command = "find";
    sort_all = levels.sort >= digestlevel::kSortAggressive;
  } else {
    if (doc.empty()) return r;
    std::string name = CommandName(doc[0].key);
    while ((name == "$query" || name == "query") && doc[0].value.Is(Type::kDocument) &&
           !doc[0].value.AsElements().empty()) {
      doc[0] = doc[0].value.AsElements()[0];
      name = CommandName(doc[0].key);
    }
    if (name == "$msg") return r;
    const MongoMethodDesc* row = LookupMethod(name);
    if (row == nullptr) {
      LogUnknownMethod(name);
      r.command = mongodigest::DigestString(name);
      sort_all = true;
    } else {
      r.command = std::move(name);
      troublesome = row->TroublesomeField;
      sort_all = levels.sort >= digestlevel::kSortEverything ||
                 (levels.sort >= digestlevel::kSortAggressive &&
                  (row->ItsAfind || !row->TroublesomeField.empty()));
      if (row->HasCollection) {
        std::string collection;
        if (row->CollExtractor != nullptr) {
          collection = row->CollExtractor(doc);
        } else if (doc[0].value.Is(Type::kString)) {
          collection = TrimSpace(doc[0].value.AsString());
        }
        if (collection.empty()) {
          buf.clear();
          if (internal::DebugEnabled()) {
            internal::LogDebug("cannot get collection " + bsonv::DebugString(doc));
          }
          return {};
        }
        mongodigest::AppendDigestString(buf, collection);
        buf += '.';
      }
      if (row->ArgsExtractor != nullptr) {
        const ArgsResult check = row->ArgsExtractor(doc);
        if (!check.ok) {
          buf.clear();
          LogInvalidArgs(r.command, check.text);
          return {};
        }
      }
    }
    buf += r.command;
    buf += '(';
    from = 1;
  }

  Digester digester(buf, limit, levels, sort_all, troublesome);
  digester.Top(doc, from);
  if (digester.too_deep()) {
    buf.clear();
    internal::LogDebug("no digest for command [" + r.command + "]: " + bsonv::DepthError().text());
    return {};
  }
  if (buf.size() < limit) {
    buf += ')';
  } else {
    buf.resize(limit);
    r.truncated = true;
  }
  return r;
}

}  // namespace tq::parsebson
