// Deeply nested text makes the JSON reader recurse once per level. The host calls the driver on
// threads with small stacks (256 KiB on the box), where a few hundred levels overflow the stack
// and take the host's process down. Nothing this driver reads needs more than a handful of
// levels, so deeper texts are refused before a reader sees them.
#pragma once

#include <cstddef>

namespace kaldrix {

// The deepest nesting any text this driver reads may have, JSON or YAML.
constexpr int kMaxNesting = 64;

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
