/*
 * Wraps libbson documents in an owning value type and builds edits, counter steps, filters and
 * projections on it. An edit first becomes a tree keyed by path segment, then one recursive pass
 * copies the base into a new document and applies the tree on the way; advancing counters computes
 * the new values and goes through the same edit. Filters walk their conditions and rely on one
 * comparison function, which ranks values by type class before it looks at their contents.
 * Iterators and static views borrow the bytes of the document they came from, so that document
 * must stay alive and unmodified while they are in use.
 */
#include "support/mongo/doc.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace tq::mongoreplay {
namespace {

std::string_view KeyOf(const bson_iter_t& it) {
  return std::string_view(bson_iter_key(&it), bson_iter_key_len(&it));
}

void AppendIter(bson_t* dst, std::string_view key, const bson_iter_t& it) {
  bson_append_iter(dst, key.data(), static_cast<int>(key.size()), &it);
}

// One node of an edit: a value to write, a removal, or edits below it.
struct EditNode {
  std::string key;
  bool remove = false;
  bool has_value = false;
  // An iterator into the set document, not a copy, so that document must outlive the tree.
  bson_iter_t value{};
  // Kept in order of first mention, which is also the order in which absent fields are appended.
  std::vector<EditNode> children;

  // Finds or creates the child. The pointer is valid until another child is added to the same
  // node, since the vector may then move its items.
  EditNode* Child(std::string_view k) {
    for (auto& c : children) {
      if (c.key == k) return &c;
    }
    children.emplace_back();
    children.back().key = std::string(k);
    return &children.back();
  }
  const EditNode* Find(std::string_view k) const {
    for (const auto& c : children) {
      if (c.key == k) return &c;
    }
    return nullptr;
  }
};

EditNode* NodeAt(EditNode* root, std::string_view path) {
  EditNode* n = root;
  while (true) {
    size_t dot = path.find('.');
    // Without a dot, substr takes the whole rest. "members.0.state" thus descends through
    // "members", "0" and "state", and edits with a common prefix share nodes.
    n = n->Child(path.substr(0, dot));
    if (dot == std::string_view::npos) return n;
    path.remove_prefix(dot + 1);
  }
}

// Declared early because AppendNew and Rebuild call each other.
void Rebuild(const bson_t* src, const EditNode& node, bson_t* dst);

void AppendNew(const EditNode& c, bson_t* dst) {
  // A removal is tested before a value, and a value before the edits below it; Rebuild keeps the
  // same precedence.
  if (c.remove) return;
  if (c.has_value) {
    AppendIter(dst, c.key, c.value);
    return;
  }
  bson_t child;
  bson_append_document_begin(dst, c.key.data(), static_cast<int>(c.key.size()), &child);
  // With no source, each edit below counts as absent and is appended. Missing levels become
  // documents even under numeric keys: setting "a.0.b" on an empty base gives {a: {"0": {b:
  // ...}}}.
  Rebuild(nullptr, c, &child);
  bson_append_document_end(dst, &child);
}

// Copies src to dst in its own field order, replacing, dropping or descending where the tree has a
// node for the key, then appends the edits that met no field. With src {a: 1, b: {c: 2}} and edits
// b.c = 3 and d = 4, the result is {a: 1, b: {c: 3}, d: 4}.
void Rebuild(const bson_t* src, const EditNode& node, bson_t* dst) {
  std::vector<const EditNode*> done;
  bson_iter_t it;
  if (src != nullptr && bson_iter_init(&it, src)) {
    while (bson_iter_next(&it)) {
      std::string_view key = KeyOf(it);
      const EditNode* c = node.Find(key);
      if (c == nullptr) {
        AppendIter(dst, key, it);
        continue;
      }
      // Remembered even for a removal, so that the final loop handles just the nodes no source
      // field used.
      done.push_back(c);
      if (c->remove) continue;
      // The new value replaces the element whole, whatever its old type.
      if (c->has_value) {
        AppendIter(dst, key, c->value);
        continue;
      }
      bool is_array = BSON_ITER_HOLDS_ARRAY(&it);
      if (!is_array && !BSON_ITER_HOLDS_DOCUMENT(&it)) {
        AppendNew(*c, dst);  // a scalar replaced by a document of the edits below it
        continue;
      }
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      if (is_array) {
        bson_iter_array(&it, &len, &data);
      } else {
        bson_iter_document(&it, &len, &data);
      }
      bson_t sub;
      // A view over the source's bytes, so nothing is copied and nothing needs destroying.
      bson_init_static(&sub, data, len);
      bson_t child;
      if (is_array) {
        bson_append_array_begin(dst, key.data(), static_cast<int>(key.size()), &child);
        Rebuild(&sub, *c, &child);
        bson_append_array_end(dst, &child);
      } else {
        bson_append_document_begin(dst, key.data(), static_cast<int>(key.size()), &child);
        Rebuild(&sub, *c, &child);
        bson_append_document_end(dst, &child);
      }
    }
  }
  for (const auto& c : node.children) {
    bool seen = false;
    for (const EditNode* d : done) seen = seen || d == &c;
    if (!seen) AppendNew(c, dst);
  }
}

// Sort classes of BSON types, as the server orders them.
int TypeClass(bson_type_t t) {
  // CompareValues switches on these numbers, so the two must change together. Types that share a
  // class can be equal across types: int32 5 equals double 5.0, and null equals undefined.
  switch (t) {
    case BSON_TYPE_MINKEY:
      return 0;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return 1;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128:
      return 2;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
      return 3;
    case BSON_TYPE_DOCUMENT:
      return 4;
    case BSON_TYPE_ARRAY:
      return 5;
    case BSON_TYPE_BINARY:
      return 6;
    case BSON_TYPE_OID:
      return 7;
    case BSON_TYPE_BOOL:
      return 8;
    case BSON_TYPE_DATE_TIME:
      return 9;
    case BSON_TYPE_TIMESTAMP:
      return 10;
    case BSON_TYPE_REGEX:
      return 11;
    case BSON_TYPE_MAXKEY:
      return 13;
    default:
      return 12;
  }
}

template <class T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareBytes(const uint8_t* a, size_t al, const uint8_t* b, size_t bl) {
  // The common prefix decides first, then the length: "ab" against "abc" ties on two bytes, and 2
  // < 3 gives -1.
  int c = std::memcmp(a, b, std::min(al, bl));
  if (c != 0) return c < 0 ? -1 : 1;
  return Cmp(al, bl);
}

bool Equal(const bson_iter_t& a, const bson_iter_t& b) {
  return TypeClass(bson_iter_type(&a)) == TypeClass(bson_iter_type(&b)) && CompareValues(a, b) == 0;
}

// Equality as a query sees it: an array field matches when any item is equal.
bool FieldEquals(const bson_iter_t& field, const bson_iter_t& want) {
  // The whole value is tried first, so {a: [1, 2]} matches the condition [1, 2] here and the
  // condition 2 through the items below.
  if (Equal(field, want)) return true;
  if (BSON_ITER_HOLDS_ARRAY(&field) && !BSON_ITER_HOLDS_ARRAY(&want)) {
    bson_iter_t items;
    if (bson_iter_recurse(&field, &items)) {
      while (bson_iter_next(&items)) {
        if (Equal(items, want)) return true;
      }
    }
  }
  return false;
}

bool InList(const bson_iter_t* field, const bson_iter_t& list) {
  bson_iter_t items;
  if (!BSON_ITER_HOLDS_ARRAY(&list) || !bson_iter_recurse(&list, &items)) return false;
  while (bson_iter_next(&items)) {
    // A null field pointer stands for an absent field, which matches a null in the list.
    if (field == nullptr ? BSON_ITER_HOLDS_NULL(&items) : FieldEquals(*field, items)) return true;
  }
  return false;
}

kit::Result<bool> FieldMatches(const bson_iter_t* field, const bson_iter_t& cond) {
  bool is_ops = false;
  bson_iter_t ops;
  if (BSON_ITER_HOLDS_DOCUMENT(&cond) && bson_iter_recurse(&cond, &ops) && bson_iter_next(&ops)) {
    // The first key decides: a leading '$' makes the condition an operator document. An empty
    // document has no first key and is compared as a plain value.
    is_ops = bson_iter_key(&ops)[0] == '$';
  }
  if (!is_ops) {
    if (field == nullptr) return BSON_ITER_HOLDS_NULL(&cond);
    return FieldEquals(*field, cond);
  }
  // The peek above consumed the first operator, so iteration starts over.
  bson_iter_recurse(&cond, &ops);
  while (bson_iter_next(&ops)) {
    std::string_view op = KeyOf(ops);
    // Stays false when a range operator meets an absent field or another type class, so {$gt: 5}
    // does not match "abc". Operators are joined by and: for the value 5, {$gte: 1, $lt: 5} passes
    // the first and fails the second.
    bool ok = false;
    if (op == "$exists") {
      ok = (field != nullptr) == bson_iter_as_bool(&ops);
    } else if (op == "$in") {
      ok = InList(field, ops);
    } else if (op == "$nin") {
      ok = !InList(field, ops);
    } else if (op == "$eq" || op == "$ne") {
      bool eq = field == nullptr ? BSON_ITER_HOLDS_NULL(&ops) : FieldEquals(*field, ops);
      ok = op == "$eq" ? eq : !eq;
    } else if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
      if (field != nullptr && TypeClass(bson_iter_type(field)) == TypeClass(bson_iter_type(&ops))) {
        int c = CompareValues(*field, ops);
        ok = op == "$gt" ? c > 0 : op == "$gte" ? c >= 0 : op == "$lt" ? c < 0 : c <= 0;
      }
    } else {
      return kit::Error("replay server: unsupported query operator " + std::string(op));
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---- Doc

Doc::Doc() : b_(bson_new()) {}

Doc Doc::Copy(const bson_t* b) {
  Doc d;
  // The default constructor already allocated a document, which would leak if it were merely
  // overwritten.
  bson_destroy(d.b_);
  d.b_ = bson_copy(b);
  return d;
}

kit::Result<Doc> Doc::FromBytes(const uint8_t* data, size_t len) {
  bson_t view;
  if (!bson_init_static(&view, data, len)) return kit::Error("invalid BSON document");
  size_t offset = 0;
  // Checks the structure alone; with no flags set, keys containing dots or dollar signs are
  // accepted. The view borrows the caller's bytes, and the copy returned below frees the caller to
  // release them.
  if (!bson_validate(&view, BSON_VALIDATE_NONE, &offset)) {
    return kit::Error("invalid BSON document (at byte " + std::to_string(offset) + ")");
  }
  return Copy(&view);
}

kit::Result<Doc> Doc::FromJson(std::string_view json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &err);
  if (b == nullptr) return kit::Error(std::string("invalid extended JSON: ") + err.message);
  Doc d;
  bson_destroy(d.b_);
  d.b_ = b;
  return d;
}

Doc Doc::Json(std::string_view json) {
  auto d = FromJson(json);
  if (!d.ok()) throw std::invalid_argument(d.error().text() + ": " + std::string(json));
  return std::move(d).value();
}

kit::Result<Doc> Doc::LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kit::Error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto d = FromJson(ss.str());
  if (!d.ok()) return d.error().Wrap(path);
  return d;
}

Doc::Doc(const Doc& other) : b_(bson_copy(other.b_)) {}

Doc& Doc::operator=(const Doc& other) {
  if (this != &other) {
    // Copied before the old document is destroyed; the check above skips self-assignment.
    bson_t* copy = bson_copy(other.b_);
    bson_destroy(b_);
    b_ = copy;
  }
  return *this;
}

// The source receives a new empty document, which keeps b_ non-null and the moved-from object
// usable.
Doc::Doc(Doc&& other) noexcept : b_(std::exchange(other.b_, bson_new())) {}

Doc& Doc::operator=(Doc&& other) noexcept {
  // The old document goes to other and is freed with it.
  if (this != &other) std::swap(b_, other.b_);
  return *this;
}

Doc::~Doc() { bson_destroy(b_); }

const bson_t* Doc::get() const { return b_; }
// Appending through this pointer may reallocate the buffer, which invalidates iterators obtained
// from Find.
bson_t* Doc::mutable_get() { return b_; }
bool Doc::empty() const { return bson_count_keys(b_) == 0; }

std::string Doc::FirstKey() const {
  bson_iter_t it;
  if (!bson_iter_init(&it, b_) || !bson_iter_next(&it)) return std::string();
  return std::string(KeyOf(it));
}

std::string Doc::ToJson() const {
  size_t len = 0;
  char* s = bson_as_canonical_extended_json(b_, &len);
  if (s == nullptr) return std::string();
  std::string out(s, len);
  bson_free(s);
  return out;
}

bool Doc::Find(std::string_view path, bson_iter_t* out) const {
  bson_iter_t it;
  // libbson needs a terminated string, which a string_view does not promise. The iterator written
  // to out points into this document.
  std::string p(path);
  return bson_iter_init(&it, b_) && bson_iter_find_descendant(&it, p.c_str(), out);
}

Doc Doc::Sub(std::string_view path) const {
  bson_iter_t it;
  // An array is accepted too and comes back as a document with the keys "0", "1" and so on.
  if (!Find(path, &it) || !(BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it))) {
    return Doc();
  }
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_document(&it, &len, &data);
  } else {
    bson_iter_array(&it, &len, &data);
  }
  bson_t view;
  bson_init_static(&view, data, len);
  return Copy(&view);
}

