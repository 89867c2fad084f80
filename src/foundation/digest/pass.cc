/*
 * Normalises SQL text into a digest: literals become "?", repeated groups fold, unprotected words
 * are lowercased, and comments are scanned for tags. RunChain builds a Pass for a statement and,
 * when Run returns kRest at a ";", another for the remaining input, then closes the waiting passes
 * from last to first. Run reads forward with r_ and picks a rule by the next byte; rules append to
 * one output string, which nested passes share and a pass views from its own base_. Several rules
 * test the end of the digest rather than the input, so the blanks and letter case that earlier
 * rules wrote matter to later ones.
 */
#include "foundation/digest/pass.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "foundation/digest/scan.h"

namespace tq::digest {

namespace {

// A pass that handed the rest of its input to the next pass of the chain, waiting for its end.
struct Waiting {
  // Where the pass's digest begins in the shared output. The closing steps must not trim below it,
  // because the bytes before belong to an enclosing or earlier pass.
  size_t base;
  bool outermost;
  size_t scan_limit;
};

// Tells ValuesList, once the rows are closed, that other SQL follows. In "(1),(2) on ..." the "o"
// ends the list, while blanks and commas between rows are read over.
bool IsValueOperator(char c) {
  return Is(c, kAlnum) || std::string_view("\"#%*+-/;<=>_`").find(c) != std::string_view::npos;
}

struct ValuesStart {
  std::string_view text;
  // One more than the length of the text, so a byte before the text exists and the boundary check
  // may index it.
  size_t min_length;
  bool boundary;  // the byte before the text must not be a word byte
};
constexpr ValuesStart kValuesStarts[] = {
    {"value(", 7, true},   {"values(", 8, true}, {"value (", 8, false},
    {"values (", 9, true}, {"field(", 7, false}, {"field (", 8, false},
};

}  // namespace

// Loops instead of recursing, so a long run of ";" costs entries in a vector and not stack depth.
// The result starts as that of the last pass and is then rewritten for each waiting pass, so the
// caller receives the values of the head pass.
ChainResult RunChain(Call& call, std::span<char> in, uint32_t flags, bool outermost, bool top,
                     int nesting, size_t padding) {
  // The statements after a ";" run one after the other: each pass that meets a ";" waits here
  // (only its output position is needed) and ends once the passes after it have ended.
  std::vector<Waiting> waiting;
  ChainResult result;
  for (;;) {
    Pass pass(call, in, flags, outermost, top, nesting, padding);
    if (pass.Run() == Pass::Exit::kRest) {
      waiting.push_back({pass.base(), outermost, pass.scan_limit()});
      in = pass.rest();
      padding = pass.rest_padding();
      // Hands on the flags with any trigger flags merged in, since later passes run with top false
      // and do not check the triggers themselves.
      flags = pass.eff();
      // A statement after ";" counts as outermost even if the chain began in a subquery, so a ")"
      // in it does not end the pass as a subquery's would.
      outermost = true;
      top = false;
      continue;
    }
    result = {pass.read(), pass.closed_by_paren(), pass.stop(), pass.truncated(), pass.verb()};
    break;
  }
  // A waiting pass has read all of its input, its clauses were finished at its ";", and it
  // takes the truncated flag of the pass after it. What is left of its end: trim blanks and ";",
  // and for an outermost pass take the verb and apply the stop-word cut.
  for (auto w = waiting.rbegin(); w != waiting.rend(); ++w) {
    std::string& out = call.out;
    while (out.size() > w->base && (Is(out.back(), kBlank) || out.back() == ';')) out.pop_back();
    // The waiting pass gave its whole input to the passes after it, so the caller must step over
    // everything up to its scan limit.
    result.read = w->scan_limit;
    result.closed_by_paren = false;
    result.stop = false;
    result.verb.clear();
    if (w->outermost) {
      // This view runs from the waiting pass's base to the end of the output and so includes the
      // digests of the statements after it. The verb is taken before the resize, while the full
      // text is still there.
      const std::string_view d = std::string_view(out).substr(w->base);
      result.verb = GetVerb(d);
      out.resize(w->base + StopwordCut(d, call.settings.stopwords));
    }
  }
  return result;
}

// Sets two limits: the main loop starts no token at or past budget_, while a token begun before it
// may be scanned up to n_. Without truncation both start out as the input length.
Pass::Pass(Call& call, std::span<char> in, uint32_t flags, bool outermost, bool top, int nesting,
           size_t padding)
    : c_(call),
      s_(call.settings),
      flags_(flags),
      eff_(flags),
      outermost_(outermost),
      top_(top),
      nesting_(nesting),
      base_(call.out.size()) {
  const size_t len = in.size();
  if ((flags & DigestNoLimit) != 0) {
    n_ = budget_ = len;
  } else if (c_.max_len <= 0) {
    // A limit of zero or less gives a zero budget, on which Run returns at once with an empty
    // digest and truncated_ still false.
    n_ = budget_ = 0;
  } else if (len > static_cast<uint64_t>(c_.max_len)) {
    budget_ = static_cast<size_t>(c_.max_len);
    // Leaves up to 63 bytes of lookahead past the budget: with max_len 100 and 500 bytes of input,
    // budget_ is 100 and n_ is 163.
    n_ = std::min(len, budget_ + 63);
    truncated_ = true;
  } else {
    n_ = budget_ = len;
  }
  in_ = in.first(n_);
  // Excludes the trailing blanks that a move at ";" left behind: 50 bytes with a padding of 8 give
  // a real end of 42. The inner min stops the unsigned subtraction from wrapping.
  real_end_ = std::min(n_, len - std::min(padding, len));
  // Saved before the trigger fold, which can lower n_; InitStripping is given the length from
  // before it.
  const size_t statement_length = n_;

  if (top_ && budget_ > 0 && !s_.triggers.empty()) {
    n_ = real_end_ = TriggerFold(in_);
    in_ = in_.first(n_);
    budget_ = std::min(budget_, n_);
    for (const std::string& t : s_.triggers) {
      if (Input().find(t) != std::string_view::npos) {
        // Goes into eff_ alone. flags_ keeps the caller's value, so a trigger cannot change how
        // this pass reads quotes and comments. One match is enough, hence the break.
        eff_ |= s_.trigger_flags;
        break;
      }
    }
  }
  InitStripping(statement_length);
}

// Takes a length counted from the pass's own start. The min keeps resize from growing the string
// with NUL bytes when w lies past the end.
void Pass::Cut(size_t w) { c_.out.resize(base_ + std::min(w, W())); }

void Pass::PutQuestionMark() {
  if (W() < n_) Put('?');
}

void Pass::PutBlank() {
  if (W() > 0 && !Is(Last(), kBlank)) Put(' ');
}

// Runs to the scan limit and not to the budget, so r_ may end beyond budget_; callers that read
// in_[r_] as list or statement content afterwards must check again.
void Pass::SkipBlanks() {
  while (r_ < n_ && Is(in_[r_], kBlank)) ++r_;
}

void Pass::SkipLine() {
  const size_t lf = Input().find('\n', r_);
  if (lf == std::string_view::npos) {
    // With no line feed ahead the rest of the budget counts as the comment. The max keeps r_ from
    // moving backwards if it has already passed the budget.
    r_ = std::max(r_, budget_);
    return;
  }
  r_ = lf + 1;
  SkipBlanks();
}

bool Pass::IsNameQuote(char ch) const {
  return (ch == '`' && (flags_ & DigestMySQLSyntax) != 0) ||
         (ch == '"' && (flags_ & DigestAnsiQuotes) != 0) ||
         (ch == '[' && (flags_ & DigestBracketNames) != 0);
}

// Gives the other string quote when MySQL syntax without ANSI quotes lets both delimit strings,
// and 0 when there is no second one.
char Pass::AltQuote(char quote) const {
  if ((flags_ & DigestMySQLSyntax) == 0 || (flags_ & DigestAnsiQuotes) != 0) return 0;
  if (quote == '\'') return '"';
  if (quote == '"') return '\'';
  return 0;
}

// The order of the rules matters: comments, prefixed literals and quoted names are tried before
// numbers and words, and a byte that no rule takes is copied. A rule must advance r_ or set one of
// the end flags, or the loop would not finish.
Pass::Exit Pass::Run() {
  if (budget_ == 0) return Exit::kDone;
  const bool mysql = (flags_ & DigestMySQLSyntax) != 0;
  const bool postgres = (flags_ & DigestPostgresSyntax) != 0;
  const bool ansi = (flags_ & DigestAnsiQuotes) != 0;

  SkipBlanks();
  while (r_ < budget_ && !stop_ && !ended_) {
    // No rule writes more than it has read, so the digest could be written over the statement.
    assert(W() <= r_);
    const char ch = in_[r_];
    if (Is(ch, kBlank)) {
      PutBlank();
      SkipBlanks();
      continue;
    }
    if (ch == '/' && InputAt(r_ + 1, '*')) {
      BlockComment();
      continue;
    }
    if (ch == '*' && InputAt(r_ + 1, '/')) {
      Put("*/");
      r_ += 2;
      versioned_ = false;
      continue;
    }
    if (ch == '-' && InputAt(r_ + 1, '-')) {
      // Drops a "--" at the very end of the budget, and guarantees that in_[r_ + 2] below is
      // within the input.
      if (budget_ - r_ < 3) {
        r_ = budget_;
        continue;
      }
      // With bracket names "--" alone starts a comment. Otherwise a blank must follow, so in
      // "5--1" the signs go on to the later rules.
      if ((flags_ & DigestBracketNames) != 0 || Is(in_[r_ + 2], kBlank)) {
        SkipLine();
        continue;
      }
    }
    if (ch == '#' && mysql) {
      SkipLine();
      continue;
    }
    // Must come before the word rule, which would leave the prefix in the digest. Starting the
    // scan at the quote drops it: X'1F' becomes a single "?".
    if (std::string_view("BXbx").find(ch) != std::string_view::npos && InputAt(r_ + 1, '\'')) {
      Literal(r_ + 1, '\'', 0, false);
      continue;
    }
    if (postgres && (ch == 'e' || ch == 'E') && InputAt(r_ + 1, '\'')) {
      Literal(r_ + 1, '\'', 0, false);
      continue;
    }
    if (mysql) {
      if (ch == '\'') {
        Literal(r_, '\'', AltQuote('\''), false);
        continue;
      }
      if (ch == '"' && !ansi) {
        Literal(r_, '"', '\'', false);
        continue;
      }
      if ((ch == 'N' || ch == 'n') && InputAt(r_ + 1, '\'')) {
        Literal(r_ + 1, '\'', AltQuote('\''), false);
        continue;
      }
      if (ch == '_' && CharsetIntroducer()) continue;
    } else if (ch == '\'') {
      // The digest is already lowercase with single blanks, so this one comparison covers any case
      // and spacing of the keyword in the input.
      if (postgres && EndsWith("escape ")) {
        EscapeLiteral();
      } else {
        Literal(r_, '\'', 0, postgres);
      }
      continue;
    }
    // "$" before a digit is a numbered parameter, not a quote: the "$" is copied further down and
    // the digits reach Number on the next turn.
    if (postgres && ch == '$' && !(r_ + 1 < n_ && Is(in_[r_ + 1], kDigit))) {
      DollarQuoted();
      continue;
    }
    if (IsNameQuote(ch)) {
      QuotedName();
      continue;
    }
    if (Is(ch, kDigit) || Is(ch, kSign) || ch == '.') {
      // The scanner also receives the digest so far, as context for the bytes ahead. A length of 0
      // means no number starts here, and the byte falls through to the rules below.
      const size_t length = skipNumberLiteral(Input().substr(r_), D());
      if (length > 0) {
        Number(length);
        continue;
      }
    }
    if (Is(ch, kAlnum)) {
      Word();
      continue;
    }
    if (ch == '.' && !versioned_) {
      // Closes up qualified names: for "a . b" the blank already written is overwritten by the dot
      // and the blanks after it are skipped, giving "a.b".
      if (W() > 0 && Is(Last(), kBlank)) {
        c_.out.back() = '.';
      } else {
        Put('.');
      }
      ++r_;
      SkipBlanks();
      continue;
    }
    if (ch == ';') {
      if (StatementEnd() == Exit::kRest) return Exit::kRest;
      continue;
    }
    // Punctuation relies on this order: its handlers find the byte as the last one of the digest
    // and r_ just after it.
    Put(ch);
    ++r_;
    Punctuation(ch);
  }

  // A stopped pass skips End, so its digest gets no clause finishing, trimming or stop-word cut;
  // an outermost one still needs its verb.
  if (stop_) {
    if (outermost_) verb_ = GetVerb(D());
    return Exit::kDone;
  }
  End();
  return Exit::kDone;
}

void Pass::End() {
  SpliceTables();
  FinishClauses(budget_);
  while (W() > 0 && (Is(Last(), kBlank) || Last() == ';')) c_.out.pop_back();
  if (outermost_) {
    // The verb is read first, because the stop-word cut below may shorten the digest.
    verb_ = GetVerb(D());
    Cut(StopwordCut(D(), s_.stopwords));
  }
}

void Pass::BlockComment() {
  // A comment that starts fewer than 3 bytes before the budget is neither scanned nor collected.
  if (budget_ - r_ < 3) {
    r_ = budget_;
    return;
  }
  if ((flags_ & DigestMySQLSyntax) != 0 && n_ - r_ >= 12 && in_[r_ + 2] == '!' &&
      Is(in_[r_ + 8], kBlank)) {
    const std::string_view version = Input().substr(r_ + 3, 5);
    if (std::all_of(version.begin(), version.end(), [](char c) { return Is(c, kDigit); }) &&
        version >= "10000" && version <= "89999") {
      Put("/*!");
      r_ += 3;
      versioned_ = true;
      return;
    }
  }
  const CommentScan scan = SkipComment();
  r_ += scan.length;
  if (scan.blanks_after) PutBlank();
}

CommentScan Pass::SkipComment() {
  // The blanks that a move at ";" left at the end are not part of the statement: the scanner
  // sees the statement's own bytes, and a comment that reaches their end takes the blanks too.
  const size_t end = std::max(real_end_, r_);
  const std::string_view text = Input().substr(r_, end - r_);
  CommentScan scan = skipDashStarComment(text, c_.tags, c_.delim, c_.sep, eff_, c_.collector, s_);
  if (r_ + scan.length == end && end < n_) {
    const bool closed = text.size() >= 2 && text.find("*/", 2) != std::string_view::npos;
    while (r_ + scan.length < n_ && Is(in_[r_ + scan.length], kBlank)) ++scan.length;
    scan.blanks_after = closed;
  }
  return scan;
}

// The position given is that of the opening quote. It may lie past r_, and then the prefix in
// between (X, N or a charset name) vanishes together with the literal.
void Pass::Literal(size_t at, char quote, char alt, bool doubling) {
  r_ = at + skipStringliteral(Input().substr(at), quote, alt, doubling);
  PutQuestionMark();
}

// Folds a charset name and its string into one "?", so _utf8 'abc' gives the same digest as 'abc'.
// On false neither r_ nor the digest has changed, and the "_" is left to the later rules.
bool Pass::CharsetIntroducer() {
  size_t j = r_ + 1;
  while (j < n_ && Is(in_[j], kAlnum)) ++j;
  if (j == r_ + 1) return false;
  while (j < n_ && Is(in_[j], kBlank)) ++j;
  if (j >= n_) return false;
  const char quote = in_[j];
  if (quote != '\'' && (quote != '"' || (flags_ & DigestAnsiQuotes) != 0)) return false;
  Literal(j, quote, AltQuote(quote), false);
  return true;
}

void Pass::EscapeLiteral() {
  // A backslash has no special meaning here. For '\' starting at 10 the closing quote is found at
  // 12 and r_ becomes 13; a scan that honoured the backslash would run on into the following SQL.
  const size_t close = Input().find('\'', r_ + 1);
  r_ = close == std::string_view::npos ? std::max(r_ + 1, budget_) : close + 1;
  PutQuestionMark();
}

void Pass::DollarQuoted() {
  const size_t tag_end = Input().find('$', r_ + 1);
  if (tag_end == std::string_view::npos) {
    r_ = std::max(r_ + 1, budget_);
  } else {
    // The tag includes both "$" signs, so $fn$ is closed by the next $fn$, and $$ by the next $$;
    // quotes and other tags inside the body are skipped over.
    const std::string_view tag = Input().substr(r_, tag_end + 1 - r_);
    const size_t close = Input().find(tag, tag_end + 1);
    r_ = close == std::string_view::npos ? std::max(tag_end + 1, budget_) : close + tag.size();
  }
  PutQuestionMark();
}

void Pass::QuotedName() {
  const size_t start = W();
  const int64_t remaining = static_cast<int64_t>(budget_) - static_cast<int64_t>(W());
  const NameCopy name =
      copyObjectName(Input().substr(r_), c_.out, remaining, (flags_ & DigestDecimalNames) != 0, s_);
  r_ += name.read;
  // Records the name that fills the expected table position and then clears the flag, so a second
  // quoted name directly after it, such as an alias, is not taken as another table.
  if (!versioned_ && table_expected_ && tbl_end_ == -1 && (strip_tables_ || tables_expr_)) {
    table_names_.emplace_back(D().substr(start, name.written));
    table_names_length_ += name.written;
    table_expected_ = false;
  }
}

void Pass::Number(size_t length) {
  const char first = in_[r_];
  if (Is(first, kSign) && W() > 0) {
    const char last = Last();
    // Decides whether the sign is an operator or part of the literal. After the digest "a" the
    // input "-5" gives "a-?", whereas after "=" the sign is swallowed and gives "=?".
    const bool after_value = last == '?' || last == '_' || Is(last, kLower) ||
                             (Is(last, kBlank) && W() >= 2 && D()[W() - 2] == '?');
    if (after_value) Put(first);
  }
  // The "$" of a numbered parameter was copied before the digits were read, so it is taken back
  // here: "$1" becomes "?" instead of "$?".
  if ((eff_ & DigestBareParameters) != 0 && Last() == '$') c_.out.pop_back();
  if (W() < budget_) Put('?');
  r_ += length;
}

void Pass::Word() {
  // Subquery needs this position to hand the word "select" itself to a nested pass.
  const size_t read_start = r_;
  if (CopyNamePrefix(Input(), &r_, budget_, c_.out, s_)) return;

  const size_t start = W();
  const std::string_view text = Input();
  size_t i = read_start;
  // Copies the word unchanged, with its case and digits; "$" may continue a word here but not
  // start one.
  if (s_.protect_all) {
    while (i < n_ && (Is(in_[i], kWord) || (i > read_start && in_[i] == '$'))) ++i;
    Put(text.substr(read_start, i - read_start));
  } else if (s_.protect != nullptr) {
    const std::string_view rest = text.substr(read_start);
    re2::StringPiece match;
    // Protects just the matched front of the word; the bytes after it go through the usual
    // lowercasing and digit handling. An empty match protects nothing.
    if (s_.protect->Match(rest, 0, rest.size(), RE2::ANCHOR_START, &match, 1) && !match.empty()) {
      Put(std::string_view(match.data(), match.size()));
      i += match.size();
    }
  }

  const bool decimal = (flags_ & DigestDecimalNames) != 0;
  const size_t floor = c_.out.size();
  while (i < n_) {
    const char b = in_[i];
    if (!decimal && i > read_start && HexRunAfterUnderscore(text, i)) {
      WriteNumberRun(text, &i, c_.out, floor, false);
    } else if (Is(b, kUpper)) {
      Put(Lower(b));
      ++i;
    } else if (Is(b, kLower) || b == '_' || b == '$') {
      Put(b);
      ++i;
    } else if (Is(b, kDigit)) {
      WriteNumberRun(text, &i, c_.out, floor, decimal);
    } else {
      break;
    }
  }
  r_ = i;

  // A word crossing the budget disappears with the separator before it.
  const bool cut = W() > budget_;
  if (cut) {
    // Backs up over letters, "_" and the "?" that stands for digits, then removes one more byte.
    // With a budget of 8, "select abc" shrinks to "select". The first byte of the digest stays.
    while (W() > 1) {
      const char b = c_.out.back();
      c_.out.pop_back();
      if (!Is(b, kLower) && b != '_' && b != '?') break;
    }
    // The cut may have gone below recorded group positions, and FoldGroups must not compare text
    // at positions that no longer exist.
    PruneGroups();
  }
  LiteralWords();
  if (cut) return;

  const size_t word_start = std::min(start, W());
  const size_t word_end = W();
  const std::string_view word = D().substr(word_start);
  if ((flags_ & DigestPostgresSyntax) != 0 && word == "start_replication") StartReplication();
  if (word == "select" && EndsWith("(select") && nesting_ < kMaxNesting) {
    Subquery(word_start, read_start);
    return;
  }
  OnWord(word_start, word_end);
}

// Works on the end of the digest, after the word has been written. NULL after "is" or "is not"
// stays, being part of the condition; "a=null" (6 bytes) is cut to 2 and becomes "a=?". Elsewhere
// NULL is replaced only with DigestAllNulls.
void Pass::LiteralWords() {
  const size_t len = W();
  if (len >= 6 && EndsWith("null") && !(len >= 9 && EndsWith("is null")) &&
      !(len >= 13 && EndsWith("is not null"))) {
    if ((eff_ & DigestAllNulls) != 0 || EndsWith("=null") || EndsWith("= null")) {
      Cut(len - 4);
      Put('?');
    }
  } else if (len >= 6 && EndsWith("true")) {
    Cut(len - 4);
    Put('?');
  } else if (len >= 7 && EndsWith("false")) {
    Cut(len - 5);
    Put('?');
  }
}

void Pass::StartReplication() {
  if (r_ >= budget_) return;
  size_t j = r_;
  while (j < n_ && Is(in_[j], kBlank)) ++j;
  size_t k = j;
  while (k < n_ && !Is(in_[k], kBlank)) ++k;
  // The argument is the run after the blanks that follow the word; with no blank in between
  // (or no run) there is none, and "slot" stays too: the main loop reads on from the word. So
  // the " ?" written never takes more room than the blanks and the run it replaces.
  if (j == r_ || k == j || EqualFold(Input().substr(j, k - j), "slot")) return;
  Put(" ?");
  r_ = k;
}

// Removes the "select" that Word has just written and rewinds, so the nested pass reads the
// keyword itself and its own clause rules see it. The "(" before it remains part of this pass's
// digest.
void Pass::Subquery(size_t word_start, size_t read_start) {
  Cut(word_start);
  r_ = read_start;
  const size_t before = W();
  const ChainResult sub =
      RunChain(c_, in_.subspan(r_), eff_, false, false, nesting_ + 1, TailPadding(r_));
  const size_t length = W() - before;
  if (before + length > budget_) {
    // Only the front up to and including the last blank that fits is kept.
    size_t keep = 0;
    const std::string_view d = D().substr(before);
    // With 10 bytes before, a budget of 20 and a nested "select a from b", the first 10 nested
    // bytes fit; the last blank among them is at 8, so 9 are kept and the digest ends at 19.
    for (size_t k = 0; k < length && before + k + 1 <= budget_; ++k) {
      if (Is(d[k], kBlank)) keep = k + 1;
    }
    Cut(before + keep);
  } else if (sub.closed_by_paren && W() < budget_) {
    Put(')');
    // The nested pass consumed the ")", so CloseParen does not run for it here. OpenParen had
    // counted the "(", and the depth and group stacks must be balanced as CloseParen would do.
    --depth_;
    FoldGroups();
  }
  if ((strip_tables_ || tables_expr_) && table_expected_) {
    table_names_.emplace_back("...");
    table_names_length_ += 3;
    table_expected_ = false;
  }
  r_ += sub.read;
  // Uses ended_ and not stop_, so this pass leaves its loop but still runs End.
  if (sub.stop) ended_ = true;
}

Pass::Exit Pass::StatementEnd() {
  if ((eff_ & DigestFirstStatement) != 0 && outermost_) {
    if (W() > 0 && Is(Last(), kBlank)) c_.out.pop_back();
    if (W() + 1 < budget_) {
      // The rest is scanned for tags and comments only; its digest tells whether more followed.
      bool more = true;
      // At the nesting limit the rest is not scanned, and it is assumed that another statement
      // follows.
      if (nesting_ < kMaxNesting) {
        const size_t mark = c_.out.size();
        RunChain(c_, in_.subspan(r_ + 1), eff_, true, false, nesting_ + 1, TailPadding(r_ + 1));
        more = c_.out.size() > mark;
        c_.out.resize(mark);
      }
      if (more) {
        // Writes as much of the marker as fits. The check above leaves room for two bytes or more,
        // so the marker ends in "." and does not leave a bare ";" for End to trim.
        for (char ch : std::string_view(";...")) {
          if (W() < budget_) Put(ch);
        }
        truncated_ = true;
      }
    }
    r_ = budget_;
    return Exit::kDone;
  }

  FinishClauses(r_);
  Put(';');
  ++r_;
  // Nothing but at most one blank is left, so no further pass is needed; End trims the ";" and the
  // blank, and "a; " digests like "a".
  if (r_ >= n_ || (r_ + 1 == n_ && Is(in_[r_], kBlank))) return Exit::kDone;
  if (Is(in_[r_], kBlank)) {
    Put(' ');
    ++r_;
  }
  // The rest moves down to where the digest ends, as if the digest were written over the
  // statement; the freed bytes at the end become blanks.
  const size_t w = W();
  rest_padding_ = n_ - std::max(real_end_, r_);
  if (w <= r_) {
    // The ranges may overlap, hence memmove. With n_ 30, r_ 20 and w 12, ten bytes move to 12..21,
    // 22..29 become blanks, and the next pass gets 18 bytes of which the last 8 are padding.
    std::memmove(in_.data() + w, in_.data() + r_, n_ - r_);
    std::memset(in_.data() + n_ - (r_ - w), ' ', r_ - w);
    rest_ = in_.subspan(w);
    rest_padding_ += r_ - w;
  } else {
    rest_ = in_.subspan(r_);
  }
  // The whole input now counts as read, which RunChain reports as the scan limit when it closes
  // this pass.
  r_ = n_;
  return Exit::kRest;
}

void Pass::Punctuation(char ch) {
  switch (ch) {
    case '[':
      if ((flags_ & DigestPostgresSyntax) != 0) ArrayConstructor();
      break;
    case '!':
    case ':':
      if (InputAt(r_, '=')) MoveOperator(ch);
      break;
    case '<':
    case '=':
    case '>':
      MoveOperator(ch);
      break;
    case '(':
      OpenParen();
      break;
    case ')':
      CloseParen();
      break;
    default:
      break;
  }
}

// Removes blanks on both sides of an operator: in "a = 5" the digest "a =" becomes "a=" and the
// blank ahead is skipped. For ">=" the second byte finds ">" before it and is simply kept.
void Pass::MoveOperator(char ch) {
  if (W() >= 2 && Is(D()[W() - 2], kBlank)) {
    c_.out.pop_back();
    c_.out.back() = ch;
  }
  SkipBlanks();
}

void Pass::ArrayConstructor() {
  const size_t len = W();
  size_t before;
  if (len >= 8 && EndsWith("array[")) {
    before = len - 7;
  } else if (len >= 9 && EndsWith("array [")) {
    before = len - 8;
  } else {
    return;
  }
  // A word byte before "array" means a longer name such as "myarray[", whose subscript is left to
  // the normal rules.
  if (Is(D()[before], kWord)) return;
  int64_t nest = 1;
  bool digit = false;
  bool nested = false;
  while (r_ < budget_) {
    const char b = in_[r_];
    if (b == '[') {
      ++nest;
      nested = true;
    } else if (b == ']') {
      // Leaves the matching "]" unread; it is written below, after the "?". For "array[[1,2],[3]]"
      // the result is "array[?]".
      if (--nest == 0) break;
    } else if (Is(b, kDigit)) {
      digit = true;
    }
    ++r_;
  }
  if (digit || nested) PutQuestionMark();
  if (r_ < budget_) {
    Put(']');
    ++r_;
  }
}

void Pass::OpenParen() {
  if (InsertRuleAtParen()) return;
  const size_t len = W();
  const std::string_view d = D();
  // The byte before "in" must not be a word byte, or a call such as "min(" would be taken for a
  // list.
  if ((len >= 5 && d.ends_with("in(") && !Is(d[len - 4], kWord)) ||
      (len >= 6 && d.ends_with("in (") && !Is(d[len - 5], kWord))) {
    // The list and values rules read up to their own ")", so depth_ is not raised for them; they
    // record their group themselves.
    InList();
    return;
  }
  for (const ValuesStart& v : kValuesStarts) {
    if (len >= v.min_length && d.ends_with(v.text) &&
        (!v.boundary || !Is(d[len - v.text.size() - 1], kWord))) {
      ValuesList();
      return;
    }
  }
  // The position recorded is the one just after the "(", which FoldGroups compares with the end of
  // an earlier group.
  open_groups_.push_back(W());
  SkipBlanks();
  ++depth_;
}

void Pass::CloseParen() {
  if (W() >= 2 && Is(D()[W() - 2], kBlank)) {
    c_.out.pop_back();
    c_.out.back() = ')';
  }
  // The ")" that opened before this subquery belongs to the enclosing pass, which writes it. It is
  // removed from the digest here although r_ is already past it.
  if (!outermost_ && depth_ == 0) {
    c_.out.pop_back();
    closed_by_paren_ = true;
    ended_ = true;
    return;
  }
  --depth_;
  FoldGroups();
}

void Pass::FoldGroups() {
  // A group that repeats the one before it (",(?,?)" after ",(?,?)") is removed.
  const size_t len = W();
  const std::string_view d = D();
  const size_t pairs = std::min(open_groups_.size(), closed_groups_.size());
  for (size_t k = 0; k < pairs; ++k) {
    // In "f (?),(?),(?)" the digest is 13 bytes long at the last ")", the previous group closed at
    // a = 9 and this one opened at 11. Bytes 9..12 equal bytes 5..8, so the digest is cut to 9 and
    // both stacks return to their state after the second group. Larger k reaches outer groups: in
    // ",((?)),((?))" the fold happens at k = 1.
    const size_t a = closed_groups_[closed_groups_.size() - 1 - k];
    const size_t open = open_groups_[open_groups_.size() - 1 - k];
    // A fold needs len <= 2a and a < open, so both positions above len / 2; the positions
    // further down both stacks are smaller still.
    if (2 * a < len || 2 * open <= len) break;
    if (a < open && a + 1 < len && d.substr(a) == d.substr(2 * a - len, len - a)) {
      Cut(a);
      closed_groups_.resize(closed_groups_.size() - 1 - k);
      open_groups_.resize(open_groups_.size() - 1 - k);
      break;
    }
  }
  closed_groups_.push_back(W());
}

void Pass::PruneGroups() {
  while (!open_groups_.empty() && open_groups_.back() > W()) open_groups_.pop_back();
  while (!closed_groups_.empty() && closed_groups_.back() > W()) closed_groups_.pop_back();
}

// Accepts "$1" or "($1)", with blanks allowed inside the parentheses. It writes nothing, and moves
// r_ only on success, so InList sees an unchanged position as the end of the list.
bool Pass::PostgresParameter() {
  auto digits_at = [this](size_t j) {
    return j + 1 < n_ && in_[j] == '$' && Is(in_[j + 1], kDigit);
  };
  auto skip_digits = [this](size_t j) {
    while (j < n_ && Is(in_[j], kDigit)) ++j;
    return j;
  };
  auto skip_blanks = [this](size_t j) {
    while (j < n_ && Is(in_[j], kBlank)) ++j;
    return j;
  };
  if (digits_at(r_)) {
    r_ = skip_digits(r_ + 1);
    return true;
  }
  if (in_[r_] != '(') return false;
  size_t j = skip_blanks(r_ + 1);
  if (!digits_at(j)) return false;
  j = skip_blanks(skip_digits(j + 1));
  if (j >= n_ || in_[j] != ')') return false;
  r_ = j + 1;
  return true;
}

// Values are read without output and share one "?" at the end, while words and operators are
// copied. A list that starts with SELECT goes to a nested pass.
void Pass::InList() {
  open_groups_.push_back(W());
  const bool postgres = (flags_ & DigestPostgresSyntax) != 0;
  bool only_words = true;
  while (r_ < budget_) {
    SkipBlanks();
    if (r_ >= budget_) break;
    const char b = in_[r_];
    // Comments are taken for their tags and collected; they change nothing else in the list.
    if (b == '/' && InputAt(r_ + 1, '*')) {
      if (budget_ - r_ < 3) {
        r_ = budget_;
        break;
      }
      r_ += SkipComment().length;
      continue;
    }
    if (Is(b, kLetter)) {
      size_t j = r_;
      while (j < n_ && Is(in_[j], kWord)) ++j;
      const std::string_view word = Input().substr(r_, j - r_);
      if (only_words && EqualFold(word, "select") && nesting_ < kMaxNesting) {
        const size_t before = W();
        const ChainResult sub =
            RunChain(c_, in_.subspan(r_), eff_, false, false, nesting_ + 1, TailPadding(r_));
        // Unlike Subquery, which keeps the front that fits, a nested digest that overruns the
        // budget is dropped whole.
        if (W() > budget_) {
          Cut(before);
        } else if (sub.closed_by_paren) {
          Put(')');
          FoldGroups();
        }
        r_ += sub.read;
        if (sub.stop) ended_ = true;
        break;
      }
      r_ = j;
      if (EqualFold(word, "null")) continue;
      const size_t at = c_.out.size();
      Put(word);
      // Normalises the word in place at the end of the shared output; the result is the front of
      // that range, so the tail is cut off next.
      const size_t kept = digestValue(std::span<char>(c_.out).subspan(at), true).size();
      c_.out.resize(at + kept);
      if (kept > 0 && c_.out.back() == '_') c_.out.back() = '?';
      SkipBlanks();
      if (InputAt(r_, ',')) {
        Put(',');
        ++r_;
      }
      continue;
    }
    // Anything else that the list holds is not a word.
    const size_t before = r_;
    if (b == '\'' || (b == '"' && !IsNameQuote('"'))) {
      r_ += skipStringliteral(Input().substr(r_), b, AltQuote(b), postgres);
    } else if (const size_t number = skipNumberLiteral(Input().substr(r_), D()); number > 0) {
      r_ += number;
    } else if (b == '?' || b == ',') {
      ++r_;
    } else if (IsNameQuote(b)) {
      QuotedName();
    } else if (std::string_view("%*+-/<=>").find(b) != std::string_view::npos) {
      Put(b);
      ++r_;
    } else if (postgres) {
      PostgresParameter();
    }
    // No rule took the byte: it is the closing ")" or something left to the main loop. Without
    // this exit the loop would repeat on the same byte.
    if (r_ == before) break;
    only_words = false;
  }
  if (ended_) return;
  // Stands for the values that were skipped: "in (1, 2, 3)" still ends with "(" at this point and
  // becomes "in (?)".
  if (!only_words && EndsWith("(")) PutQuestionMark();
  if (r_ < budget_ && in_[r_] == ')') {
    Put(')');
    ++r_;
    FoldGroups();
  }
}

// Reads all rows but writes one: "values (1,'a'),(2,'b') on" leaves "values (?) " with r_ at "on".
// The depth is counted locally from 1 for the "(" already written, so depth_ is untouched.
void Pass::ValuesList() {
  open_groups_.push_back(W());
  const bool postgres = (flags_ & DigestPostgresSyntax) != 0;
  int64_t depth = 1;
  bool content = false;      // the rows held more than blanks, parentheses and commas
  bool comma_after = false;  // a "," at depth 0 after the last row
  while (r_ < budget_) {
    const char b = in_[r_];
    if (b == '(') {
      ++depth;
      comma_after = false;
      ++r_;
    } else if (b == ')') {
      // The rows are closed, so this ")" belongs to a group around the list.
      if (depth == 0) break;  // stays for the main loop
      --depth;
      ++r_;
    } else if (depth > 0) {
      content = content || (!Is(b, kBlank) && b != ',');
      // Strings are skipped as a unit, so parentheses inside them do not disturb the depth.
      if (b == '\'' || b == '"' || (b == '`' && (flags_ & DigestMySQLSyntax) != 0)) {
        r_ += skipStringliteral(Input().substr(r_), b, b == '`' ? 0 : AltQuote(b),
                                postgres && b == '\'');
      } else if (b == '/' && InputAt(r_ + 1, '*') && budget_ - r_ >= 3) {
        r_ += SkipComment().length;
      } else {
        ++r_;
      }
    } else if (IsValueOperator(b) || (b == '!' && InputAt(r_ + 1, '='))) {
      break;
    } else {
      comma_after = comma_after || b == ',';
      ++r_;
    }
  }
  if (W() < budget_) {
    if (content) Put('?');
    // Checked again because the "?" may have used the last byte of the budget.
    if (W() < budget_) {
      Put(')');
      FoldGroups();
    }
  }
  // Keeps a comma that separates the rows from what follows: "values (1), b" gives "values (?),
  // b".
  if (comma_after && r_ < budget_) Put(',');
  if (Is(in_[r_ - 1], kBlank)) Put(' ');
}

}  // namespace tq::digest
