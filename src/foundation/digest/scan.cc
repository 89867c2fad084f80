/*
 * Supplies the single steps of the digest pass: it measures comments, strings and numbers, copies
 * names with their numbers replaced by "?", and trims the finished digest. The scanners of
 * comments and literals take a view that starts at the item and return how far it reaches. Words
 * and values are lowered and shortened in place by skipWordPlus and digestValue, which is why tag
 * text is copied before it is normalised. Nothing is kept between calls: settings, output string
 * and tag list come in as arguments.
 */
#include "foundation/digest/scan.h"

#include <algorithm>
#include <cstring>

namespace tq::digest {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

namespace {

// Appends one comment body to the collector: "/* " opens it, and each body is followed by one
// blank unless it already ends with one.
void Collect(std::string_view body, std::string& collector) {
  if (body.empty()) return;
  if (collector.empty()) collector = "/* ";
  collector.append(body);
  if (!Is(collector.back(), kBlank)) collector.push_back(' ');
}

// Normalises a copy of `bytes` and returns it (possibly empty).
std::string Normalised(std::string_view bytes, bool number_cutting) {
  std::string v(bytes);
  // The result of digestValue starts at the first byte of the copy, so shortening the copy to that
  // size is enough.
  v.resize(digestValue(std::span<char>(v), number_cutting).size());
  return v;
}

}  // namespace

CommentScan skipDashStarComment(std::string_view t, std::vector<Tag>& tags, char delim, char sep,
                                uint32_t flags, std::string& collector, const Settings& s) {
  const bool collect = (flags & DigestCollectComments) != 0;
  const size_t close = t.size() >= 2 ? t.find("*/", 2) : std::string_view::npos;
  if (close == std::string_view::npos) {
    if (collect && t.size() > 2) Collect(t.substr(2), collector);
    return {t.size(), false};
  }
  const std::string_view body = t.substr(2, close - 2);
  if (collect) Collect(body, collector);

  if (body.size() >= 3) {
    size_t end = close;
    if (Is(t[close - 1], kBlank)) --end;
    // With '=' and blank, " a=1 b=2" finds the first '=', walks back over word bytes to "a", takes
    // "1" up to the blank and resumes at "b". A value runs to the separator, so it may hold
    // further delimiters.
    size_t h = 2;
    while (h < end) {
      const size_t d = t.substr(0, end).find(delim, h);
      if (d == std::string_view::npos || d == h) break;
      size_t name = d;
      while (name > h && Is(t[name - 1], kWord)) --name;
      if (name == d) {
        h = d + 1;
        continue;
      }
      // A doubled delimiter, as in "a==1", gives no tag. d is below close, so t[d + 1] is in
      // range.
      if (t[d + 1] == delim) {
        h = d + 2;
        continue;
      }
      size_t value_end = t.substr(0, end).find(sep, d + 1);
      if (value_end == std::string_view::npos) value_end = end;
      size_t value_cut = value_end;
      // In "[a=1]" the "]" pairs with the bracket before the name and is not part of the value.
      if (t[name - 1] == '[' && value_cut > d + 1 && t[value_cut - 1] == ']') --value_cut;
      if (value_cut > d + 1) {
        std::string tag_name =
            Normalised(t.substr(name, d - name), (flags & DigestTrimTagNames) != 0);
        if (!tag_name.empty() && TagAllowed(s, tag_name)) {
          std::string tag_value =
              Normalised(t.substr(d + 1, value_cut - (d + 1)), (flags & DigestTrimTagValues) != 0);
          if (!tag_value.empty()) tags.push_back(Tag{std::move(tag_name), std::move(tag_value)});
        }
      }
      h = value_end + 1;
    }
  }

  size_t pos = close + 2;
  while (pos < t.size() && Is(t[pos], kBlank)) ++pos;
  return {pos, pos > close + 2};
}

// hex_start marks where the current run of hexadecimal characters began; any other letter resets
// it, "_" does not. For "shard12" it ends at 4, the "d", with first_digit at 5.
WordPlus skipWordPlus(std::span<char> s) {
  WordPlus w;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char& c = s[i];
    if (c == ':' || c == '=') c = '_';
    if (Is(c, kUpper)) c = Lower(c);
    if (c == '_') continue;
    if (Is(c, kDigit)) {
      if (w.first_digit < 0) w.first_digit = static_cast<ptrdiff_t>(i);
      if (w.hex_start < 0) w.hex_start = static_cast<ptrdiff_t>(i);
    } else if (Is(c, kLower)) {
      if (Is(c, kHexLetter)) {
        if (w.hex_start < 0) w.hex_start = static_cast<ptrdiff_t>(i);
      } else {
        w.hex_start = -1;
      }
    } else {
      break;
    }
  }
  w.length = i;
  return w;
}