std::string Doc::String(std::string_view path) const {
  bson_iter_t it;
  if (!Find(path, &it) || !BSON_ITER_HOLDS_UTF8(&it)) return std::string();
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

int64_t Doc::Int(std::string_view path) const {
  bson_iter_t it;
  // Dates do not count as numbers here and give 0.
  if (!Find(path, &it) || !BSON_ITER_HOLDS_NUMBER(&it)) return 0;
  return bson_iter_as_int64(&it);
}

bool Doc::Bool(std::string_view path) const {
  bson_iter_t it;
  return Find(path, &it) && bson_iter_as_bool(&it);
}

// ---- edits

Doc Edit(const Doc& base, const Doc& set, const std::vector<std::string>& remove) {
  EditNode root;
  bson_iter_t it;
  if (bson_iter_init(&it, set.get())) {
    while (bson_iter_next(&it)) {
      EditNode* n = NodeAt(&root, KeyOf(it));
      n->has_value = true;
      n->value = it;
    }
  }
  // Applied after the sets, so a path named in both is removed. For base {a: {b: 1, c: 2}},
  // setting "a.b" to 5 and removing "a.c" gives {a: {b: 5}}.
  for (const auto& path : remove) NodeAt(&root, path)->remove = true;
  Doc out;
  Rebuild(base.get(), root, out.mutable_get());
  return out;
}

// Computes from base and not from the previous result, so replies can be produced in any order: a
// count of 10 with step 3 is 22 at n = 4. The dotted paths are collected as flat keys in set, and
// Edit splits them.
Doc Advance(const Doc& base, const Doc& step, int64_t n) {
  Doc set;
  bson_iter_t st;
  if (!bson_iter_init(&st, step.get())) return base;
  while (bson_iter_next(&st)) {
    std::string_view path = KeyOf(st);
    bson_iter_t cur;
    bool have = base.Find(path, &cur);
    if (have && !BSON_ITER_HOLDS_NUMBER(&cur) && !BSON_ITER_HOLDS_DATE_TIME(&cur)) continue;
    // An existing field determines the result type; for an absent one the step does.
    bson_type_t type = have ? bson_iter_type(&cur) : bson_iter_type(&st);
    bson_t* s = set.mutable_get();
    int klen = static_cast<int>(path.size());
    // A double step turns an integer field into a double: 5 with step 0.5 is 6.5 at n = 3.
    if (type == BSON_TYPE_DOUBLE || BSON_ITER_HOLDS_DOUBLE(&st)) {
      double v = (have ? bson_iter_as_double(&cur) : 0) +
                 static_cast<double>(n) * bson_iter_as_double(&st);
      bson_append_double(s, path.data(), klen, v);
    } else if (type == BSON_TYPE_DATE_TIME) {
      int64_t v = (have ? bson_iter_date_time(&cur) : 0) + n * bson_iter_as_int64(&st);
      bson_append_date_time(s, path.data(), klen, v);
    } else {
      int64_t v = (have ? bson_iter_as_int64(&cur) : 0) + n * bson_iter_as_int64(&st);
      // The sum is made in 64 bits before this range check, so int32 2147483647 plus 1 is written
      // as int64 2147483648.
      if (type == BSON_TYPE_INT32 && v >= std::numeric_limits<int32_t>::min() &&
          v <= std::numeric_limits<int32_t>::max()) {
        bson_append_int32(s, path.data(), klen, static_cast<int32_t>(v));
      } else {
        bson_append_int64(s, path.data(), klen, v);
      }
    }
  }
  return Edit(base, set);
}

// ---- queries

int CompareValues(const bson_iter_t& a, const bson_iter_t& b) {
  bson_type_t ta = bson_iter_type(&a), tb = bson_iter_type(&b);
  int ca = TypeClass(ta), cb = TypeClass(tb);
  if (ca != cb) return Cmp(ca, cb);
  switch (ca) {
    case 2: {
      double x = bson_iter_as_double(&a), y = bson_iter_as_double(&b);
      // The swapped arguments put NaN below every other number: for x NaN and y = 1, Cmp(false,
      // true) is -1. Two NaNs are equal.
      if (std::isnan(x) || std::isnan(y)) return Cmp(std::isnan(y), std::isnan(x));
      return Cmp(x, y);
    }
    case 3: {
      uint32_t al = 0, bl = 0;
      const char* as = ta == BSON_TYPE_UTF8 ? bson_iter_utf8(&a, &al) : bson_iter_symbol(&a, &al);
      const char* bs = tb == BSON_TYPE_UTF8 ? bson_iter_utf8(&b, &bl) : bson_iter_symbol(&b, &bl);
      return CompareBytes(reinterpret_cast<const uint8_t*>(as), al,
                          reinterpret_cast<const uint8_t*>(bs), bl);
    }
    case 7:
      return bson_oid_compare(bson_iter_oid(&a), bson_iter_oid(&b)) < 0   ? -1
             : bson_oid_compare(bson_iter_oid(&a), bson_iter_oid(&b)) > 0 ? 1
                                                                          : 0;
    case 8:
      return Cmp(bson_iter_bool(&a), bson_iter_bool(&b));
    case 9:
      return Cmp(bson_iter_date_time(&a), bson_iter_date_time(&b));
    case 10: {
      uint32_t at = 0, ai = 0, bt = 0, bi = 0;
      bson_iter_timestamp(&a, &at, &ai);
      bson_iter_timestamp(&b, &bt, &bi);
      // The seconds decide and the increment breaks ties, so (5, 9) comes before (6, 1).
      return at != bt ? Cmp(at, bt) : Cmp(ai, bi);
    }
    case 0:
    case 1:
    case 13:
      return 0;
    default: {
      // bson_iter_value stores its result inside the iterator, hence the cast; va and vb live as
      // long as a and b.
      const bson_value_t* va = bson_iter_value(const_cast<bson_iter_t*>(&a));
      const bson_value_t* vb = bson_iter_value(const_cast<bson_iter_t*>(&b));
      if (ca == 4 || ca == 5) {
        // Compares the encoded bytes, so equal documents need the same keys in the same order with
        // the same types: {x: 1} as int32 differs from {x: 1.0}.
        return CompareBytes(va->value.v_doc.data, va->value.v_doc.data_len, vb->value.v_doc.data,
                            vb->value.v_doc.data_len);
      }
      if (ca == 6) {
        return CompareBytes(va->value.v_binary.data, va->value.v_binary.data_len,
                            vb->value.v_binary.data, vb->value.v_binary.data_len);
      }
      return 0;
    }
  }
}

// Conditions are joined by and, and the first that fails ends the walk. An empty filter matches
// every document.
kit::Result<bool> Matches(const bson_t* doc, const bson_t* filter) {
  bson_iter_t f;
  if (!bson_iter_init(&f, filter)) return kit::Error("replay server: invalid filter");
  while (bson_iter_next(&f)) {
    std::string_view key = KeyOf(f);
    if (key == "$and" || key == "$or") {
      bson_iter_t items;
      if (!BSON_ITER_HOLDS_ARRAY(&f) || !bson_iter_recurse(&f, &items)) {
        return kit::Error("replay server: " + std::string(key) + " needs an array");
      }
      // These starting values make an empty $and true and an empty $or false.
      bool any = false, all = true;
      while (bson_iter_next(&items)) {
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        if (!BSON_ITER_HOLDS_DOCUMENT(&items))
          return kit::Error("replay server: bad " + std::string(key));
        bson_iter_document(&items, &len, &data);
        bson_t sub;
        bson_init_static(&sub, data, len);
        // Evaluated even when the outcome is already settled, so that an error in a later item is
        // still reported.
        auto m = Matches(doc, &sub);
        if (!m.ok()) return m;
        any = any || *m;
        all = all && *m;
      }
      if (!(key == "$and" ? all : any)) return false;
      continue;
    }
    if (key.front() == '$') {
      return kit::Error("replay server: unsupported query operator " + std::string(key));
    }
    bson_iter_t root, field;
    std::string path(key);
    bool found =
        bson_iter_init(&root, doc) && bson_iter_find_descendant(&root, path.c_str(), &field);
    auto m = FieldMatches(found ? &field : nullptr, f);
    // Passes on both an error and a plain mismatch.
    if (!m.ok() || !*m) return m;
  }
  return true;
}

Doc Project(const Doc& doc, const bson_t* projection) {
  bson_iter_t p;
  bool include = false, exclude_id = false;
  if (projection == nullptr || !bson_iter_init(&p, projection) ||
      bson_count_keys(projection) == 0) {
    return doc;
  }
  while (bson_iter_next(&p)) {
    if (KeyOf(p) == "_id") {
      // _id is kept unless set to 0, and it does not choose between inclusion and exclusion. {_id:
      // 0} alone therefore keeps all other fields.
      exclude_id = !bson_iter_as_bool(&p);
    } else if (bson_iter_as_bool(&p)) {
      include = true;
    }
  }
  Doc out;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc.get())) return out;
  while (bson_iter_next(&it)) {
    std::string_view key = KeyOf(it);
    bson_iter_t field;
    std::string k(key);
    bool listed = bson_iter_init_find(&field, projection, k.c_str());
    // For {_id: 1, a: 2, b: 3}, the projection {a: 1} keeps _id and a, while {a: 0} keeps _id and
    // b.
    bool keep =
        key == "_id" ? !exclude_id : (include ? listed && bson_iter_as_bool(&field) : !listed);
    if (keep) AppendIter(out.mutable_get(), key, it);
  }
  return out;
}

}  // namespace tq::mongoreplay
