// yaml-cpp builds a per-model file's tree recursively, one call per nesting level, and keeps every
// node it reads. A host thread's stack (256 KiB on the box) overflows a few hundred levels down,
// and a small file of tiny nodes takes many times its size in memory. So the text is first parsed
// by the same library's event parser, which reports each node as it enters it, and refused there
// once it nests deeper than kMaxNesting or holds more nodes than any real table needs.
//
// That alone does not bound the memory: inside a flow collection yaml-cpp's scanner reads ahead
// of its parser, up to the collection's end, and keeps a token of a few hundred bytes for each
// indicator it passes. A 1 MiB flow collection costs 70 to 240 MB before the parser sees its
// first node. A count of the bytes that can begin such a token, taken first, bounds that.
#pragma once

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cstddef>
#include <sstream>
#include <string>

#include "json_nesting.h"

namespace kaldrix {

// The largest real per-model file (four tables naming every signal of the unit) has about 5,600
// nodes.
constexpr std::size_t kMaxYamlNodes = 16384;

// Bytes that begin a token of their own in a flow collection: its indicators, quotes and node
// properties. A plain scalar between two of them is at most one token more. They are counted
// everywhere, in block context, quoted text and comments too, so that nothing the scanner sees as
// an indicator can hide from the count. The largest real file has about 5,600 of them in block
// form and 19,600 written as JSON.
constexpr char kYamlTokenBytes[] = "[]{},:?'\"&*!%";
constexpr std::size_t kMaxYamlTokenBytes = 32768;

namespace yaml_guard_detail {

// Counts the parser's events and throws at the first node past a limit. The parser enters a
// collection's contents only after it has reported the collection, so a throw there stops its
// recursion one level past the limit.
class Limits : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string&) override {
    node(mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    open(mark);
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    open(mark);
  }
  void OnMapEnd() override { --depth_; }

 private:
  void node(const YAML::Mark& mark) {
    if (++nodes_ > kMaxYamlNodes)
      throw YAML::ParserException(mark, "more than " + std::to_string(kMaxYamlNodes) + " nodes");
  }
  void open(const YAML::Mark& mark) {
    node(mark);
    if (++depth_ > kMaxNesting)
      throw YAML::ParserException(mark,
                                  "nested deeper than " + std::to_string(kMaxNesting) + " levels");
  }

  std::size_t nodes_ = 0;
  int depth_ = 0;
};

inline YAML::Mark MarkAt(std::size_t pos, int line, std::size_t line_start) {
  YAML::Mark mark;
  mark.pos = static_cast<int>(pos);
  mark.line = line;
  mark.column = static_cast<int>(pos - line_start);
  return mark;
}

// One pass over the bytes, before any parse. It throws at the first byte of `kYamlTokenBytes`
// past the limit; and at a ':' right before a ']', or at the end of a text with a flow
// collection, on which yaml-cpp 0.6 scans empty tokens for ever without reading on (where the
// ':' ends a plain scalar in a flow collection). Bytes, not characters, and zero bytes skipped:
// in UTF-16 and UTF-32 the indicators are the same bytes beside zeros, and other characters may
// only add to what is refused.
inline void ScanBytes(const std::string& text) {
  bool is_token_byte[256] = {};
  for (const char* c = kYamlTokenBytes; *c; ++c)
    is_token_byte[static_cast<unsigned char>(*c)] = true;
  std::size_t count = 0, line_start = 0;
  int line = 0;
  bool flow = false;
  unsigned char previous = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0) continue;
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    } else if (is_token_byte[c] && ++count > kMaxYamlTokenBytes) {
      throw YAML::ParserException(MarkAt(i, line, line_start),
                                  "more than " + std::to_string(kMaxYamlTokenBytes) +
                                      " of the bytes " + kYamlTokenBytes +
                                      " (flow indicators, quotes and node properties)");
    }
    if (c == ']' && previous == ':')
      throw YAML::ParserException(MarkAt(i, line, line_start), "':' right before ']'");
    flow = flow || c == '[' || c == '{';
    previous = c;
  }
  if (flow && previous == ':')
    throw YAML::ParserException(MarkAt(text.size(), line, line_start),
                                "':' at the end of a text with a flow collection");
}

}  // namespace yaml_guard_detail

// Refuses, with the YAML reader's own parse error, a text that nests deeper than kMaxNesting or
// has more than kMaxYamlNodes nodes in its first document (the one YAML::Load reads), more than
// kMaxYamlTokenBytes bytes that may begin a token anywhere, or a ':' that hangs yaml-cpp 0.6.
inline void CheckYamlNesting(const std::string& text) {
  yaml_guard_detail::ScanBytes(text);
  std::istringstream in(text);
  YAML::Parser parser(in);
  yaml_guard_detail::Limits limits;
  parser.HandleNextDocument(limits);
}

}  // namespace kaldrix
