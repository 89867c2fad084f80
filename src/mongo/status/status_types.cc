#include "mongo/status/status_types.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <concepts>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

#include "foundation/log/log.h"
#include "kit/gotext.h"

namespace tq::status {
namespace {

template <class T>
concept Record = requires {
  typename T::IsStatusRecord;
};

// Calls fn(key, offset); false when fn returns false (it may also return nothing).
template <class Fn>
bool CallElement(Fn& fn, std::string_view key, uint32_t offset) {
  if constexpr (std::is_void_v<std::invoke_result_t<Fn&, std::string_view, uint32_t>>) {
    fn(key, offset);
    return true;
  } else {
    return fn(key, offset);
  }
}

// The elements of a BSON document, in order: calls fn(key, offset of the element) for each,
// until fn returns false. Reads the framing as a BSON iterator does and stops where the
// iterator stops (the end of the document, or the first element that does not fit in it), but
// finds the end of each key with memchr instead of byte by byte: a storage engine's statistics
// have keys of 30 to 60 bytes and a reply has over a thousand of them. Elements of variable
// layout are left to the iterator itself.
template <class Fn>
void ForEachElement(const uint8_t* data, uint32_t size, Fn&& fn) {
  if (data == nullptr || size < 5 || data[size - 1] != 0) return;
  uint32_t declared;
  std::memcpy(&declared, data, sizeof declared);
  if (BSON_UINT32_FROM_LE(declared) != size) return;
  const auto key = [data](uint32_t at, uint32_t len) {
    return std::string_view(reinterpret_cast<const char*>(data + at + 1), len);
  };
  const uint32_t end = size - 1;  // the document's closing zero
  uint32_t at = 4;
  while (at < end) {
    const uint8_t type = data[at];
    if (type == 0) return;
    const auto* key_end = static_cast<const uint8_t*>(std::memchr(data + at + 1, 0, end - at - 1));
    if (key_end == nullptr) return;
    const auto key_len = static_cast<uint32_t>(key_end - (data + at + 1));
    const uint32_t value = at + 2 + key_len;
    const uint32_t room = end - value;
    uint32_t value_size = 0;
    switch (type) {
      case BSON_TYPE_DOUBLE:
      case BSON_TYPE_DATE_TIME:
      case BSON_TYPE_TIMESTAMP:
      case BSON_TYPE_INT64:
        value_size = 8;
        break;
      case BSON_TYPE_INT32:
        value_size = 4;
        break;
      case BSON_TYPE_BOOL:  // 0 or 1, as the iterator checks
        if (room < 1 || data[value] > 1) return;
        value_size = 1;
        break;
      case BSON_TYPE_OID:
        value_size = 12;
        break;
      case BSON_TYPE_DECIMAL128:
        value_size = 16;
        break;
      case BSON_TYPE_NULL:
      case BSON_TYPE_UNDEFINED:
      case BSON_TYPE_MINKEY:
      case BSON_TYPE_MAXKEY:
        break;
      default: {  // documents, strings, binary data, ...: the iterator's own checks
        bson_iter_t it;
        if (!bson_iter_init_from_data_at_offset(&it, data, size, at, key_len)) return;
        if (!CallElement(fn, key(at, key_len), at)) return;
        if (!bson_iter_next(&it)) return;
        at = static_cast<uint32_t>(bson_iter_offset(&it));
        continue;
      }
    }
    if (value_size > room) return;
    if (!CallElement(fn, key(at, key_len), at)) return;
    at = value + value_size;
  }
}

// The value of an integer, double or boolean element read in place, as cmd::Value's Int64() and
// Double() read it; false for every other type. `value` points at the element's value, which
// ForEachElement has checked to fit in the document.
bool ReadInPlace(uint8_t type, const uint8_t* value, int64_t& out) {
  switch (type) {
    case BSON_TYPE_INT32: {
      uint32_t v;
      std::memcpy(&v, value, sizeof v);
      out = static_cast<int32_t>(BSON_UINT32_FROM_LE(v));
      return true;
    }
    case BSON_TYPE_INT64: {
      uint64_t v;
      std::memcpy(&v, value, sizeof v);
      out = static_cast<int64_t>(BSON_UINT64_FROM_LE(v));
      return true;
    }
    case BSON_TYPE_BOOL:
      out = *value != 0 ? 1 : 0;
      return true;
    default:
      return false;
  }
}

bool ReadInPlace(uint8_t type, const uint8_t* value, double& out) {
  if (type == BSON_TYPE_DOUBLE) {
    uint64_t v;
    std::memcpy(&v, value, sizeof v);
    out = std::bit_cast<double>(BSON_UINT64_FROM_LE(v));
    return true;
  }
  int64_t n;
  if (!ReadInPlace(type, value, n)) return false;
  out = static_cast<double>(n);
  return true;
}

// Finds the elements of one document by key. The document is walked once to list its keys;
// fields are looked up in about the order the server writes them, so each search starts after
// the element found last and wraps around once. A record names fields of many server versions,
// and a fifth of them are absent from any one reply: a filter of the keys present (one bit per
// key, chosen by its length and its first and last bytes) answers most of those at once,
// without a walk over the whole list.
class FieldReader {
 public:
  explicit FieldReader(const cmd::DocView& doc) : data_(doc.data()), size_(doc.size()) {
    if (doc.empty()) return;
    ForEachElement(data_, size_, [this](std::string_view key, uint32_t offset) {
      const uint32_t bit = FilterBit(key);
      filter_[bit / 64] |= uint64_t{1} << (bit % 64);
      Entry e{key.data(), static_cast<uint32_t>(key.size()), offset};
      if (n_ < kInline) {
        inline_[n_] = e;
      } else {
        if (heap_.empty()) heap_.assign(inline_, inline_ + kInline);
        heap_.push_back(e);
      }
      ++n_;
    });
    entries_ = heap_.empty() ? inline_ : heap_.data();
  }
  FieldReader(const FieldReader&) = delete;
  FieldReader& operator=(const FieldReader&) = delete;

