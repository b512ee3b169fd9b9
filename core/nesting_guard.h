// Deeply nested text makes the JSON and YAML readers recurse once per level. The host calls the
// driver on threads with small stacks (256 KiB on the box), where a few hundred levels overflow
// the stack and take the host's process down. Nothing this driver reads needs more than a
// handful of levels, so deeper texts are refused before a reader sees them.
#pragma once

#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>

#include <algorithm>
#include <cstddef>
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
          if (low < 0xD800 || low >= 0xE000) {
            cp = low;
            break;
          }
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

// The nesting depth of the node tree yaml-cpp's parser builds from a text, measured without
// recursion by following yaml-cpp's own scanner: its indentation stack (block collections), its
// flow levels, its simple keys (which turn what came before a ':' into a key, and in a flow
// sequence into a one-pair map), and the extent of every scalar, comment, tag, anchor and alias,
// none of which nests. Only the first document counts, as only that one is loaded. Where the
// reader would stop with an error the count stops too; where yaml-cpp versions differ, the
// reading that nests deeper is taken, so that the count errs high, never low.
class YamlDepth {
 public:
  explicit YamlDepth(const std::string& raw) : text_(DecodeAsYamlCpp(raw)) {}

  // The deepest nesting, counted until it passes `limit` (then the point where it did).
  int Measure(int limit) {
    limit_ = limit;
    indents_.push_back({-1, kNone, kValid, 0});
    simple_key_allowed_ = true;
    while (!stopped_ && deepest_ <= limit_) {
      const std::size_t before = pos_;
      NextToken();
      if (pos_ == before) Stop();  // no token the reader could make progress on
    }
    return deepest_;
  }
  int deepest_line() const { return deepest_line_; }
  int deepest_column() const { return deepest_column_; }

 private:
  enum IndentType { kNone, kSeq, kMap };
  enum Status { kValid, kUnknown, kInvalid };
  struct Indent {
    int column;
    IndentType type;
    Status status;
    unsigned id;
  };
  struct Flow {
    bool seq;
    bool compact;  // a one-pair map of a flow sequence is open at this level
  };
  struct SimpleKey {
    std::size_t pos;
    int line;
    std::size_t flow_level;
    unsigned indent_id;  // 0: the key opens no block mapping
    int peak;            // the deepest nesting met since the key began
  };

  // ---- characters, as the reader's stream and its patterns see them ----
  static constexpr char kEnd = '\x04';  // what the reader's patterns take for the end of the text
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
  static bool IsBreak(char c) { return c == '\n' || c == '\r'; }
  static bool IsBlankOrBreak(char c) { return IsBlank(c) || IsBreak(c); }
  static bool IsOneOf(char c, const char* set) {
    for (; *set; ++set)
      if (c == *set) return true;
    return false;
  }
  bool BlankBreakOrEnd(std::size_t i) const {
    return IsBlankOrBreak(At(i)) || At(i) == kEnd;
  }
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

  bool InFlow() const { return !flows_.empty(); }
  int Depth() const {
    return valid_indents_ + static_cast<int>(flows_.size()) + compact_maps_;
  }
  bool AtRoot() const { return valid_indents_ == 0 && flows_.empty(); }
  void Note(int depth) {
    if (!keys_.empty()) keys_.back().peak = std::max(keys_.back().peak, depth);
    if (depth > deepest_) {
      deepest_ = depth;
      deepest_line_ = line_;
      deepest_column_ = column_;
    }
  }
  void Stop() { stopped_ = true; }

  // Every token passes here first. Once the first document's root node is complete, the loader
  // reads no further: the next token (other than a ':' that turns the root into a key) ends the
  // count, and so does any second document.
  bool Token() {
    if (root_done_ && AtRoot()) {
      Stop();
      return false;
    }
    content_ = true;
    return true;
  }
  void NodeEnded() {
    if (AtRoot()) root_done_ = true;
  }