std::string_view digestValue(std::span<char> s, bool number_cutting) {
  if (!number_cutting) {
    // w never passes the read position, so no unread byte is overwritten. A run of other bytes
    // becomes one "_", and none at the front.
    size_t w = 0;
    for (char c : s) {
      if (Is(c, kLower) || Is(c, kDigit) || c == '_') {
        s[w++] = c;
      } else if (Is(c, kUpper)) {
        s[w++] = Lower(c);
      } else if (w > 0 && s[w - 1] != '_') {
        s[w++] = '_';
      }
    }
    return {s.data(), w};
  }

  const WordPlus word = skipWordPlus(s);
  const auto len = static_cast<ptrdiff_t>(word.length);
  // Nothing is kept of a value that starts with a digit, or of one longer than 3 bytes whose word
  // is hexadecimal throughout, such as "cafe".
  if (len == 0 || Is(s[0], kDigit) || (s.size() > 3 && word.hex_start == 0)) return {s.data(), 0};
  ptrdiff_t cut = len;
  if (word.first_digit < 0) {
    // Without a digit, a hexadecimal tail is cut from 4 characters on: "x_cafe" gives "x_".
    if (word.hex_start > 0 && len - word.hex_start >= 4) cut = word.hex_start;
  } else {
    cut = word.first_digit;
    if (word.hex_start > 0 && word.hex_start < word.first_digit) cut = word.hex_start;
  }
  const auto ucut = static_cast<size_t>(cut);
  // The cut is at least 1 here, so s[ucut - 1] exists. "shard12" is cut at 4 and becomes "shar_".
  if (ucut < s.size() && s[ucut - 1] != '_') {
    s[ucut] = '_';
    return {s.data(), ucut + 1};
  }
  return {s.data(), ucut};
}

size_t skipStringliteral(std::string_view t, char quote, char alt, bool doubling) {
  const size_t n = t.size();
  size_t pos = 1;
  while (pos + 1 < n) {
    const size_t q = t.find(quote, pos);
    if (q == std::string_view::npos) return n;
    if (doubling && quote == '\'' && q + 1 < n && t[q + 1] == '\'') {
      pos = q + 2;
      continue;
    }
    // An odd number of backslashes escapes the quote, an even number escapes itself. The count
    // stops before index 0, the opening quote.
    size_t slashes = 0;
    while (q - slashes > 1 && t[q - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 1) {
      pos = q + 1;
      continue;
    }
    size_t next = q + 1;
    while (next < n && Is(t[next], kBlank)) ++next;
    // A literal after blanks would continue this one, but it needs two bytes. The blanks are not
    // counted as consumed.
    if (next + 1 >= n) return q + 1;
    if (t[next] == quote) {
      pos = next + 1;
      continue;
    }
    if (alt != 0 && t[next] == alt) {
      // The continuing literal ends with the other quote, so the two change places.
      std::swap(quote, alt);
      pos = next + 1;
      continue;
    }
    return q + 1;
  }
  return n;
}

size_t skipNumberLiteral(std::string_view t, std::string_view digest) {
  const size_t n = t.size();
  size_t i = 0;
  if (i < n && Is(t[i], kSign)) ++i;
  if (i + 1 < n && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'b')) {
    size_t j = i + 2;
    while (j < n && Is(t[j], kHex)) ++j;
    if (j < n && Is(t[j], kWord)) return 0;
    return j;
  }
  size_t digits = 0;
  while (i < n && Is(t[i], kDigit)) ++i, ++digits;
  if (i < n && t[i] == '.') {
    // A "." right after a word or a "?" separates name parts and starts no number.
    if (i == 0 && !digest.empty() && (digest.back() == '?' || Is(digest.back(), kWord))) return 0;
    ++i;
    while (i < n && Is(t[i], kDigit)) ++i, ++digits;
  }
  if (digits == 0) return 0;
  // The exponent digits are optional, so "1e" is a number.
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && Is(t[i], kSign)) ++i;
    while (i < n && Is(t[i], kDigit)) ++i;
  }
  if (i < n && Is(t[i], kWord)) return 0;
  return i;
}

void WriteNumberRun(std::string_view in, size_t* i, std::string& out, size_t floor, bool decimal) {
  const size_t start = *i;
  size_t j = start;
  const uint16_t cls = decimal ? kDigit : kHex;
  while (j < in.size() && Is(in[j], cls)) ++j;
  *i = j;
  if (!decimal) {
    size_t k = out.size();
    while (k > floor && (Is(out[k - 1], kHex) || out[k - 1] == '?')) --k;
    const size_t trailing = out.size() - k;
    // A single digit leaves a single letter before it: "table1" gives "table?", but "abc1" gives
    // "?". Taking back a "?" merges neighbouring placeholders; floor shields what must stay.
    if (j - start > 1 || trailing >= 2 || (trailing == 1 && out.back() == '?')) out.resize(k);
  }
  out.push_back('?');
}

