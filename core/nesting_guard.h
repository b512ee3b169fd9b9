// Deeply nested text makes the JSON and YAML readers recurse once per level. The host calls the
// driver on threads with small stacks (256 KiB on the box), where a few hundred levels overflow
// the stack and take the host's process down. Nothing this driver reads needs more than a
// handful of levels, so deeper texts are refused before a reader sees them.
#pragma once

#include <yaml-cpp/exceptions.h>

#include <cstddef>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>
#include <type_traits>

namespace kaldrix {

constexpr int kMaxNesting = 64;

// An upper bound of the nesting a YAML text reaches, fed one character at a time: the flow
// brackets open, plus the line's indentation and block indicators ("- ", "? ", ": "). A quote
// counts as one only where a scalar can start, and only up to the end of its line, so that a
// stray quote can never hide brackets: the bound errs on the high side, never the low.
class YamlNestingBound {
 public:
  void feed(char c) {
    if (indicator_pending_) {
      indicator_pending_ = false;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++indicators_;
        can_start_scalar_ = true;
      }
    }
    if (c == '\n') {
      ++line_;
      column_ = 0;
      indent_ = indicators_ = 0;
      at_line_start_ = can_start_scalar_ = true;
      quote_ = 0;
      comment_ = false;
      prev_ = c;
      return;
    }
    ++column_;
    if (comment_) return;
    if (quote_ != 0) {
      if (escaped_) escaped_ = false;
      else if (quote_ == '"' && c == '\\') escaped_ = true;
      else if (c == quote_) quote_ = 0;
      prev_ = c;
      return;
    }
    const bool blank = c == ' ' || c == '\t';
    if (at_line_start_ && blank) {
      ++indent_;
    } else {
      at_line_start_ = false;
      if (c == '#' && (prev_ == ' ' || prev_ == '\t' || prev_ == '\n')) {
        comment_ = true;
      } else if ((c == '\'' || c == '"') && can_start_scalar_) {
        quote_ = c;
      } else if (c == '[' || c == '{') {
        ++flow_;
        can_start_scalar_ = true;
      } else if (c == ']' || c == '}') {
        if (flow_ > 0) --flow_;
        can_start_scalar_ = false;
      } else if (c == ',') {
        can_start_scalar_ = true;
      } else if (c == '-' || c == '?' || c == ':') {
        indicator_pending_ = true;
        can_start_scalar_ = false;
      } else if (!blank) {
        can_start_scalar_ = false;
      }
    }
    prev_ = c;
    const int depth = flow_ + indent_ + indicators_;
    if (depth > deepest_) {
      deepest_ = depth;
      deepest_line_ = line_;
      deepest_column_ = column_;
    }
  }
  int deepest() const { return deepest_; }
  int deepest_line() const { return deepest_line_; }      // 0-based, as YAML::Mark counts
  int deepest_column() const { return deepest_column_; }  // 1-based column of the character

 private:
  int flow_ = 0, indent_ = 0, indicators_ = 0;
  int line_ = 0, column_ = 0;
  int deepest_ = 0, deepest_line_ = 0, deepest_column_ = 0;
  char quote_ = 0, prev_ = '\n';
  bool escaped_ = false, comment_ = false, at_line_start_ = true, can_start_scalar_ = true;
  bool indicator_pending_ = false;
};

// The YAML reader's cannot-open error as the reader at hand words it: yaml-cpp 0.7 names the
// file, 0.6 has no such constructor.
template <typename E = YAML::BadFile>
E YamlBadFile(const std::string& path) {
  if constexpr (std::is_constructible_v<E, const std::string&>) {
    return E(path);
  } else {
    return E();
  }
}

// Refuses a YAML file nested deeper than kMaxNesting with the YAML reader's own parse error, so
// that callers see the same exception as for any other unreadable file. A file that cannot be
// opened is left to the reader, which reports that itself.
inline void CheckYamlNesting(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  YamlNestingBound bound;
  try {
    for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) {
      bound.feed(*it);
      if (bound.deepest() > kMaxNesting) break;
    }
  } catch (const std::ios_base::failure&) {
    throw YamlBadFile(path);  // a read error, reported as the reader reports a file it cannot read
  }
  if (bound.deepest() > kMaxNesting) {
    YAML::Mark mark;
    mark.line = bound.deepest_line();
    mark.column = bound.deepest_column() - 1;
    throw YAML::ParserException(mark,
                                "nested deeper than " + std::to_string(kMaxNesting) + " levels");
  }
}

// The deepest bracket nesting of a JSON text, skipping strings and the comments the JSON reader
// accepts; stops counting once past `limit`.
inline int JsonNesting(const char* text, std::size_t size, int limit = kMaxNesting) {
  int depth = 0, deepest = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < size && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '/' && i + 1 < size && text[i + 1] == '*') {
      for (i += 2; i + 1 < size && !(text[i] == '*' && text[i + 1] == '/'); ++i) {
      }
      ++i;
    } else if (c == '/' && i + 1 < size && text[i + 1] == '/') {
      while (i < size && text[i] != '\n' && text[i] != '\r') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace kaldrix
