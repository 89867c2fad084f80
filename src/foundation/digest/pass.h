// The normalising pass of the digester and its clause stripping (internal to the package).
//
// A pass reads one statement from left to right and writes its digest. The digest is written
// to a separate output string rather than over the statement itself, so no rule can overwrite
// input that is still to be read; `Digest` copies the finished digest to the front of the
// caller's buffer. Positions of the digest (its length, group and clause positions) are counted
// from the start of the pass's own output, and read positions from the start of the pass's own
// input, as if the digest were written over the input.
//
// Nested passes (a subquery, the statement after a ";") share the output string, the tag list
// and the comment collector of their parent. Subqueries and the statements scanned after a ";"
// with `DigestFirstStatement` nest on the stack up to `kMaxNesting` deep; deeper ones are digested
// as part of the enclosing pass. Statements after a plain ";" are run one after the other, with
// no nesting at all.
#ifndef TQ_FOUNDATION_DIGEST_PASS_H_
#define TQ_FOUNDATION_DIGEST_PASS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/digest/digest.h"
#include "foundation/digest/scan.h"
#include "foundation/digest/settings.h"

namespace tq::digest {

// How deep subquery passes (and first-statement scans) may nest.
inline constexpr int kMaxNesting = 64;

// What every pass of one `Digest` call shares.
struct Call {
  const Settings& settings;
  int64_t max_len;
  char delim;  // tag name/value delimiter
  char sep;    // tag separator
  std::string& out;
  std::vector<Tag>& tags;
  std::string& collector;
};

// What a chain of passes (one pass and the passes run for the statements after its ";") hands
// back to its caller.
struct ChainResult {
  size_t read = 0;               // read position where the head pass stopped, in its input
  bool closed_by_paren = false;  // a subquery pass that ended at its closing ")"
  bool stop = false;             // ended through the INSERT column rule
  bool truncated = false;
  std::string verb;  // outermost chains only
};

// Runs a pass over `in` (and, for each ";" it meets, a pass over the rest), appending the digest
// to `call.out`. `top` marks the pass run by `Digest` itself (the only one that applies the
// trigger check). The rest of the input may be rewritten (moved down at a ";"). The last
// `padding` bytes of `in` are blanks that such a move left behind: they count for the budget,
// but no comment reaches into them.
ChainResult RunChain(Call& call, std::span<char> in, uint32_t flags, bool outermost, bool top,
                     int nesting, size_t padding = 0);

// The table marker of the clause stripping: " <tables: a, b> ", " <tables> ", or with a
// subquery among the tables " <tables: a, ...> ".
std::string buildTablesText(std::vector<std::string> names, size_t total_length);

class Pass {
 public:
  Pass(Call& call, std::span<char> in, uint32_t flags, bool outermost, bool top, int nesting,
       size_t padding);

  enum class Exit {
    kDone,  // the pass has ended (its end steps ran, or it stopped)
    kRest,  // a ";" was met: run a pass over `rest()`, then end this one
  };
  Exit Run();

  size_t base() const { return base_; }
  uint32_t eff() const { return eff_; }
  size_t read() const { return r_; }
  size_t scan_limit() const { return n_; }
  bool closed_by_paren() const { return closed_by_paren_; }
  bool stop() const { return stop_; }
  bool truncated() const { return truncated_; }
  const std::string& verb() const { return verb_; }
  std::span<char> rest() const { return rest_; }
  size_t rest_padding() const { return rest_padding_; }

 private:
  enum class Pending { kNone, kSelect, kUpdate };

  // Digest access: the pass's digest is out[base_, out.size()).
  size_t W() const { return c_.out.size() - base_; }
  std::string_view D() const { return std::string_view(c_.out).substr(base_); }
  char Last() const { return W() > 0 ? c_.out.back() : '\0'; }
  bool EndsWith(std::string_view s) const { return D().ends_with(s); }
  void Put(char ch) { c_.out.push_back(ch); }
  void Put(std::string_view s) { c_.out.append(s); }
  void Cut(size_t w);
  void PutQuestionMark();  // only while the digest is shorter than the buffer
  void PutBlank();         // one blank unless the digest is empty or ends with one
  bool InputAt(size_t i, char ch) const { return i < n_ && in_[i] == ch; }
  std::string_view Input() const { return std::string_view(in_.data(), n_); }
  void SkipBlanks();
  void SkipLine();  // to after the next line feed and the blanks after it, or to the budget

