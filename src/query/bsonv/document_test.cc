/*
 * Checks how an ordered document behaves under edits, copying and comparison. Most cases are
 * written as JSON, edited through an Elements view or the Document itself, then compared by key
 * order or by DebugString text. Views and documents share the same elements, so a change made
 * through one must show in the other, while Clone and AppendCopy must give results that outlive
 * their source. Values JSON cannot spell, such as NaN, are appended directly.
 */
#include "query/bsonv/document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "query/bsonv/json.h"
#include "query/bsonv/write.h"

namespace tq::bsonv {
namespace {

Document Json(std::string_view text) {
  auto doc = FromJson(text);
  EXPECT_TRUE(doc.ok());
  return std::move(doc).value();
}

// Writes each key followed by a space, the last one too, so two members read as "count b " with
// the blank at the end.
std::string Keys(const Elements& e) {
  std::string out;
  for (const Element& x : e) out += std::string(x.key) + " ";
  return out;
}

TEST(Document, EditsInPlaceAreSeenThroughEveryView) {
  Document doc = Json(R"({"$query":{"count":"c","x":1},"b":2,"a":3,"collection":"users","a":4})");
  // Replace element 0 by the first element of its inner document.
  doc[0] = doc[0].value.AsElements()[0];
  EXPECT_EQ(Keys(doc), "count b a collection a ");
  EXPECT_EQ(doc[0].value.AsString(), "c");

  Element* coll = doc.Find("collection");
  ASSERT_NE(coll, nullptr);
  // Find returns a pointer into the elements, so its distance from begin() is the index Erase
  // takes: 3 here, after count, b and a.
  doc.Erase(static_cast<size_t>(coll - doc.begin()));
  EXPECT_EQ(Keys(doc), "count b a a ");
  EXPECT_EQ(doc.Find("a")->value.AsInt64(), 3);  // the first of a repeated key
  EXPECT_EQ(doc.Find("nope"), nullptr);

  // Starting at begin() + 1 keeps "count" first; the stable sort leaves the two "a" members in
  // written order, 3 before 4.
  std::stable_sort(doc.begin() + 1, doc.end(),
                   [](const Element& x, const Element& y) { return x.key < y.key; });
  EXPECT_EQ(DebugString(doc), R"({"count":"c","a":3,"a":4,"b":2})");

  doc.MoveToFront(3);
  EXPECT_EQ(Keys(doc), "b count a a ");
  doc.Truncate(2);
  EXPECT_EQ(Keys(doc), "b count ");

  // A nested view edits the document it belongs to.
  Document nested = Json(R"({"filter":{"z":1,"y":2}})");
  Elements inner = nested[0].value.AsElements();
  inner.Erase(0);
  inner.AppendString("w", "new");
  // After the erase and the append, index 0 of a freshly taken view is "y", the member that had
  // been second.
  nested[0].value.AsElements()[0].value = nested.MakeString("replaced");
  EXPECT_EQ(DebugString(nested), R"({"filter":{"y":"replaced","w":"new"}})");
}

TEST(Document, ClonesAndCopiesOwnTheirBytes) {
  Document original = Json(R"({"a":{"b":["long text that does not fit inline",{"c":1.5}]}})");
  auto clone = original.Clone();
  ASSERT_TRUE(clone.ok());
  Document other;
  ASSERT_TRUE(other.AppendCopy("copy", original[0].value).ok());
  const std::string before = DebugString(original);
  EXPECT_TRUE(Equal(original, *clone));
  // Clearing the original frees its arena for reuse; overwrite it with other bytes.
  original.Clear();
  // These hundred 64-byte texts write over the memory the cleared document had used, so a copy
  // still pointing there would print differently.
  for (int i = 0; i < 100; ++i) original.AppendString("x", std::string(64, 'z'));
  EXPECT_EQ(DebugString(*clone), before);
  EXPECT_EQ(DebugString(other),
            R"({"copy":{"b":["long text that does not fit inline",{"c":1.5}]}})");

  Document moved = std::move(*clone);
  EXPECT_EQ(DebugString(moved), before);
  EXPECT_TRUE(clone->empty());  // a moved-from document reads as empty
  clone->Clear();
  clone->AppendInt32("again", 1);
  EXPECT_EQ(clone->size(), 1u);
}

TEST(Document, EqualityIsDeepAndExact) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":[1,{"c":"x"}]})", R"({"a":1,"b":[1,{"c":"x"}]})", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},  // order matters
      {R"({"a":1})", R"({"a":1.0})", false},            // int64 is not double
      {R"({"a":[]})", R"({"a":{}})", false},            // arrays are not documents
      {R"({"a":0.0})", R"({"a":-0.0})", false},         // by bits
      {R"({"a":[1,2]})", R"({"a":[1,2,3]})", false},
      {R"({"a":{"$oid":"x"}})", R"({"a":{"$oid":"x"}})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Equal(Json(c.a), Json(c.b)), c.equal) << c.a << " vs " << c.b;
  }
  // NaN never equals itself under ==, so a true result here needs the comparison by bits.
  Document nan1;
  nan1.AppendDouble("n", std::nan(""));
  Document nan2;
  nan2.AppendDouble("n", std::nan(""));
  EXPECT_TRUE(Equal(nan1, nan2));
}

TEST(Document, DeepCopiesStopAtTheDepthLimit) {
  Document deep;
  Elements at = deep;
  // The top document is level 1, so 199 nested ones reach level 200, the deepest that can be
  // cloned; the array appended next is level 201.
  for (int i = 0; i < 199; ++i) at = at.AppendDocument("a");
  EXPECT_TRUE(deep.Clone().ok());
  at.AppendArray("a");
  auto clone = deep.Clone();
  ASSERT_FALSE(clone.ok());
  EXPECT_EQ(clone.error().text(), "document nested deeper than 200 levels");
  Document into;
  // The value alone spans 200 levels, but under "x" it starts at level 2 and would end at 201.
  EXPECT_FALSE(into.AppendCopy("x", deep[0].value).ok());
  EXPECT_TRUE(into.empty());  // nothing half-appended
}

TEST(Document, TypeNamesFollowTheServer) {
  EXPECT_EQ(TypeName(Type::kInt64), "long");
  EXPECT_EQ(TypeName(Type::kDouble), "double");
  EXPECT_EQ(TypeName(Type::kBinary), "binData");
  EXPECT_EQ(TypeName(Type::kDocument), "object");
  EXPECT_EQ(TypeName(Type::kMinKey), "minKey");
}

}  // namespace
}  // namespace tq::bsonv