  // ---- indentation ----
  Indent* FindIndent(unsigned id) {
    for (auto it = indents_.rbegin(); it != indents_.rend(); ++it)
      if (it->id == id) return &*it;
    return nullptr;
  }
  // Pushes a block collection at `column` when it is one; returns its id, 0 when not.
  unsigned PushIndentTo(int column, IndentType type, Status status) {
    if (InFlow()) return 0;
    const Indent& last = indents_.back();
    if (column < last.column) return 0;
    if (column == last.column && !(type == kSeq && last.type == kMap)) return 0;
    indents_.push_back({column, type, status, ++next_id_});
    if (status == kValid) {
      ++valid_indents_;
      Note(Depth());
    }
    return next_id_;
  }
  void PopIndent() {
    const Indent indent = indents_.back();
    indents_.pop_back();
    if (indent.status != kValid) {
      InvalidateSimpleKey();
      return;
    }
    --valid_indents_;
    if (valid_indents_ == 0 && flows_.empty()) root_done_ = true;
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

  // ---- simple keys ----
  void InsertPotentialSimpleKey() {
    if (!simple_key_allowed_) return;
    if (!keys_.empty() && keys_.back().flow_level == flows_.size()) return;
    SimpleKey key{pos_, line_, flows_.size(), 0, Depth()};
    if (!InFlow()) key.indent_id = PushIndentTo(column_, kMap, kUnknown);
    keys_.push_back(key);
  }
  // Removes the top key; what nested inside it nested inside the keys below it as well.
  SimpleKey PopKey() {
    const SimpleKey key = keys_.back();
    keys_.pop_back();
    if (!keys_.empty()) keys_.back().peak = std::max(keys_.back().peak, key.peak);
    return key;
  }
  void Invalidate(const SimpleKey& key) {
    if (key.indent_id == 0) return;
    if (Indent* indent = FindIndent(key.indent_id)) indent->status = kInvalid;
  }
  void InvalidateSimpleKey() {
    if (keys_.empty() || keys_.back().flow_level != flows_.size()) return;
    Invalidate(PopKey());
  }
  bool VerifySimpleKey() {
    if (keys_.empty() || keys_.back().flow_level != flows_.size()) return false;
    const SimpleKey key = PopKey();
    if (line_ != key.line || pos_ - key.pos > 1024) {
      Invalidate(key);
      return false;
    }
    // The key turns out to be the first node of a new map: everything in it nests one deeper.
    bool opens_map = false;
    if (key.indent_id != 0) {
      opens_map = true;
      if (Indent* indent = FindIndent(key.indent_id)) {
        if (indent->status != kValid) ++valid_indents_;
        indent->status = kValid;
      }
    } else if (InFlow() && flows_.back().seq && !flows_.back().compact) {
      opens_map = true;
      flows_.back().compact = true;
      ++compact_maps_;
    }
    if (opens_map) Note(key.peak + 1);
    Note(Depth());
    return true;
  }
  void PopAllSimpleKeys() {
    while (!keys_.empty()) {
      if (keys_.back().flow_level == 0) Invalidate(keys_.back());
      PopKey();
    }
  }
  // A key or value indicator at the start of a flow sequence entry opens a one-pair map.
  void CompactMapInFlowSequence() {
    if (InFlow() && flows_.back().seq && !flows_.back().compact) {
      flows_.back().compact = true;
      ++compact_maps_;
      Note(Depth());
    }
  }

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
    const bool comment = IsBlankOrBreak(c) && At(pos_ + 1) == '#';
    switch (p.end) {
      case kPlainBlock:
        return ((c == ':' && BlankBreakOrEnd(pos_ + 1)) || comment) ? 0 : -1;
      case kPlainFlow:
        return ((c == ':' && (BlankBreakOrEnd(pos_ + 1) || IsOneOf(At(pos_ + 1), ",]}"))) ||
                (c != kEnd && IsOneOf(c, ",?[]{}")) || comment)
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
      while (EndMatch(p) < 0 && !IsBreak(Peek())) {
        if (!Input()) break;
        if (column_ == 0 && DocIndicator()) {
          if (p.on_doc == kDocBreak) break;
          if (p.on_doc == kDocThrow) return false;
        }
        found_non_empty_line = true;
        if (p.escape == '\\' && Peek() == '\\' && IsBreak(At(pos_ + 1))) {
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
      Get();  // the line break
      while (Peek() == ' ' && (column_ < p.indent || (p.detect_indent && !found_non_empty_line)) &&
             EndMatch(p) < 0)
        Get();
      if (p.detect_indent && !found_non_empty_line) p.indent = std::max(p.indent, column_);
      while (IsBlank(Peek())) {
        if (Peek() == '\t' && column_ < p.indent && p.throw_on_tab) return false;
        if (!p.eat_leading_whitespace || EndMatch(p) >= 0) break;
        Get();
      }
      if (!IsBreak(Peek()) && column_ < p.indent) {
        p.leading_spaces = true;
        break;
      }
    }
    return true;
  }

  // ---- tokens ----
  void ScanToNextToken() {
    for (;;) {
      while (Input() && IsBlank(Peek())) {
        if (!InFlow() && Peek() == '\t') simple_key_allowed_ = false;
        Get();
      }
      if (Peek() == '#')
        while (Input() && !IsBreak(Peek())) Get();
      if (!IsBreak(Peek())) return;
      Get();
      InvalidateSimpleKey();
      if (!InFlow()) simple_key_allowed_ = true;
    }
  }

  void NextToken() {
    ScanToNextToken();
    PopIndentToHere();
    if (!Input()) {  // end of the text
      PopAllIndents();
      PopAllSimpleKeys();
      return Stop();
    }
    const char c = Peek();
    if (column_ == 0 && c == '%') return Directive();
    if (column_ == 0 && (Indicator3('-') || Indicator3('.'))) {
      // A second document, or the end of the first: the loader reads no further.
      if (c == '.' || content_ || doc_started_) return Stop();
      doc_started_ = true;
      PopAllIndents();
      PopAllSimpleKeys();
      simple_key_allowed_ = false;
      can_be_json_flow_ = false;
      return Eat(3);
    }
    if (c == '[' || c == '{') return FlowStart();
    if (c == ']' || c == '}') return FlowEnd();
    if (c == ',') return FlowEntry();
    if (BlockEntry()) return BlockEntryToken();
    if (c == '?' && IsBlankOrBreak(At(pos_ + 1))) return Key();
    if (c == ':' && (!InFlow() ? BlankBreakOrEnd(pos_ + 1)
                     : can_be_json_flow_ || IsBlankOrBreak(At(pos_ + 1)) ||
                           IsOneOf(At(pos_ + 1), ",]}")))
      return Value();
    if (c == '*' || c == '&') return AnchorOrAlias();
    if (c == '!') return Tag();
    if (!InFlow() && (c == '|' || c == '>')) return BlockScalar();
    if (c == '\'' || c == '"') return QuotedScalar();
    if (PlainScalarStart()) return PlainScalar();
    Stop();  // the reader knows no such token
  }

  bool PlainScalarStart() const {
    const char c = Peek();
    if (c == kEnd || IsBlankOrBreak(c)) return false;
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
    if (content_ || doc_started_) return Stop();  // a directive ends the document
    if (!Token()) return;
    content_ = false;
    PopAllIndents();
    PopAllSimpleKeys();
    simple_key_allowed_ = false;
    can_be_json_flow_ = false;
    Get();
    while (Input() && !IsBreak(Peek())) {
      if (Peek() == '#' && IsBlank(At(pos_ - 1))) break;
      Get();
    }
  }
  void FlowStart() {
    if (!Token()) return;
    InsertPotentialSimpleKey();
    simple_key_allowed_ = true;
    can_be_json_flow_ = false;
    flows_.push_back({Peek() == '[', false});
    Get();
    Note(Depth());
  }
  void FlowEnd() {
    if (!InFlow()) return Stop();
    if (!Token()) return;
    if (!flows_.back().seq)
      VerifySimpleKey();
    else
      InvalidateSimpleKey();
    simple_key_allowed_ = false;
    can_be_json_flow_ = true;
    if (flows_.back().seq != (Peek() == ']')) return Stop();
    if (flows_.back().compact) --compact_maps_;
    flows_.pop_back();
    Get();
    NodeEnded();
  }
  void FlowEntry() {
    if (!Token()) return;
    if (InFlow()) {
      if (!flows_.back().seq)
        VerifySimpleKey();
      else
        InvalidateSimpleKey();
      if (flows_.back().compact) {
        flows_.back().compact = false;
        --compact_maps_;
      }
    }
    simple_key_allowed_ = true;
    can_be_json_flow_ = false;
    Get();
  }
  void BlockEntryToken() {
    if (InFlow() || !simple_key_allowed_) return Stop();
    if (!Token()) return;
    PushIndentTo(column_, kSeq, kValid);
    simple_key_allowed_ = true;
    can_be_json_flow_ = false;
    Get();
  }
  void Key() {
    if (!Token()) return;
    if (!InFlow()) {
      if (!simple_key_allowed_) return Stop();
      PushIndentTo(column_, kMap, kValid);
    } else {
      CompactMapInFlowSequence();
    }
    simple_key_allowed_ = !InFlow();
    Get();
  }
  void Value() {
    const bool root_done = root_done_ && AtRoot();
    const bool simple_key = VerifySimpleKey();
    if (root_done) {
      if (!simple_key || AtRoot()) return Stop();
      root_done_ = false;
    }
    content_ = true;
    can_be_json_flow_ = false;
    if (simple_key) {
      simple_key_allowed_ = false;
    } else {
      if (!InFlow()) {
        if (!simple_key_allowed_) return Stop();
        PushIndentTo(column_, kMap, kValid);
      } else {
        CompactMapInFlowSequence();
      }
      simple_key_allowed_ = !InFlow();
    }
    Get();
  }
  void AnchorOrAlias() {
    if (!Token()) return;
    InsertPotentialSimpleKey();
    simple_key_allowed_ = false;
    can_be_json_flow_ = false;
    const bool alias = Peek() == '*';
    Get();
    std::size_t length = 0;
    while (Input() && Peek() != kEnd && !IsBlankOrBreak(Peek()) && !IsOneOf(Peek(), "[]{},")) {
      Get();
      ++length;
    }
    if (length == 0) return Stop();
    if (Input() && !(IsBlankOrBreak(Peek()) || IsOneOf(Peek(), "?:,]}%@`"))) return Stop();
    if (alias) NodeEnded();
  }
  void Tag() {
    if (!Token()) return;
    InsertPotentialSimpleKey();
    simple_key_allowed_ = false;
    can_be_json_flow_ = false;
    Get();
    if (Input() && Peek() == '<') {
      Get();
      while (Input()) {
        if (Peek() == '>') return Get();
        const int n = TagChar(true);
        if (n <= 0) break;
        Eat(n);
      }
      return Stop();
    }
    bool can_be_handle = true;
    while (Input()) {
      if (Peek() == '!') {
        if (!can_be_handle) return Stop();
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
      if (length == 0) return Stop();
    }
  }
  void PlainScalar() {
    if (!Token()) return;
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
    if (!ScanScalar(p)) return Stop();
    simple_key_allowed_ = p.leading_spaces;
    can_be_json_flow_ = false;
    NodeEnded();
  }
  void QuotedScalar() {
    if (!Token()) return;
    const bool single = Peek() == '\'';
    ScalarParams p{single ? kSingle : kDouble, true, single ? '\'' : '\\', 0, false, true,
                   kDocThrow, false, false};
    InsertPotentialSimpleKey();
    Get();
    if (!ScanScalar(p)) return Stop();
    simple_key_allowed_ = false;
    can_be_json_flow_ = true;
    NodeEnded();
  }
  void BlockScalar() {
    if (!Token()) return;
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
        if (ch == '0') return Stop();
        p.indent = ch - '0';
        p.detect_indent = false;
      }
    }
    while (IsBlank(Peek())) Get();
    if (Peek() == '#')
      while (Input() && !IsBreak(Peek())) Get();
    if (Input() && !IsBreak(Peek())) return Stop();
    if (indents_.back().column >= 0) p.indent += indents_.back().column;
    if (!ScanScalar(p)) return Stop();
    simple_key_allowed_ = true;
    can_be_json_flow_ = false;
    NodeEnded();
  }

  const std::string text_;
  std::size_t pos_ = 0;
  int line_ = 0, column_ = 0;
  int limit_ = 0;
  int deepest_ = 0, deepest_line_ = 0, deepest_column_ = 0;
  std::vector<Indent> indents_;
  std::vector<Flow> flows_;
  std::vector<SimpleKey> keys_;
  unsigned next_id_ = 0;
  int valid_indents_ = 0, compact_maps_ = 0;
  bool simple_key_allowed_ = false, can_be_json_flow_ = false;
  bool stopped_ = false, root_done_ = false, content_ = false, doc_started_ = false;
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
  mark.column = depth.deepest_column();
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