  // Main loop rules.
  void BlockComment();
  CommentScan SkipComment();  // the comment scanner at the read position
  // The padding within in_[from, n_).
  size_t TailPadding(size_t from) const { return n_ - std::min(n_, std::max(real_end_, from)); }
  void Literal(size_t at, char quote, char alt, bool doubling);
  bool CharsetIntroducer();
  void EscapeLiteral();
  void DollarQuoted();
  void QuotedName();
  void Number(size_t length);
  void Word();
  void LiteralWords();
  void StartReplication();
  void Subquery(size_t word_start, size_t read_start);
  Exit StatementEnd();
  void Punctuation(char ch);
  void MoveOperator(char ch);
  void ArrayConstructor();
  void InList();
  bool PostgresParameter();
  void ValuesList();
  void OpenParen();
  void CloseParen();
  void FoldGroups();
  void PruneGroups();
  bool IsNameQuote(char ch) const;
  char AltQuote(char quote) const;
  void End();

  // Clause stripping.
  void InitStripping(size_t statement_length);
  void OnWord(size_t start, size_t end);
  bool InsertRuleAtParen();
  void FinishClauses(size_t p);
  void SpliceTables();
  bool DigestMatches(const RE2* re) const;
  bool InsertMatches() const;
  void ReplaceRange(size_t start, size_t end, std::string_view text);
  void ShiftConditions(size_t from, int64_t delta);
  // How far the clauses may use the input read: a subquery's closing ")" was read by this pass
  // but is written by the enclosing one.
  size_t ReadForClauses() const { return closed_by_paren_ ? r_ - 1 : r_; }
  void SelectOff() { strip_select_ = select_expr_ = false; }
  void UpdateOff() { strip_update_ = update_expr_ = false; }
  void InsertOff() { strip_insert_ = insert_expr_ = false; }

  Call& c_;
  const Settings& s_;
  std::span<char> in_;
  size_t n_ = 0;         // scan limit
  size_t real_end_ = 0;  // end of the statement's own bytes (before any padding)
  size_t budget_ = 0;    // how far the main loop reads; the digest's output budget
  uint32_t flags_;       // the caller's flags: byte-level dialect rules
  uint32_t eff_;         // with the trigger flags: stripping, comments, NULL and "$" rules, nesting
  bool outermost_;
  bool top_;
  int nesting_;
  size_t base_;

  size_t r_ = 0;
  bool versioned_ = false;
  int64_t depth_ = 0;
  std::vector<size_t> open_groups_;
  std::vector<size_t> closed_groups_;
  bool truncated_ = false;
  bool stop_ = false;
  bool closed_by_paren_ = false;
  bool ended_ = false;  // a subquery's closing ")" or a nested pass that stopped
  std::span<char> rest_;
  size_t rest_padding_ = 0;
  std::string verb_;

  // Stripping choices, fixed at the start of the pass ("_expr_": the expression is active).
  bool strip_select_ = false, strip_update_ = false, strip_insert_ = false;
  bool strip_tables_ = false, strip_conds_ = false;
  bool select_expr_ = false, update_expr_ = false, insert_expr_ = false;
  bool tables_expr_ = false, conds_expr_ = false;
  bool collapse_case_ = false;

  // Clause state: digest positions; -1 not seen, 0 given up.
  int64_t sel_start_ = -1, sel_end_ = -1, sel_depth_ = 0;
  bool explain_ = false;
  int64_t upd_start_ = -1, upd_end_ = -1, set_depth_ = -1;
  int64_t ins_start_ = -1;
  Pending pending_ = Pending::kNone;
  int64_t cond_start_ = -1, cond_end_ = -1;
  int64_t tbl_start_ = -1, tbl_end_ = -1;
  bool in_select_ = false, table_expected_ = false;
  std::vector<std::string> table_names_;
  size_t table_names_length_ = 0;
  int64_t case_count_ = 0, case_start_ = -1, case_depth_ = -1;
};

}  // namespace tq::digest

#endif  // TQ_FOUNDATION_DIGEST_PASS_H_