  std::optional<cmd::Value> Find(std::string_view key) {
    const std::optional<size_t> i = Locate(key);
    if (!i) return std::nullopt;
    return ValueAt(*i);
  }

  // Reads the number under `key` into `out`: in place when it is an integer, a double or a
  // boolean, else as cmd::Value reads it. Leaves `out` when the key is absent.
  template <class T>
  void Read(std::string_view key, T& out) {
    const std::optional<size_t> i = Locate(key);
    if (!i) return;
    const Entry& e = entries_[*i];
    if (ReadInPlace(data_[e.offset], data_ + e.offset + 2 + e.len, out)) return;
    if (auto v = ValueAt(*i)) {
      if constexpr (std::is_same_v<T, int64_t>) {
        out = v->Int64();
      } else {
        out = v->Double();
      }
    }
  }

 private:
  struct Entry {
    const char* key;
    uint32_t len;
    uint32_t offset;
  };
  static constexpr size_t kInline = 96;
  static constexpr int kFilterBitsLog2 = 8;
  static constexpr uint32_t kFilterBits = 1u << kFilterBitsLog2;

  // The filter's bit for a key: the top bits of a multiplicative mix of its length and its
  // first and last bytes.
  static uint32_t FilterBit(std::string_view key) {
    if (key.empty()) return 0;
    const uint32_t first = static_cast<uint8_t>(key.front());
    const uint32_t last = static_cast<uint8_t>(key.back());
    const uint32_t mix =
        static_cast<uint32_t>(key.size()) * 0x9e3779b1u ^ first * 0x85ebca6bu ^ last * 0xc2b2ae35u;
    return mix >> (32 - kFilterBitsLog2);
  }

