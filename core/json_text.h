// The compact text of a JSON value, byte for byte what the JSON library's FastWriter writes with
// its default settings (members in the library's order, strings escaped as it escapes them, reals
// with 17 significant digits, a line feed at the end), at a fraction of its cost: the text is
// written in place into chunks kept from one text to the next, and nesting is walked with a stack
// of its own, so that no depth of value can overflow the caller's stack.
#pragma once

#include "number_text.h"

#include <json/value.h>
#include <langinfo.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kaldrix {

// A text kept in chunks: written in place without growing (and so copying or zero-filling) one
// buffer, and kept from one text to the next, so that writing a text of the same size again
// allocates nothing.
class JsonText {
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };

 public:
  std::size_t size() const { return size_; }
  // Copies the whole text to `out`, which has room for size() bytes.
  void CopyTo(char* out) const {
    for (std::size_t i = 0; i < used_chunks_; ++i) {
      std::memcpy(out, chunks_[i].bytes.get(), chunks_[i].used);
      out += chunks_[i].used;
    }
  }
  std::string str() const {
    std::string s(size_, '\0');
    if (size_ != 0) CopyTo(&s[0]);
    return s;
  }

  // Replaces the text, chunk by chunk; every room() asked for is contiguous.
  class Writer {
   public:
    explicit Writer(JsonText& text) : text_(text) { text_.clear(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    char* room(std::size_t n) {
      if (static_cast<std::size_t>(end_ - p_) < n) next(n);
      return p_;
    }
    void advance(char* to) { p_ = to; }
    void put(char c) { *room(1) = c, ++p_; }
    void put(const char* s, std::size_t n) {
      std::memcpy(room(n), s, n);
      p_ += n;
    }
    void finish() { close(); }

   private:
    void close() {
      if (chunk_ == nullptr) return;
      chunk_->used = static_cast<std::size_t>(p_ - chunk_->bytes.get());
      text_.size_ += chunk_->used;
      chunk_ = nullptr;
    }
    void next(std::size_t n) {
      close();
      chunk_ = &text_.next_chunk(n);
      p_ = chunk_->bytes.get();
      end_ = p_ + chunk_->capacity;
    }
    JsonText& text_;
    Chunk* chunk_ = nullptr;
    char* p_ = nullptr;
    char* end_ = nullptr;
  };

 private:
  static constexpr std::size_t kChunk = 8192;
  void clear() {
    for (std::size_t i = 0; i < used_chunks_; ++i) chunks_[i].used = 0;
    used_chunks_ = 0;
    size_ = 0;
  }
  // The next chunk, with room for at least `n` bytes.
  Chunk& next_chunk(std::size_t n) {
    if (used_chunks_ == chunks_.size()) chunks_.emplace_back();
    Chunk& c = chunks_[used_chunks_++];
    if (c.capacity < n) {
      const std::size_t capacity = n > kChunk ? n : kChunk;
      c.bytes.reset(new char[capacity]);
      c.capacity = capacity;
    }
    c.used = 0;
    return c;
  }
  std::vector<Chunk> chunks_;
  std::size_t used_chunks_ = 0;
  std::size_t size_ = 0;
};

namespace detail {

using TextBuffer = JsonText::Writer;

constexpr char kHexPairs[] =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
    "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
    "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
    "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
    "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// \u and four lowercase hex digits of the low 16 bits of `x`.
inline char* PutUnicodeEscape(char* p, unsigned x) {
  p[0] = '\\';
  p[1] = 'u';
  std::memcpy(p + 2, kHexPairs + 2 * ((x >> 8) & 0xff), 2);
  std::memcpy(p + 4, kHexPairs + 2 * (x & 0xff), 2);
  return p + 6;
}

// The library's reading of one character at `s`: its code point, or U+FFFD for what it takes as
// invalid; `s` is left on the character's last byte. Continuation bytes are taken as they come,
// unchecked, as the library takes them.
inline unsigned ReadCodePoint(const unsigned char*& s, const unsigned char* e) {
  constexpr unsigned kReplacement = 0xFFFD;
  const unsigned first = s[0];
  if (first < 0x80) return first;
  if (first < 0xE0) {
    if (e - s < 2) return kReplacement;
    const unsigned c = ((first & 0x1F) << 6) | (s[1] & 0x3Fu);
    s += 1;
    return c < 0x80 ? kReplacement : c;
  }
  if (first < 0xF0) {
    if (e - s < 3) return kReplacement;
    const unsigned c = ((first & 0x0F) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
    s += 2;
    if (c >= 0xD800 && c <= 0xDFFF) return kReplacement;
    return c < 0x800 ? kReplacement : c;
  }
  if (first < 0xF8) {
    if (e - s < 4) return kReplacement;
    const unsigned c = ((first & 0x07) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) |
                       (s[3] & 0x3Fu);
    s += 3;
    return c < 0x10000 ? kReplacement : c;
  }
  return kReplacement;
}

// A string in quotes: '"' and '\' and the short control escapes, other control characters and
// every character beyond ASCII as \u escapes (surrogate pairs beyond the BMP), DEL as it is.
inline void PutQuoted(TextBuffer& out, const char* text, std::size_t length) {
  constexpr std::size_t kSlice = 4096;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const e = s + length;
  // At most six bytes out for every byte in (a lone byte can become a \u escape), asked for a
  // slice at a time, so that no length of string makes the room asked for wrap around; the last
  // character of a slice may take up to three bytes beyond it.
  std::size_t slice = length < kSlice ? length : kSlice;
  char* p = out.room(6 * (slice + 3) + 2);
  *p++ = '"';
  const unsigned char* stop = s + slice;
  for (; s < e; ++s) {
    if (s >= stop) {
      out.advance(p);
      const std::size_t left = static_cast<std::size_t>(e - s);
      slice = left < kSlice ? left : kSlice;
      p = out.room(6 * (slice + 3) + 1);
      stop = s + slice;
    }
    const unsigned c = *s;
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      *p++ = static_cast<char>(c);
      continue;
    }
    // The common case beyond ASCII, a whole three-byte character (the signal names are CJK):
    // what ReadCodePoint makes of it, without its tests for the other lengths.
    if (c >= 0xE0 && c < 0xF0 && e - s >= 3) {
      unsigned cp = ((c & 0x0F) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
      s += 2;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      p = PutUnicodeEscape(p, cp);
      continue;
    }
    switch (c) {
      case '"': p[0] = '\\', p[1] = '"', p += 2; continue;
      case '\\': p[0] = '\\', p[1] = '\\', p += 2; continue;
      case '\b': p[0] = '\\', p[1] = 'b', p += 2; continue;
      case '\f': p[0] = '\\', p[1] = 'f', p += 2; continue;
      case '\n': p[0] = '\\', p[1] = 'n', p += 2; continue;
      case '\r': p[0] = '\\', p[1] = 'r', p += 2; continue;
      case '\t': p[0] = '\\', p[1] = 't', p += 2; continue;
      default: break;
    }
    const unsigned cp = ReadCodePoint(s, e);
    if (cp >= 0x20 && cp <= 0x7F) {
      *p++ = static_cast<char>(cp);
    } else if (cp < 0x10000) {
      p = PutUnicodeEscape(p, cp);
    } else {
      // Beyond U+10FFFF too, the halves keep ten bits each, as the library's do.
      const unsigned v = cp - 0x10000;
      p = PutUnicodeEscape(p, 0xD800 + ((v >> 10) & 0x3FF));
      p = PutUnicodeEscape(p, 0xDC00 + (v & 0x3FF));
    }
  }
  *p++ = '"';
  out.advance(p);
}

// How reals come out under the C locale of this thread: with the library's own number path
// unchanged ("%.17g" there, its ',' made '.') where the decimal point is '.' or ','.
inline bool RealsAsInCLocale() {
  const char* point = nl_langinfo(RADIXCHAR);
  return point != nullptr && (point[0] == '.' || point[0] == ',') && point[1] == '\0';
}

inline void PutReal(TextBuffer& out, double d, bool c_locale) {
  if (!std::isfinite(d)) {
    const char* special = std::isnan(d) ? "null" : d < 0 ? "-1e+9999" : "1e+9999";
    out.put(special, std::strlen(special));
    return;
  }
  if (c_locale) {
    out.advance(RealJsonText(d, out.room(48)));
    return;
  }
  // Any other decimal point: exactly the library's steps, with printf under this locale.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.*g", 17, d);
  std::string text = n >= 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, buf + n)
                                                                       : std::string();
  if (n >= 0 && static_cast<std::size_t>(n) >= sizeof buf) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::snprintf(&text[0], text.size(), "%.*g", 17, d);
    text.resize(static_cast<std::size_t>(n));
  }
  for (char& c : text)
    if (c == ',') c = '.';
  if (text.find('.') == std::string::npos && text.find('e') == std::string::npos) text += ".0";
  out.put(text.data(), text.size());
}

template <typename Int>
void PutInteger(TextBuffer& out, Int v) {
  char* p = out.room(24);
  out.advance(std::to_chars(p, p + 24, v).ptr);
}

// A scalar; false for an array or object, which the caller opens.
inline bool PutScalar(TextBuffer& out, const Json::Value& v, bool c_locale) {
  switch (v.type()) {
    case Json::nullValue: out.put("null", 4); return true;
    case Json::intValue: PutInteger(out, v.asLargestInt()); return true;
    case Json::uintValue: PutInteger(out, v.asLargestUInt()); return true;
    case Json::realValue: PutReal(out, v.asDouble(), c_locale); return true;
    case Json::booleanValue:
      if (v.asBool())
        out.put("true", 4);
      else
        out.put("false", 5);
      return true;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // The library writes nothing at all for a string it cannot read.
      if (v.getString(&begin, &end) && begin != nullptr)
        PutQuoted(out, begin, static_cast<std::size_t>(end - begin));
      return true;
    }
    default: return false;
  }
}

}  // namespace detail

