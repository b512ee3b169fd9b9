// Deeply nested text makes the JSON and YAML readers recurse once per level. The host calls the
// driver on threads with small stacks (256 KiB on the box), where a few hundred levels overflow
// the stack and take the host's process down. Nothing this driver reads needs more than a
// handful of levels, so deeper texts are refused before a reader sees them.
#pragma once

#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace kaldrix {

constexpr int kMaxNesting = 64;

namespace yaml_depth_detail {

// yaml-cpp reads UTF-16 and UTF-32 as well as UTF-8, told apart by the first bytes with or
// without a byte order mark, and scans the text as UTF-8. The same decision and the same UTF-8
// (byte for byte, which matters for columns) make the scanner below see what the reader sees.
inline void AppendUtf8(std::string& out, unsigned long cp) {
  if (cp == 0x04) cp = 0xFFFD;  // the reader's end-of-stream character is never decoded as such
  const auto put = [&out](unsigned long v) { out.push_back(static_cast<char>(v & 0xFF)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | ((cp >> 6) & 0x1F));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | ((cp >> 12) & 0x0F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | ((cp >> 18) & 0x07));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

inline std::string DecodeAsYamlCpp(const std::string& raw) {
  enum Charset { kUtf8, kUtf16Le, kUtf16Be, kUtf32Le, kUtf32Be };
  const std::size_t n = raw.size();
  // -1 past the end, as the reader sees the end of its stream
  const auto at = [&](std::size_t i) -> int {
    return i < n ? static_cast<unsigned char>(raw[i]) : -1;
  };
  // A byte that could be the first of a text in a one-byte encoding.
  const auto plain = [&](std::size_t i) {
    const int c = at(i);
    return c > 0 && c < 0xFF && c != 0xBB && c != 0xBF && c != 0xEF && c != 0xFE;
  };
  Charset set = kUtf8;
  std::size_t skip = 0;
  if (at(0) == 0x00) {
    if (at(1) == 0x00) {
      if (at(2) == 0x00) set = kUtf32Be;
      else if (at(2) == 0xFE && at(3) == 0xFF) set = kUtf32Be, skip = 4;
    } else if (plain(1)) {
      set = kUtf16Be;
    }
  } else if (at(0) == 0xFE) {
    if (at(1) == 0xFF) set = kUtf16Be, skip = 2;
  } else if (at(0) == 0xFF) {
    if (at(1) == 0xFE) {
      if (at(2) == 0x00 && at(3) == 0x00) set = kUtf32Le, skip = 4;
      else set = kUtf16Le, skip = 2;
    }
  } else if (at(0) == 0xEF) {
    if (at(1) == 0xBB && at(2) == 0xBF) skip = 3;
  } else if (plain(0) && at(1) == 0x00) {
    set = (at(2) == 0x00 && at(3) == 0x00) ? kUtf32Le : kUtf16Le;
  }
  if (set == kUtf8) return raw.substr(skip);

  std::string out;
  out.reserve(n);
  std::size_t i = skip;
  if (set == kUtf32Le || set == kUtf32Be) {
    for (; i + 4 <= n; i += 4) {
      unsigned long cp = 0;
      for (int k = 0; k < 4; ++k)
        cp = (cp << 8) | static_cast<unsigned char>(raw[i + (set == kUtf32Be ? k : 3 - k)]);
      AppendUtf8(out, cp);
    }
    return out;
  }
  const bool big = set == kUtf16Be;
  const auto unit = [&](std::size_t j) -> unsigned long {
    const unsigned long a = static_cast<unsigned char>(raw[j]);
    const unsigned long b = static_cast<unsigned char>(raw[j + 1]);
    return big ? (a << 8 | b) : (b << 8 | a);
  };
  while (i + 2 <= n) {
    unsigned long cp = unit(i);
    i += 2;
    if (cp >= 0xDC00 && cp < 0xE000) {
      AppendUtf8(out, 0xFFFD);
      continue;
    }
    if (cp >= 0xD800 && cp < 0xDC00) {
      for (;;) {
        if (i + 2 > n) {
          AppendUtf8(out, 0xFFFD);
          return out;
        }
        const unsigned long low = unit(i);
        i += 2;
        if (low < 0xDC00 || low >= 0xE000) {
          AppendUtf8(out, 0xFFFD);
          // yaml-cpp then keeps the high surrogate and drops the unit after it
          if (low < 0xD800 || low >= 0xE000) break;
          cp = low;  // another high surrogate: start over with it
          continue;
        }
        cp = (((cp & 0x3FF) << 10) | (low & 0x3FF)) + 0x10000;
        break;
      }
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// The nesting depth of the node tree yaml-cpp's parser builds from a text, found without
// recursion: a port of yaml-cpp's scanner (indentation, flow levels, simple keys, and the extent of
// every scalar, comment, tag, anchor and alias, none of which nests) feeds its tokens to a port of
// its parser whose recursion is an explicit stack. Only the first document counts, as only that
// one is loaded; where the reader would stop with an error the count stops too. Where yaml-cpp
// versions differ, this follows 0.7, and the differences known nest no deeper in other versions.
class YamlDepth {
 public:
  explicit YamlDepth(const std::string& raw) : text_(DecodeAsYamlCpp(raw)) {}

  // The deepest nesting, counted until it passes `limit` (then the point where it did).
  int Measure(int limit) {
    limit_ = limit;
    indents_.push_back({-1, kNone, kValid, 0});
    simple_key_allowed_ = true;
    ParseFirstDocument();
    return deepest_;
  }
  int deepest_line() const { return deepest_line_; }
  int deepest_column() const { return deepest_column_; }

 private:
  // ---- tokens, as the scanner queues them for the parser ----
  enum TokenType {
    kDirective, kDocStart, kDocEnd, kBlockSeqStart, kBlockMapStart, kBlockSeqEnd, kBlockMapEnd,
    kBlockEntry, kFlowSeqStart, kFlowMapStart, kFlowSeqEnd, kFlowMapEnd, kFlowEntry, kKey,
    kValue, kAnchor, kAlias, kTag, kScalar
  };
  enum Status { kValid, kUnverified, kInvalid };
  struct QueuedToken {
    TokenType type;
    Status status;
  };
  using TokenId = unsigned long long;
  static constexpr TokenId kNoToken = ~0ULL;

  TokenId PushToken(TokenType type, Status status = kValid) {
    queue_.push_back({type, status});
    return first_token_ + queue_.size() - 1;
  }
  QueuedToken* TokenAt(TokenId id) {
    if (id == kNoToken || id < first_token_ || id - first_token_ >= queue_.size()) return nullptr;
    return &queue_[static_cast<std::size_t>(id - first_token_)];
  }
  void SetStatus(TokenId id, Status status) {
    if (QueuedToken* token = TokenAt(id)) token->status = status;
  }

  // ---- characters, as the reader's stream and its patterns see them ----
  // The reader's end-of-stream character: past the end of the text, and within it a character
  // that only its "end" pattern (the empty one) takes for the end. Newer yaml-cpp versions stop
  // at it where 0.7 reads on, which nests no deeper.
  static constexpr char kEnd = '\x04';
  char At(std::size_t i) const { return i < text_.size() ? text_[i] : kEnd; }
  char Peek() const { return At(pos_); }
  bool Input() const { return pos_ < text_.size(); }
  void Get() {
    const char c = At(pos_);
    ++pos_;
    ++column_;
    if (c == '\n') {
      column_ = 0;
      ++line_;
    }
  }
  void Eat(int n) {
    for (int i = 0; i < n; ++i) Get();
  }
  static bool IsBlank(char c) { return c == ' ' || c == '\t'; }
  static bool IsOneOf(char c, const char* set) {
    for (; *set; ++set)
      if (c == *set) return true;
    return false;
  }
  // A line break is "\n" or "\r\n", as yaml-cpp 0.7 reads them; a lone "\r" is text to it.
  int BreakLength(std::size_t i) const {
    return At(i) == '\n' ? 1 : (At(i) == '\r' && At(i + 1) == '\n') ? 2 : 0;
  }
  bool BreakAt(std::size_t i) const { return BreakLength(i) > 0; }
  bool BlankOrBreakAt(std::size_t i) const { return IsBlank(At(i)) || BreakAt(i); }
  int BreakOrBlankLength() const { return IsBlank(Peek()) ? 1 : BreakLength(pos_); }
  bool BlankBreakOrEnd(std::size_t i) const { return BlankOrBreakAt(i) || At(i) == kEnd; }
  bool Indicator3(char c) const {
    return At(pos_) == c && At(pos_ + 1) == c && At(pos_ + 2) == c && BlankBreakOrEnd(pos_ + 3);
  }
  bool DocIndicator() const { return Indicator3('-') || Indicator3('.'); }
  bool BlockEntry() const { return Peek() == '-' && BlankBreakOrEnd(pos_ + 1); }
  static bool IsWord(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  }
  static bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  // Length of a tag (or, with `uri`, a verbatim tag) character at pos_, 0 for none.
  int TagChar(bool uri) const {
    const char c = Peek();
    if (IsWord(c) || IsOneOf(c, uri ? "#;/?:@&=+$,_.!~*'()[]" : "#;/?:@&=+$_.~*'()")) return 1;
    if (c == '%' && IsHex(At(pos_ + 1)) && IsHex(At(pos_ + 2))) return 3;
    return 0;
  }

  // ---- indentation: the block collections ----
  enum IndentType { kNone, kSeq, kMap };
  struct Indent {
    int column;
    IndentType type;
    Status status;  // kUnverified: opened by a simple key not yet confirmed
    unsigned id;
    TokenId start = kNoToken;
  };
  bool InFlow() const { return !flows_.empty(); }
  Indent* FindIndent(unsigned id) {
    for (auto it = indents_.rbegin(); it != indents_.rend(); ++it)
      if (it->id == id) return &*it;
    return nullptr;
  }
  // Opens a block collection at `column` when it is one; returns its id, 0 when not.
  unsigned PushIndentTo(int column, IndentType type) {
    if (InFlow()) return 0;
    const Indent& last = indents_.back();
    if (column < last.column) return 0;
    if (column == last.column && !(type == kSeq && last.type == kMap)) return 0;
    const TokenId start = PushToken(type == kSeq ? kBlockSeqStart : kBlockMapStart);
    indents_.push_back({column, type, kValid, ++next_indent_id_, start});
    return next_indent_id_;
  }
  void PopIndent() {
    const Indent indent = indents_.back();
    indents_.pop_back();
    if (indent.status != kValid) return InvalidateSimpleKey();
    PushToken(indent.type == kSeq ? kBlockSeqEnd : kBlockMapEnd);
  }
  void PopIndentToHere() {
    if (InFlow()) return;
    while (indents_.size() > 1) {
      const Indent& top = indents_.back();
      if (top.column < column_) break;
      if (top.column == column_ && !(top.type == kSeq && !BlockEntry())) break;
      PopIndent();
    }
    while (indents_.size() > 1 && indents_.back().status == kInvalid) PopIndent();
  }
  void PopAllIndents() {
    if (InFlow()) return;
    while (indents_.size() > 1) PopIndent();
  }

  // ---- simple keys: what a ':' later on the line turns into a key ----
  struct SimpleKey {
    std::size_t pos;
    int line;
    std::size_t flow_level;
    unsigned indent;  // 0: the key opens no block mapping
    TokenId map_start, key;
  };
  void InsertPotentialSimpleKey() {
    if (!simple_key_allowed_) return;
    if (!keys_.empty() && keys_.back().flow_level == flows_.size()) return;
    SimpleKey key{pos_, line_, flows_.size(), 0, kNoToken, kNoToken};
    if (!InFlow()) {
      key.indent = PushIndentTo(column_, kMap);
      if (Indent* indent = FindIndent(key.indent)) {
        indent->status = kUnverified;
        key.map_start = indent->start;
        SetStatus(key.map_start, kUnverified);
      }
    }
    key.key = PushToken(kKey, kUnverified);
    keys_.push_back(key);
  }
  void SetKeyStatus(const SimpleKey& key, Status status) {
    if (Indent* indent = FindIndent(key.indent)) indent->status = status;
    SetStatus(key.map_start, status);
    SetStatus(key.key, status);
  }
  void InvalidateSimpleKey() {
    if (keys_.empty() || keys_.back().flow_level != flows_.size()) return;
    SetKeyStatus(keys_.back(), kInvalid);
    keys_.pop_back();
  }
  bool VerifySimpleKey() {
    if (keys_.empty() || keys_.back().flow_level != flows_.size()) return false;
    const SimpleKey key = keys_.back();
    keys_.pop_back();
    const bool valid = line_ == key.line && pos_ - key.pos <= 1024;
    SetKeyStatus(key, valid ? kValid : kInvalid);
    return valid;
  }
  // yaml-cpp 0.7 drops the pending keys without invalidating them: the parser takes each for a
  // key. (Later versions invalidate those outside flow collections, which nests less.)
  void PopAllSimpleKeys() { keys_.clear(); }

  // ---- scalars ----
  enum ScalarEnd { kPlainBlock, kPlainFlow, kSingle, kDouble, kBlockText };
  enum OnDoc { kDocNone, kDocBreak, kDocThrow };
  struct ScalarParams {
    ScalarEnd end;
    bool eat_end;
    char escape;
    int indent;
    bool detect_indent;
    bool eat_leading_whitespace;
    OnDoc on_doc;
    bool throw_on_tab;
    bool leading_spaces;
  };
  // Length of the scalar's end at pos_, -1 for none.
  int EndMatch(const ScalarParams& p) const {
    const char c = Peek();
    const bool comment = BlankOrBreakAt(pos_) && At(pos_ + BreakOrBlankLength()) == '#';
    switch (p.end) {
      case kPlainBlock:
        return ((c == ':' && BlankBreakOrEnd(pos_ + 1)) || comment) ? 0 : -1;
      case kPlainFlow:
        return ((c == ':' && (BlankBreakOrEnd(pos_ + 1) || IsOneOf(At(pos_ + 1), ",]}"))) ||
                IsOneOf(c, ",?[]{}") || comment)
                   ? 0
                   : -1;
      case kSingle:
        return (c == '\'' && At(pos_ + 1) != '\'') ? 1 : -1;
      case kDouble:
        return c == '"' ? 1 : -1;
      case kBlockText:
        return c == kEnd ? 0 : -1;
    }
    return -1;
  }
  // An escape sequence at pos_; false where the reader throws.
  bool Escape() {
    const char escape = Peek();
    Get();
    const char c = Peek();
    Get();
    if (escape == '\'' && c == '\'') return true;
    const int code = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    for (int i = 0; i < code; ++i) {
      if (!IsHex(Peek())) return false;
      Get();
    }
    return true;  // an escape unknown to this yaml-cpp may be known to another: read on
  }
  // Skips a scalar as the reader scans it; false where the reader throws.
  bool ScanScalar(ScalarParams& p) {
    bool found_non_empty_line = false;
    p.leading_spaces = false;
    while (Input()) {
      while (EndMatch(p) < 0 && !BreakAt(pos_)) {
        if (!Input()) break;
        if (column_ == 0 && DocIndicator()) {
          if (p.on_doc == kDocBreak) break;
          if (p.on_doc == kDocThrow) return false;
        }
        found_non_empty_line = true;
        if (p.escape == '\\' && Peek() == '\\' && BreakAt(pos_ + 1)) {
          Get();
          break;
        }
        if (Peek() == p.escape) {
          if (!Escape()) return false;
          continue;
        }
        Get();
      }
      if (!Input()) {
        if (p.eat_end) return false;
        break;
      }
      if (p.on_doc == kDocBreak && column_ == 0 && DocIndicator()) break;
      const int n = EndMatch(p);
      if (n >= 0) {
        if (p.eat_end) Eat(n);
        break;
      }
      Eat(BreakLength(pos_));
      while (Peek() == ' ' && (column_ < p.indent || (p.detect_indent && !found_non_empty_line)) &&
             EndMatch(p) < 0)
        Get();
      if (p.detect_indent && !found_non_empty_line) p.indent = std::max(p.indent, column_);
      while (IsBlank(Peek())) {
        if (Peek() == '\t' && column_ < p.indent && p.throw_on_tab) return false;
        if (!p.eat_leading_whitespace || EndMatch(p) >= 0) break;
        Get();
      }
      if (!BreakAt(pos_) && column_ < p.indent) {
        p.leading_spaces = true;
        break;
      }
    }
    return true;
  }

  // ---- the scanner ----
  void Fail() { failed_ = true; }

  void ScanToNextToken() {
    for (;;) {
      while (Input() && IsBlank(Peek())) {
        if (!InFlow() && Peek() == '\t') simple_key_allowed_ = false;
        Get();
      }
      if (Peek() == '#')
        while (Input() && !BreakAt(pos_)) Get();
      if (!BreakAt(pos_)) return;
      Eat(BreakLength(pos_));
      InvalidateSimpleKey();
      if (!InFlow()) simple_key_allowed_ = true;
    }
  }

  void ScanNextToken() {
    const std::size_t before = pos_;
    const std::size_t queued = queue_.size();
    ScanToken();
    // A scanner that neither reads nor queues anything would never end: the reader cannot have
    // made progress there either.
    if (!failed_ && !ended_ && pos_ == before && queue_.size() == queued) Fail();
  }

  void ScanToken() {
    ScanToNextToken();
    PopIndentToHere();
    if (!Input()) {  // end of the text
      PopAllIndents();
      PopAllSimpleKeys();
      ended_ = true;
      return;
    }
    const char c = Peek();
    if (column_ == 0 && c == '%') return Directive();
    if (column_ == 0 && (Indicator3('-') || Indicator3('.'))) {
      PopAllIndents();
      PopAllSimpleKeys();
      simple_key_allowed_ = false;
      can_be_json_flow_ = false;
      PushToken(c == '-' ? kDocStart : kDocEnd);
      return Eat(3);
    }
    if (c == '[' || c == '{') return FlowStart();
    if (c == ']' || c == '}') return FlowEnd();
    if (c == ',') return FlowEntry();
    if (BlockEntry()) return BlockEntryToken();
    if (c == '?' && BlankOrBreakAt(pos_ + 1)) return Key();
    if (c == ':' && (!InFlow() ? BlankBreakOrEnd(pos_ + 1)
                               : can_be_json_flow_ || BlankOrBreakAt(pos_ + 1) ||
                                     IsOneOf(At(pos_ + 1), ",]}")))
      return Value();
    if (c == '*' || c == '&') return AnchorOrAlias();
    if (c == '!') return Tag();
    if (!InFlow() && (c == '|' || c == '>')) return BlockScalar();
    if (c == '\'' || c == '"') return QuotedScalar();
    if (PlainScalarStart()) return PlainScalar();
    Fail();  // the reader knows no such token
  }

  bool PlainScalarStart() const {
    const char c = Peek();
    if (!Input() || BlankOrBreakAt(pos_)) return false;
    if (!InFlow()) {
      if (IsOneOf(c, ",[]{}#&*!|>'\"%@`")) return false;
      if (IsOneOf(c, "-?:") && BlankBreakOrEnd(pos_ + 1)) return false;
    } else {
      if (IsOneOf(c, "?,[]{}#&*!|>'\"%@`")) return false;
      if (IsOneOf(c, "-:") && (IsBlank(At(pos_ + 1)) || At(pos_ + 1) == kEnd)) return false;
    }
    return true;
  }

  void Directive() {
    PopAllIndents();
    PopAllSimpleKeys();
    simple_key_allowed_ = false;
    can_be_json_flow_ = false;
    PushToken(kDirective);
    Get();
    while (Input() && !BreakAt(pos_)) {
      if (Peek() == '#' && IsBlank(At(pos_ - 1))) break;
      Get();
    }
  }
  void FlowStart() {
    InsertPotentialSimpleKey();
    simple_key_allowed_ = true;
    can_be_json_flow_ = false;
    const bool seq = Peek() == '[';
    flows_.push_back(seq);
    PushToken(seq ? kFlowSeqStart : kFlowMapStart);
    Get();
  }
  void FlowEnd() {
    if (!InFlow()) return Fail();
    if (!flows_.back()) {
      if (VerifySimpleKey()) PushToken(kValue);
    } else {
      InvalidateSimpleKey();
    }
    simple_key_allowed_ = false;
    can_be_json_flow_ = true;
    const bool seq = Peek() == ']';
    if (flows_.back() != seq) return Fail();
    flows_.pop_back();
    PushToken(seq ? kFlowSeqEnd : kFlowMapEnd);
    Get();
  }
  void FlowEntry() {
    if (InFlow()) {
      if (!flows_.back()) {
        if (VerifySimpleKey()) PushToken(kValue);
      } else {
        InvalidateSimpleKey();
      }
    }
    simple_key_allowed_ = true;
    can_be_json_flow_ = false;
    PushToken(kFlowEntry);
    Get();
  }
  void BlockEntryToken() {
    if (InFlow() || !simple_key_allowed_) return Fail();
    PushIndentTo(column_, kSeq);
    simple_key_allowed_ = true;
    can_be_json_flow_ = false;
    PushToken(kBlockEntry);
    Get();
  }
  void Key() {
    if (!InFlow()) {
      if (!simple_key_allowed_) return Fail();
      PushIndentTo(column_, kMap);
    }
    simple_key_allowed_ = !InFlow();
    PushToken(kKey);
    Get();
  }
  void Value() {
    const bool simple_key = VerifySimpleKey();
    can_be_json_flow_ = false;
    if (simple_key) {
      simple_key_allowed_ = false;
    } else {
      if (!InFlow()) {
        if (!simple_key_allowed_) return Fail();
        PushIndentTo(column_, kMap);
      }
      simple_key_allowed_ = !InFlow();
    }
    PushToken(kValue);
    Get();
  }
  void AnchorOrAlias() {
    InsertPotentialSimpleKey();
    simple_key_allowed_ = false;
    can_be_json_flow_ = false;
    const bool alias = Peek() == '*';
    Get();
    std::size_t length = 0;
    while (Input() && !BlankOrBreakAt(pos_) && !IsOneOf(Peek(), "[]{},")) {
      Get();
      ++length;
    }
    if (length == 0) return Fail();
    if (Input() && !(BlankOrBreakAt(pos_) || IsOneOf(Peek(), "?:,]}%@`"))) return Fail();
    PushToken(alias ? kAlias : kAnchor);
  }
  void Tag() {
    InsertPotentialSimpleKey();
    simple_key_allowed_ = false;
    can_be_json_flow_ = false;
    Get();
    if (Input() && Peek() == '<') {
      Get();
      while (Input()) {
        if (Peek() == '>') {
          Get();
          PushToken(kTag);
          return;
        }
        const int n = TagChar(true);
        if (n <= 0) break;
        Eat(n);
      }
      return Fail();
    }
    bool can_be_handle = true;
    while (Input()) {
      if (Peek() == '!') {
        if (!can_be_handle) return Fail();
        break;
      }
      int n = 0;
      if (can_be_handle) {
        n = IsWord(Peek()) ? 1 : 0;
        if (n <= 0) can_be_handle = false;
      }
      if (!can_be_handle) n = TagChar(false);
      if (n <= 0) break;
      Eat(n);
    }
    if (can_be_handle && Peek() == '!') {
      Get();
      int length = 0;
      while (Input()) {
        const int n = TagChar(false);
        if (n <= 0) break;
        Eat(n);
        length += n;
      }
      if (length == 0) return Fail();
    }
    PushToken(kTag);
  }
  void PlainScalar() {
    ScalarParams p{InFlow() ? kPlainFlow : kPlainBlock,
                   false,
                   '\0',
                   InFlow() ? 0 : indents_.back().column + 1,
                   false,
                   true,
                   kDocBreak,
                   true,
                   false};
    InsertPotentialSimpleKey();
    if (!ScanScalar(p)) return Fail();
    simple_key_allowed_ = p.leading_spaces;
    can_be_json_flow_ = false;
    PushToken(kScalar);
  }
  void QuotedScalar() {
    const bool single = Peek() == '\'';
    ScalarParams p{single ? kSingle : kDouble, true, single ? '\'' : '\\', 0, false, true,
                   kDocThrow, false, false};
    InsertPotentialSimpleKey();
    Get();
    if (!ScanScalar(p)) return Fail();
    simple_key_allowed_ = false;
    can_be_json_flow_ = true;
    PushToken(kScalar);
  }
  void BlockScalar() {
    ScalarParams p{kBlockText, false, '\0', 1, true, false, kDocNone, true, false};
    Get();
    // chomping and indentation indicators, in either order
    const auto chomp = [](char ch) { return ch == '+' || ch == '-'; };
    const auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    int n = 0;
    if ((chomp(Peek()) && digit(At(pos_ + 1))) || (digit(Peek()) && chomp(At(pos_ + 1))))
      n = 2;
    else if (chomp(Peek()) || digit(Peek()))
      n = 1;
    for (int i = 0; i < n; ++i) {
      const char ch = Peek();
      Get();
      if (digit(ch)) {
        if (ch == '0') return Fail();
        p.indent = ch - '0';
        p.detect_indent = false;
      }
    }
    while (IsBlank(Peek())) Get();
    if (Peek() == '#')
      while (Input() && !BreakAt(pos_)) Get();
    if (Input() && !BreakAt(pos_)) return Fail();
    if (indents_.back().column >= 0) p.indent += indents_.back().column;
    if (!ScanScalar(p)) return Fail();
    simple_key_allowed_ = true;
    can_be_json_flow_ = false;
    PushToken(kScalar);
  }

  // ---- the parser, its recursion as a stack of frames ----
  // Tokens for the parser: the front one once it is settled, or whatever is left at the end.
  // False where the scanner has failed, as the reader then throws.
  bool Ready() {
    for (;;) {
      if (failed_) return false;
      while (!queue_.empty() && queue_.front().status == kInvalid) PopToken();
      if (!queue_.empty() && queue_.front().status == kValid) return true;
      if (ended_) return true;
      ScanNextToken();
      // While a key is pending the scanner runs ahead of the parser; flow collections open past
      // the limit are nested into once parsed, so the count need not wait for the parser.
      if (static_cast<long long>(flows_.size()) > limit_) {
        deepest_ = std::max(deepest_, static_cast<int>(flows_.size()));
        return false;
      }
    }
  }
  bool Empty() const { return queue_.empty(); }
  TokenType Front() const { return queue_.front().type; }
  void PopToken() {
    queue_.pop_front();
    ++first_token_;
  }

  enum FrameKind { kNode, kBlockSeq, kFlowSeq, kBlockMap, kFlowMap, kCompactMap, kKeylessMap };
  struct Frame {
    FrameKind kind;
    int state;
  };
  // The collection a node is read in (the parser's collection stack).
  FrameKind CurrentCollection() const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
      if (it->kind != kNode) return it->kind;
    return kNode;
  }
  void Open(FrameKind kind) {
    frames_.back() = {kind, 0};
    ++depth_;
    if (depth_ > deepest_) {
      deepest_ = depth_;
      deepest_line_ = line_;
      deepest_column_ = column_;
    }
  }
  void Close() {
    frames_.pop_back();
    --depth_;
  }
  void ReadNode(int next_state) {
    frames_.back().state = next_state;
    frames_.push_back({kNode, 0});
  }

  void ParseFirstDocument() {
    while (Ready() && !Empty() && Front() == kDirective) PopToken();
    if (failed_ || Empty()) return;
    if (Front() == kDocStart) PopToken();
    frames_.push_back({kNode, 0});
    while (!frames_.empty() && !failed_ && deepest_ <= limit_) Step();
  }

  void Step() {
    Frame& f = frames_.back();
    if (!Ready()) return;  // the reader throws
    const bool empty = Empty();
    const TokenType t = empty ? kScalar : Front();
    switch (f.kind) {
      case kNode:
        if (empty) return frames_.pop_back();  // a null node
        if (f.state == 0 && t == kValue) return Open(kKeylessMap);
        if (f.state == 0 && t == kAlias) {
          PopToken();
          return frames_.pop_back();
        }
        if (t == kTag || t == kAnchor) {  // properties; after them no ':' or alias is special
          f.state = 1;
          return PopToken();
        }
        switch (t) {
          case kScalar:
            PopToken();
            return frames_.pop_back();
          case kFlowSeqStart:
            return Open(kFlowSeq);
          case kBlockSeqStart:
            return Open(kBlockSeq);
          case kFlowMapStart:
            return Open(kFlowMap);
          case kBlockMapStart:
            return Open(kBlockMap);
          case kKey:
            if (CurrentCollection() == kFlowSeq) return Open(kCompactMap);
            break;
          default:
            break;
        }
        return frames_.pop_back();  // a null node; the token is left to the collection
      case kBlockSeq:
        if (f.state == 0) {
          PopToken();
          f.state = 1;
          return;
        }
        if (f.state == 1) {
          if (empty || (t != kBlockEntry && t != kBlockSeqEnd)) return Fail();
          PopToken();
          if (t == kBlockSeqEnd) return Close();
          f.state = 2;
          return;
        }
        f.state = 1;  // after an entry's indicator: a null entry, or its node
        if (!empty && (t == kBlockEntry || t == kBlockSeqEnd)) return;
        return ReadNode(1);
      case kFlowSeq:
        if (f.state == 0) {
          PopToken();
          f.state = 1;
          return;
        }
        if (empty) return Fail();
        if (f.state == 1) {
          if (t == kFlowSeqEnd) {
            PopToken();
            return Close();
          }
          return ReadNode(2);
        }
        if (t == kFlowEntry)
          PopToken();
        else if (t != kFlowSeqEnd)
          return Fail();
        f.state = 1;
        return;
      case kBlockMap:
        if (f.state == 0) {
          PopToken();
          f.state = 1;
          return;
        }
        if (f.state == 1) {
          if (empty || (t != kKey && t != kValue && t != kBlockMapEnd)) return Fail();
          if (t == kBlockMapEnd) {
            PopToken();
            return Close();
          }
          if (t == kKey) {
            PopToken();
            return ReadNode(2);
          }
          f.state = 2;
          return;
        }
        if (!empty && t == kValue) {
          PopToken();
          return ReadNode(1);
        }
        f.state = 1;
        return;
      case kFlowMap:
        if (f.state == 0) {
          PopToken();
          f.state = 1;
          return;
        }
        if (f.state == 1) {
          if (empty) return Fail();
          if (t == kFlowMapEnd) {
            PopToken();
            return Close();
          }
          if (t == kKey) {
            PopToken();
            return ReadNode(2);
          }
          f.state = 2;
          return;
        }
        if (f.state == 2) {
          if (!empty && t == kValue) {
            PopToken();
            return ReadNode(3);
          }
          f.state = 3;
          return;
        }
        if (empty) return Fail();
        if (t == kFlowEntry)
          PopToken();
        else if (t != kFlowMapEnd)
          return Fail();
        f.state = 1;
        return;
      case kCompactMap:  // "key: value" in a flow sequence
        if (f.state == 0) {
          PopToken();
          return ReadNode(1);
        }
        if (f.state == 1 && !empty && t == kValue) {
          PopToken();
          return ReadNode(2);
        }
        return Close();
      case kKeylessMap:  // ": value", a map with a null key
        if (f.state == 0) {
          PopToken();
          return ReadNode(1);
        }
        return Close();
    }
  }

  const std::string text_;
  std::size_t pos_ = 0;
  int line_ = 0, column_ = 0;
  int limit_ = 0;
  int depth_ = 0, deepest_ = 0, deepest_line_ = 0, deepest_column_ = 0;
  std::deque<QueuedToken> queue_;
  TokenId first_token_ = 0;
  std::vector<Indent> indents_;
  std::vector<bool> flows_;  // true: a sequence
  std::vector<SimpleKey> keys_;
  std::vector<Frame> frames_;
  unsigned next_indent_id_ = 0;
  bool simple_key_allowed_ = false, can_be_json_flow_ = false;
  bool failed_ = false, ended_ = false;
};

}  // namespace yaml_depth_detail

// The nesting depth yaml-cpp's parser recurses to for a YAML text (see YamlDepth).
inline int YamlNestingDepth(const std::string& text, int limit = kMaxNesting) {
  return yaml_depth_detail::YamlDepth(text).Measure(limit);
}

// Refuses a YAML text nested deeper than kMaxNesting with the YAML reader's own parse error, so
// that callers see the same exception as for any other unreadable file.
inline void CheckYamlNesting(const std::string& text) {
  yaml_depth_detail::YamlDepth depth(text);
  if (depth.Measure(kMaxNesting) <= kMaxNesting) return;
  YAML::Mark mark;
  mark.line = depth.deepest_line();
  mark.column = std::max(0, depth.deepest_column() - 1);  // where the deepest level opened
  throw YAML::ParserException(mark,
                              "nested deeper than " + std::to_string(kMaxNesting) + " levels");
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