// Lets the run start at its letters: "x_a1" gives "x_?", where starting at the digit would leave
// "x_a?".
bool HexRunAfterUnderscore(std::string_view in, size_t i) {
  if (i == 0 || in[i - 1] != '_' || !Is(in[i], kHexLetter)) return false;
  size_t j = i;
  while (j < in.size() && Is(in[j], kHexLetter)) ++j;
  return j < in.size() && Is(in[j], kDigit);
}

bool CopyNamePrefix(std::string_view in, size_t* i, size_t limit, std::string& out,
                    const Settings& s) {
  // The first matching prefix wins and is written as the settings spell it; the rest of the name
  // becomes one "?".
  for (const std::string& p : s.name_prefixes) {
    if (p.empty() || *i + p.size() > limit || !EqualFold(in.substr(*i, p.size()), p)) continue;
    out.append(p);
    size_t j = *i + p.size();
    const size_t after = j;
    while (j < in.size() && (Is(in[j], kWord) || (j > after && in[j] == '$'))) ++j;
    if (j > after) out.push_back('?');
    *i = j;
    return true;
  }
  return false;
}

NameCopy copyObjectName(std::string_view in, std::string& out, int64_t remaining_budget,
                        bool decimal_names, const Settings& s) {
  const char open = in[0];
  const char close = open == '[' ? ']' : open;
  const size_t end = skipStringliteral(in, close, 0, false);
  const size_t start = out.size();
  out.push_back(open);
  if (s.protect_all) {
    out.append(in.substr(1, end - 1));
    return {end, end};
  }

  size_t i = 1;
  size_t kept = 1;  // what survives the budget check: the opening quote and any protected part
  const size_t inside_end = (end >= 2 && in[end - 1] == close) ? end - 1 : end;
  if (s.protect != nullptr && inside_end > 1) {
    const std::string_view inside = in.substr(1, inside_end - 1);
    re2::StringPiece match;
    // A match of the whole name is copied unchanged and returns before the budget check; a shorter
    // one protects just the front.
    if (s.protect->Match(inside, 0, inside.size(), RE2::ANCHOR_START, &match, 1)) {
      if (match.size() == inside.size()) {
        out.append(in.substr(1, end - 1));
        return {end, end};
      }
      if (!match.empty()) {
        out.append(match.data(), match.size());
        i += match.size();
        kept += match.size();
      }
    }
  }

  const size_t floor = out.size();
  bool at_name_start = true;
  // The loop runs to end, so it copies the closing quote too. Prefixes are tried again after a
  // ".".
  while (i < end) {
    if (at_name_start && CopyNamePrefix(in.substr(0, end), &i, end, out, s)) {
      at_name_start = false;
      continue;
    }
    at_name_start = false;
    const char c = in[i];
    if (Is(c, kDigit)) {
      WriteNumberRun(in.substr(0, end), &i, out, floor, decimal_names);
    } else if (!decimal_names && HexRunAfterUnderscore(in.substr(0, end), i)) {
      WriteNumberRun(in.substr(0, end), &i, out, floor, false);
    } else {
      out.push_back(Lower(c));
      at_name_start = c == '.';
      ++i;
    }
  }

  size_t written = out.size() - start;
  if (static_cast<int64_t>(written) > remaining_budget) {
    written = kept;
    out.resize(start + written);
  }
  return {end, written};
}

// Folds in place and returns the new length: "A \n B" becomes "a b", length 3. A leading run
// leaves one blank.
size_t TriggerFold(std::span<char> text) {
  size_t w = 0;
  for (char c : text) {
    if (Is(c, kBlank)) {
      if (w > 0 && text[w - 1] == ' ') continue;
      text[w++] = ' ';
    } else {
      text[w++] = Lower(c);
    }
  }
  return w;
}

size_t StopwordCut(std::string_view digest, const std::vector<std::string>& stopwords) {
  size_t cut = digest.size();
  for (const std::string& word : stopwords) {
    // This is a plain, case-sensitive substring search, so a stopword also matches inside a longer
    // word. An empty one matches at 0 and cuts everything.
    const size_t at = digest.find(word);
    if (at != std::string_view::npos && at < cut) cut = at + word.size();
  }
  return std::min(cut, digest.size());
}

}  // namespace tq::digest