  static bool Is(const Entry& e, std::string_view key) {
    return e.len == key.size() && std::memcmp(e.key, key.data(), key.size()) == 0;
  }
  // The index of the element under `key`; the next search starts after it.
  std::optional<size_t> Locate(std::string_view key) {
    const uint32_t bit = FilterBit(key);
    if ((filter_[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) return std::nullopt;
    for (size_t i = next_; i < n_; ++i) {
      if (Is(entries_[i], key)) return Took(i);
    }
    for (size_t i = 0; i < next_ && i < n_; ++i) {
      if (Is(entries_[i], key)) return Took(i);
    }
    return std::nullopt;
  }
  size_t Took(size_t i) {
    next_ = i + 1;
    return i;
  }
  std::optional<cmd::Value> ValueAt(size_t i) const {
    bson_iter_t it;
    if (!bson_iter_init_from_data_at_offset(&it, data_, size_, entries_[i].offset,
                                            entries_[i].len)) {
      return std::nullopt;
    }
    return cmd::Value(it);
  }

  const uint8_t* data_;
  uint32_t size_;
  uint64_t filter_[kFilterBits / 64] = {};
  Entry inline_[kInline];
  std::vector<Entry> heap_;  // all entries, once there are more than kInline
  Entry* entries_ = inline_;
  size_t n_ = 0;
  size_t next_ = 0;  // where the next search starts
};

// The keyed sections that have had their WARN about entries left out; each section warns once
// for the life of the process. The sections are named by the decoder, never by the reply.
class CutSections {
 public:
  static CutSections& Get() {
    static auto* sections = new CutSections();  // never destroyed: decoding may run until exit
    return *sections;
  }

  // A reply's section `section` held more than `kept` entries.
  void Report(std::string_view section, size_t kept) {
    {
      std::lock_guard lock(mu_);
      if (!warned_.emplace(section).second) return;
    }
    log::Warnf(
        "serverStatus: section \"{}\" of the reply has more than {} keys; the rest are left out",
        section, kept);
  }

  void Forget() {
    std::lock_guard lock(mu_);
    warned_.clear();
  }

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> warned_;
};

// Calls fn(value) for each element of `doc`, in order, until fn returns false.
template <class Fn>
void ForEachValue(const cmd::DocView& doc, Fn&& fn) {
  if (doc.empty()) return;
  bson_t b = doc.AsBson();
  bson_iter_t it;
  if (!bson_iter_init(&it, &b)) return;
  while (bson_iter_next(&it)) {
    if (!fn(cmd::Value(it))) return;
  }
}

// The entry of `map` under `key`, made when the map holds fewer than `max_entries`; null when it
// is full and holds no such entry (the section named `section` is then reported as cut).
template <class M>
typename M::mapped_type* KeyedEntry(M& map, std::string_view key, size_t max_entries,
                                    std::string_view section) {
  if (map.size() < max_entries) return &map[std::string(key)];
  auto it = map.find(std::string(key));
  if (it != map.end()) return &it->second;
  CutSections::Get().Report(section, max_entries);
  return nullptr;
}

template <Record T>
void DecodeRecord(const cmd::DocView& doc, T* out);
// The containers whose documents hold entries under keys of their own.
void DecodeRecord(const cmd::DocView& doc, RecordStatsContainer* out);
void DecodeRecord(const cmd::DocView& doc, Locks24DataContainer* out);
void DecodeRecord(const cmd::DocView& doc, Locks30DataContainer* out);

// Fills the fields a record's Visit names from one document, leniently.
class Decoder {
 public:
  explicit Decoder(const cmd::DocView& doc) : reader_(doc) {}

  void operator()(std::string_view key, int64_t& f) { reader_.Read(key, f); }
  void operator()(std::string_view key, double& f) { reader_.Read(key, f); }
  void operator()(std::string_view key, bool& f) {
    if (auto v = reader_.Find(key)) f = v->Bool();
  }
  void operator()(std::string_view key, std::string& f) {
    if (auto v = reader_.Find(key)) f = v->String();
  }
  void operator()(std::string_view key, Time& f) {
    if (auto v = reader_.Find(key)) f = v->Time();
  }
  void operator()(std::string_view key, std::vector<std::string>& f) {
    auto v = reader_.Find(key);
    if (!v || !v->IsArray()) return;
    for (const cmd::Value& item : v->Doc().Elements()) f.push_back(item.String());
  }
  void operator()(std::string_view key, Int64Map& f) {
    auto v = reader_.Find(key);
    if (!v || !v->IsDocument()) return;
    ForEachValue(v->Doc(), [&](const cmd::Value& item) {
      int64_t* entry = KeyedEntry(f, item.key(), kMaxKeyedNames, key);
      if (entry != nullptr) *entry = item.Int64();
      return entry != nullptr;
    });
  }
  void operator()(std::string_view key, StatMap& f) {
    auto v = reader_.Find(key);
    if (!v || !v->IsDocument()) return;
    f = StatMap(v->Doc());
    if (f.cut()) CutSections::Get().Report(key, kMaxKeyedNames);
  }
  template <Record T>
  void operator()(std::string_view key, T& f) {
    auto v = reader_.Find(key);
    if (v && v->IsDocument()) DecodeRecord(v->Doc(), &f);
  }
  template <Record T>
  void operator()(std::string_view key, std::optional<T>& f) {
    auto v = reader_.Find(key);
    if (!v || !v->IsDocument()) return;
    f.emplace();
    DecodeRecord(v->Doc(), &*f);
  }
  template <Record T>
  void operator()(std::string_view key, std::vector<T>& f) {
    auto v = reader_.Find(key);
    if (!v || !v->IsArray()) return;
    for (const cmd::Value& item : v->Doc().Elements()) {
      if (!item.IsDocument()) continue;
      DecodeRecord(item.Doc(), &f.emplace_back());
    }
  }

 private:
  FieldReader reader_;
};

template <Record T>
void DecodeRecord(const cmd::DocView& doc, T* out) {
  Decoder d(doc);
  T::Visit(*out, d);
}

// Every document-valued element of `doc` whose key `skip` does not claim, as one map entry of
// the container C, up to C::kMaxEntries entries (the section named `section`).
template <class C, Record T, class Skip>
void DecodeInlineMap(const cmd::DocView& doc, std::string_view section,
                     std::map<std::string, T>* out, Skip skip) {
  ForEachValue(doc, [&](const cmd::Value& item) {
    if (!item.IsDocument() || skip(item.key())) return true;
    T* entry = KeyedEntry(*out, item.key(), C::kMaxEntries, section);
    if (entry != nullptr) DecodeRecord(item.Doc(), entry);
    return entry != nullptr;
  });
}

void DecodeRecord(const cmd::DocView& doc, RecordStatsContainer* out) {
  DecodeRecord(doc, &out->Totals);
  DecodeInlineMap<RecordStatsContainer>(
      doc, "recordStats", &out->Database, [](std::string_view key) {
        return key == "accessesNotInMemory" || key == "pageFaultExceptionsThrown";
      });
}

void DecodeRecord(const cmd::DocView& doc, Locks24DataContainer* out) {
  if (auto totals = doc.Get("."); totals && totals->IsDocument()) {
    DecodeRecord(totals->Doc(), &out->Totals);
  }
  DecodeInlineMap<Locks24DataContainer>(doc, "locks", &out->Database,
                                        [](std::string_view key) { return key == "."; });
}

void DecodeRecord(const cmd::DocView& doc, Locks30DataContainer* out) {
  DecodeInlineMap<Locks30DataContainer>(doc, "locks", &out->M,
                                        [](std::string_view) { return false; });
}

// ---- printing

std::string TimeText(const Time& t) {
  if (!t) return "0001-01-01 00:00:00 +0000 UTC";
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  if (frac == 0) return fmt::format("{} +0000 UTC", buf);
  return fmt::format("{}.{:03d} +0000 UTC", buf, frac);
}

// Writes the values a record's Visit names, Go's %v style.
class Printer {
 public:
  explicit Printer(std::string* out) : out_(out) {}

  void operator()(std::string_view, const int64_t& f) { Item(std::to_string(f)); }
  void operator()(std::string_view, const double& f) { Item(kit::FormatFloatV(f)); }
  void operator()(std::string_view, const bool& f) { Item(f ? "true" : "false"); }
  // Texts quoted, so that server text (which may hold line breaks) stays on the line.
  void operator()(std::string_view, const std::string& f) { Item(kit::Quote(f)); }
  void operator()(std::string_view, const Time& f) { Item(TimeText(f)); }
  void operator()(std::string_view, const std::vector<std::string>& f) {
    Sep();
    out_->push_back('[');
    for (size_t i = 0; i < f.size(); ++i) {
      if (i > 0) out_->push_back(' ');
      out_->append(kit::Quote(f[i]));
    }
    out_->push_back(']');
  }
  void operator()(std::string_view, const Int64Map& f) {
    Map([&](const auto& entry) {
      for (const auto& [k, v] : f) entry(k, [&] { out_->append(std::to_string(v)); });
    });
  }
  void operator()(std::string_view, const StatMap& f) {
    Map([&](const auto& entry) {
      f.ForEach([&](std::string_view k, int64_t v) {
        entry(k, [&] { out_->append(std::to_string(v)); });
      });
    });
  }
  template <Record T>
  void operator()(std::string_view, const T& f) {
    Sep();
    Nested(f);
  }
  template <Record T>
  void operator()(std::string_view, const std::optional<T>& f) {
    if (!f) {
      Item("<nil>");
      return;
    }
    Sep();
    out_->push_back('&');
    Nested(*f);
  }
  template <Record T>
  void operator()(std::string_view, const std::vector<T>& f) {
    Sep();
    out_->push_back('[');
    for (size_t i = 0; i < f.size(); ++i) {
      if (i > 0) out_->push_back(' ');
      Nested(f[i]);
    }
    out_->push_back(']');
  }
  template <Record T>
  void operator()(std::string_view, const std::map<std::string, T>& f) {
    Map([&](const auto& entry) {
      for (const auto& [k, v] : f) entry(k, [&] { Nested(v); });
    });
  }

  template <Record T>
  void Nested(const T& record) {
    out_->push_back('{');
    Printer inner(out_);
    T::Visit(record, inner);
    out_->push_back('}');
  }

 private:
  // Writes map[key:value ...]: `for_each` calls its argument with each key and a function that
  // writes the value.
  template <class ForEach>
  void Map(const ForEach& for_each) {
    Sep();
    out_->append("map[");
    bool first = true;
    for_each([&](std::string_view key, const auto& write_value) {
      if (!first) out_->push_back(' ');
      first = false;
      out_->append(key).push_back(':');
      write_value();
    });
    out_->push_back(']');
  }
  void Sep() {
    if (!first_) out_->push_back(' ');
    first_ = false;
  }
  void Item(std::string_view text) {
    Sep();
    out_->append(text);
  }

  std::string* out_;
  bool first_ = true;
};

bool Contains(const cmd::DocView& reply, std::string_view needle) {
  std::string_view bytes(reinterpret_cast<const char*>(reply.data()), reply.size());
  return bytes.find(needle) != std::string_view::npos;
}

}  // namespace

// ---- StatMap

StatMap::StatMap(const cmd::DocView& group) {
  if (group.data() != nullptr) {
    raw_.assign(reinterpret_cast<const char*>(group.data()), group.size());
  }
  const cmd::DocView doc = view();
  ForEachElement(doc.data(), doc.size(), [this](std::string_view, uint32_t) {
    cut_ = count_ == kMaxKeyedNames;
    if (!cut_) ++count_;
    return !cut_;
  });
}

cmd::DocView StatMap::view() const {
  if (raw_.empty()) return cmd::DocView();
  return cmd::DocView(reinterpret_cast<const uint8_t*>(raw_.data()),
                      static_cast<uint32_t>(raw_.size()));
}

void StatMap::ForEach(const std::function<void(std::string_view, int64_t)>& fn) const {
  const cmd::DocView doc = view();
  size_t left = count_;
  ForEachElement(doc.data(), doc.size(), [&](std::string_view key, uint32_t offset) {
    if (left == 0) return false;
    --left;
    // Integers and booleans, nearly all of a storage engine's statistics, are read in place.
    if (int64_t v; ReadInPlace(doc.data()[offset], doc.data() + offset + 2 + key.size(), v)) {
      fn(key, v);
      return true;
    }
    bson_iter_t it;
    if (bson_iter_init_from_data_at_offset(&it, doc.data(), doc.size(), offset,
                                           static_cast<uint32_t>(key.size()))) {
      fn(key, cmd::Value(it).Int64());
    }
    return true;
  });
}

std::optional<int64_t> StatMap::Get(std::string_view statistic) const {
  auto v = view().Get(statistic);
  if (!v) return std::nullopt;
  return v->Int64();
}

// ---- ServerStatus

std::string ServerStatus::String() const {
  std::string out;
  Printer p(&out);
  p.Nested(*this);
  return out;
}

void ForgetCutSectionsForTesting() { CutSections::Get().Forget(); }

const version::Version& locksLayoutVersion() {
  static const version::Version* v = new version::Version(version::Must("3.0.0"));
  return *v;
}

const kit::Error& ErrServerStatusFailed() {
  static const kit::Error* e = new kit::Error("error running serverStatus");
  return *e;
}

const kit::Error& ErrServerStatusUnauthorized() {
  static const kit::Error* e = new kit::Error("error running serverStatus: unauthorized");
  return *e;
}

kit::Status DecodeBson(const cmd::DocView& reply, ServerStatus* out) {
  // A reply without `ok` counts as failed.
  out->Ok = 0;
  DecodeRecord(reply, out);
  if (out->Ok != 1) {
    return Contains(reply, "authoriz") ? ErrServerStatusUnauthorized() : ErrServerStatusFailed();
  }

  // The version changes only when the server is upgraded: each thread keeps its last reading.
  struct VersionMemo {
    bool set = false;
    std::string text;
    bool ok = false;
    bool before_locks30 = false;
  };
  thread_local VersionMemo memo;
  const std::string_view full = out->Version;
  const std::string_view number = full.substr(0, full.find('-'));
  if (!memo.set || memo.text != number) {
    auto parsed = version::New(number);
    memo.set = true;
    memo.text.assign(number);
    memo.ok = parsed.ok();
    memo.before_locks30 = parsed.ok() && version::Compare(*parsed, locksLayoutVersion()) < 0;
  }
  if (!memo.ok) return kit::Error("bad version: " + out->Version);

  auto locks = reply.Get("locks");
  if (!locks || !locks->IsDocument()) return kit::Ok();
  const cmd::DocView raw = locks->Doc();
  out->Locks.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (memo.before_locks30) {
    out->LocksVersion = LockMode::k24;
    DecodeRecord(raw, &out->Locks24.emplace());
  } else {
    out->LocksVersion = LockMode::k30;
    DecodeRecord(raw, &out->Locks30.emplace());
  }
  return kit::Ok();
}

}  // namespace tq::status
