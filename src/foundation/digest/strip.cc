// Clause stripping: the optional rules of the pass that replace column lists, conditions, table
// lists and CASE bodies by short markers.
#include <algorithm>

#include "foundation/digest/pass.h"
#include "foundation/digest/scan.h"

namespace tq::digest {

namespace {

// The forms with a blank at the end stand before a clause that follows; the open ones end the
// digest.
constexpr std::string_view kColumns = " <columns> ";
constexpr std::string_view kColumnsOpen = " <columns>";
constexpr std::string_view kConditions = " <conditions> ";
constexpr std::string_view kConditionsOpen = " <conditions>";

bool OneOf(std::string_view w, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

// Sorts its own copy of the names, so the same tables in another order give the same text;
// duplicates stay. {"t2", "t1"} builds " <tables: t1, t2, " and the last comma becomes ">". With
// no names the byte overwritten is the colon, which gives " <tables> ".
std::string buildTablesText(std::vector<std::string> names, size_t total_length) {
  std::sort(names.begin(), names.end());
  std::string text;
  text.reserve(16 + total_length + 2 * names.size());
  text = " <tables: ";
  bool subquery = false;
  for (const std::string& name : names) {
    if (name == "...") {
      subquery = true;
      continue;
    }
    text += name;
    text += ", ";
  }
  if (subquery) {
    text += "...> ";
  } else {
    text[text.size() - 2] = '>';
  }
  return text;
}

// A strip flag, or its if-long variant when the statement is longer than the budget, switches off
// the expression rule for the same clause. CASE bodies are collapsed only when no other clause
// rule is on.
void Pass::InitStripping(size_t statement_length) {
  const bool long_text = budget_ < statement_length;
  strip_select_ = (eff_ & DigestStripSelectColumns) != 0 ||
                  (long_text && (eff_ & DigestStripSelectColumnsIfLong) != 0);
  strip_update_ = (eff_ & DigestStripUpdateColumns) != 0 ||
                  (long_text && (eff_ & DigestStripUpdateColumnsIfLong) != 0);
  strip_insert_ = (eff_ & DigestStripInsertColumns) != 0;
  strip_tables_ = (eff_ & DigestStripTables) != 0 ||
                  (long_text && (eff_ & DigestStripSelectColumnsIfLong) != 0);
  strip_conds_ = (eff_ & DigestStripConditions) != 0 ||
                 (long_text && (eff_ & DigestStripConditionsIfLong) != 0);
  select_expr_ = !strip_select_ && s_.select_columns != nullptr;
  update_expr_ = !strip_update_ && s_.update_columns != nullptr;
  insert_expr_ = !strip_insert_ && s_.insert_columns != nullptr;
  tables_expr_ = !strip_tables_ && s_.table_list != nullptr;
  conds_expr_ = !strip_conds_ && s_.conditions != nullptr;
  collapse_case_ = (eff_ & DigestCollapseCase) != 0 && !strip_select_ && !strip_update_ &&
                   !strip_insert_ && !strip_tables_ && !strip_conds_ && !select_expr_ &&
                   !update_expr_ && !insert_expr_ && !tables_expr_ && !conds_expr_;
}

bool Pass::DigestMatches(const RE2* re) const {
  const std::string_view d = D();
  return re != nullptr && RE2::PartialMatch(re2::StringPiece(d.data(), d.size()), *re);
}

bool Pass::InsertMatches() const {
  // The digest so far followed by the input not yet read, cut to the budget.
  std::string subject(D());
  // `r_` can be moved forward as far as the budget to stop reading, and `substr` throws for a
  // start beyond the end, hence the clamp.
  subject.append(Input().substr(std::min(r_, n_)));
  subject.resize(std::min(subject.size(), budget_));
  return s_.insert_columns != nullptr && RE2::PartialMatch(subject, *s_.insert_columns);
}

// Takes the range of a word just written to the digest and compares it with lower-case keywords.
// The rules mainly record digest positions: -1 means not seen yet, and a select or update start of
// 0 means the rule was given up. `w` is a view of the digest, so it must not be read after a `Put`
// or `Cut`.
void Pass::OnWord(size_t start, size_t end) {
  if (versioned_) return;
  const std::string_view w = D().substr(start, end - start);
  const auto ws = static_cast<int64_t>(start);
  const auto we = static_cast<int64_t>(end);

  if ((strip_tables_ || tables_expr_) && tbl_end_ == -1) {
    if (!in_select_ && w == "select") in_select_ = true;
    if (in_select_) {
      // Checked before the keywords, so the word after FROM or JOIN is taken as a table name
      // whatever it is. The start stays at the first of them, which keeps later joins inside one
      // range.
      if (table_expected_) {
        table_names_.emplace_back(w);
        table_names_length_ += w.size();
        table_expected_ = false;
      } else if (w == "from" || w == "join") {
        table_expected_ = true;
        if (tbl_start_ == -1) tbl_start_ = we;
      } else if (tbl_start_ != -1 && OneOf(w, {"where", "limit", "group", "order", "having"})) {
        tbl_end_ = ws;
      }
    }
  }

  if ((strip_conds_ || conds_expr_) && cond_end_ == -1) {
    if (w == "where" && cond_start_ == -1) {
      cond_start_ = we;
    } else if (cond_start_ != -1 &&
               OneOf(w, {"limit", "group", "order", "having", "union", "intersect", "for", "lock",
                         "except", "into", "fetch", "window", "offset", "procedure"})) {
      cond_end_ = ws;
    }
  }

  // The first word decides: SELECT opens the list, EXPLAIN lets later words pass until a SELECT
  // comes, and another word turns the rule off.
  if ((strip_select_ || select_expr_) && sel_start_ != 0 && sel_end_ == -1) {
    if (sel_start_ == -1) {
      if (w == "select") {
        sel_start_ = we;
        sel_depth_ = depth_;
        pending_ = Pending::kSelect;
        InsertOff();
        UpdateOff();
      } else if (w == "explain") {
        InsertOff();
        UpdateOff();
        explain_ = true;
      } else if (!explain_) {
        SelectOff();
      }
    } else if (w == "from" && depth_ == sel_depth_) {
      // From 12 bytes on the list is longer than the 11-byte marker, so replacing it shortens the
      // digest. In "select a from" it runs from 6 to 9, and the rule is given up.
      if (ws - sel_start_ < 12) {
        sel_start_ = 0;
      } else {
        sel_end_ = ws;
      }
    }
  }

  if ((strip_update_ || update_expr_) && upd_start_ != 0 && upd_end_ == -1) {
    if (upd_start_ == -1) {
      if (w == "update") {
        upd_start_ = we;
        pending_ = Pending::kUpdate;
        InsertOff();
        SelectOff();
      } else {
        UpdateOff();
      }
    } else if (w == "set" && depth_ == 0 && set_depth_ == -1) {
      // The range now starts behind SET instead of behind UPDATE, so the table name stays in the
      // digest when the assignments are replaced.
      upd_start_ = we;
      set_depth_ = depth_;
    } else if (w == "where" && set_depth_ != -1 && depth_ == set_depth_) {
      if (ws - upd_start_ < 12) {
        upd_start_ = 0;
      } else {
        upd_end_ = ws;
      }
    }
  }

  if (strip_insert_ || insert_expr_) {
    if (ins_start_ == -1) {
      if (w == "insert" || w == "replace") {
        ins_start_ = we;
        SelectOff();
        UpdateOff();
      } else {
        InsertOff();
      }
    } else if (w == "set") {
      // INSERT ... SET: the rest is " <columns>", and reading stops.
      if (strip_insert_ || InsertMatches()) {
        if (W() + kColumnsOpen.size() <= n_) Put(kColumnsOpen);
        r_ = std::max(r_, budget_);
      } else {
        InsertOff();
      }
    }
  }

  if (collapse_case_) {
    if (w == "case") {
      // Nested CASEs are counted, and only the END that brings the count back to 0, at the depth
      // of the first CASE, collapses the text to "case~end".
      ++case_count_;
      if (case_start_ == -1) {
        case_start_ = we;
        case_depth_ = depth_;
      }
    } else if (w == "end" && case_count_ >= 1) {
      --case_count_;
      if (case_count_ == 0 && depth_ == case_depth_ && case_start_ != -1) {
        Cut(static_cast<size_t>(case_start_));
        Put("~end");
        case_start_ = -1;
        case_depth_ = -1;
        PruneGroups();
      }
    }
  }
}

bool Pass::InsertRuleAtParen() {
  if (ins_start_ == -1) return false;
  if (!strip_insert_ && !(insert_expr_ && InsertMatches())) return false;
  // The marker is left out when its 4 bytes do not fit, but `stop_` is set either way.
  if (W() + 4 <= budget_) Put("...)");
  stop_ = true;
  truncated_ = false;
  return true;
}

// Positions count from the start of the digest, which lies at `base_` in the output. Recorded
// positions behind the range are not adjusted here; the callers do that.
void Pass::ReplaceRange(size_t start, size_t end, std::string_view text) {
  c_.out.replace(base_ + start, end - start, text);
}

void Pass::ShiftConditions(size_t from, int64_t delta) {
  // Condition positions behind a replaced range move with the rest of the digest.
  if (cond_start_ >= static_cast<int64_t>(from)) cond_start_ -= delta;
  if (cond_end_ >= static_cast<int64_t>(from)) cond_end_ -= delta;
}

// Has to run after `SpliceTables`: the table range lies behind a select list, so replacing it
// leaves the list's positions valid, while the reset at the end here would make `SpliceTables`
// return at once.
void Pass::FinishClauses(size_t p) {
  const auto w = static_cast<int64_t>(W());
  const auto pos = static_cast<int64_t>(p);
  auto replace_list = [&](int64_t start, int64_t end) {
    ReplaceRange(static_cast<size_t>(start), static_cast<size_t>(end), kColumns);
    // A list from 6 to 30 shrinks from 24 bytes to 11, so `delta` is 13 and a condition start of
    // 45 becomes 32. A `cond_end_` of -1 is left alone, since it still means that no end was seen.
    const int64_t delta = (end - start) - static_cast<int64_t>(kColumns.size());
    if (cond_start_ > delta) {
      cond_start_ -= delta;
      if (cond_end_ > 0) cond_end_ -= delta;
    } else {
      cond_start_ = 0;
    }
  };

  if (sel_start_ > 0 && sel_end_ > sel_start_ && sel_end_ <= w &&
      (!select_expr_ || DigestMatches(s_.select_columns.get()))) {
    replace_list(sel_start_, sel_end_);
  } else if (upd_start_ > 0 && upd_end_ > upd_start_ && upd_end_ <= w &&
             (!update_expr_ || DigestMatches(s_.update_columns.get()))) {
    replace_list(upd_start_, upd_end_);
  } else if (pending_ != Pending::kNone && !closed_by_paren_) {
    // The list was opened but the word that ends it never came, so everything behind its start is
    // cut, conditions included.
    const int64_t start = pending_ == Pending::kSelect ? sel_start_ : upd_start_;
    const bool strip =
        (ins_start_ > 0 &&
         (strip_insert_ || (insert_expr_ && DigestMatches(s_.insert_columns.get())))) ||
        (sel_start_ > 0 &&
         (strip_select_ || (select_expr_ && DigestMatches(s_.select_columns.get())))) ||
        (upd_start_ > 0 &&
         (strip_update_ || (update_expr_ && DigestMatches(s_.update_columns.get()))));
    if (start > 0 && start <= w && strip) {
      Cut(static_cast<size_t>(start));
      if (pos - start >= static_cast<int64_t>(kColumnsOpen.size())) Put(kColumnsOpen);
      cond_start_ = 0;
    }
  }

  if (case_start_ > 0 && case_start_ < pos && case_start_ <= static_cast<int64_t>(W())) {
    // A CASE still open at this point leaves "case~".
    Cut(static_cast<size_t>(case_start_));
    Put('~');
  }

  // Taken again because the steps above may have changed the length.
  const auto w2 = static_cast<int64_t>(W());
  if (cond_start_ >= 1 && cond_start_ <= w2 &&
      (!conds_expr_ || DigestMatches(s_.conditions.get()))) {
    if (cond_end_ > cond_start_ && cond_end_ <= w2 &&
        cond_end_ - cond_start_ > static_cast<int64_t>(kConditions.size())) {
      ReplaceRange(static_cast<size_t>(cond_start_), static_cast<size_t>(cond_end_), kConditions);
    } else if (cond_end_ == -1 && static_cast<int64_t>(ReadForClauses()) - cond_start_ > 12) {
      Cut(static_cast<size_t>(cond_start_));
      Put(kConditionsOpen);
    }
  }

  sel_start_ = sel_end_ = upd_start_ = upd_end_ = set_depth_ = ins_start_ = -1;
  cond_start_ = cond_end_ = tbl_start_ = tbl_end_ = case_start_ = case_depth_ = -1;
  case_count_ = 0;
}

// The marker replaces the table list only when it is shorter than the text it stands for.
void Pass::SpliceTables() {
  if (tbl_start_ < 1 || !(strip_tables_ || (tables_expr_ && DigestMatches(s_.table_list.get())))) {
    return;
  }
  const auto start = static_cast<size_t>(tbl_start_);
  if (start > W()) return;
  const std::string marker = buildTablesText(table_names_, table_names_length_);
  if (tbl_end_ != -1) {
    const auto end = static_cast<size_t>(tbl_end_);
    if (end > start && end <= W() && marker.size() < end - start) {
      ReplaceRange(start, end, marker);
      ShiftConditions(end, static_cast<int64_t>(end - start) - static_cast<int64_t>(marker.size()));
    }
  } else if (ReadForClauses() > start && marker.size() < ReadForClauses() - start) {
    Cut(start);
    Put(marker);
    // The cut has removed the conditions behind the table list, and 0 keeps `FinishClauses` from
    // using their old position.
    if (cond_start_ > tbl_start_) cond_start_ = 0;
  }
}

}  // namespace tq::digest