// Writes `root` into `out` (replacing what it held, keeping its storage) as
// Json::FastWriter().write(root) writes it.
inline void WriteFastWriterText(const Json::Value& root, JsonText& out) {
  detail::TextBuffer text(out);
  const bool c_locale = detail::RealsAsInCLocale();
  // One open array or object: where its members stand, and for an array the next index, since
  // the library writes null for every index it holds no member for.
  struct Open {
    Json::Value::const_iterator it, end;
    Json::ArrayIndex next;
    bool object;
  };
  std::vector<Open> open;
  open.reserve(8);
  const Json::Value* v = &root;
  for (;;) {
    if (v != nullptr && !detail::PutScalar(text, *v, c_locale)) {
      const bool object = v->type() == Json::objectValue;
      text.put(object ? '{' : '[');
      open.push_back(Open{v->begin(), v->end(), 0, object});
    }
    v = nullptr;
    // The next member of the innermost open value, closing those that are done.
    while (!open.empty()) {
      Open& o = open.back();
      if (o.it == o.end) {
        text.put(o.object ? '}' : ']');
        open.pop_back();
        continue;
      }
      break;
    }
    if (open.empty()) break;
    Open& o = open.back();
    if (o.object) {
      const char* name_end = nullptr;
      const char* name = o.it.memberName(&name_end);
      if (o.next++ != 0) text.put(',');
      detail::PutQuoted(text, name, static_cast<std::size_t>(name_end - name));
      text.put(':');
    } else {
      const Json::ArrayIndex index = o.it.index();
      for (; o.next < index; ++o.next) {
        if (o.next != 0) text.put(',');
        text.put("null", 4);
      }
      if (o.next++ != 0) text.put(',');
    }
    v = &*o.it;
    ++o.it;
  }
  text.put('\n');
  text.finish();
}

inline std::string FastWriterText(const Json::Value& root) {
  JsonText text;
  WriteFastWriterText(root, text);
  return text.str();
}

}  // namespace kaldrix
