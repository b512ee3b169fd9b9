// Reading the markup that a browser has rendered (Chromium's --dump-dom): elements found by an
// attribute, with their attributes, inner markup and text.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace e2e {

struct Element {
  std::string tag;
  std::map<std::string, std::string> attrs;
  std::string inner;  // the markup between its start and end tag
  std::string text;   // that without tags, entities decoded

  bool has(const std::string& a) const { return attrs.count(a) != 0; }
  std::string attr(const std::string& a) const;
  bool has_class(const std::string& c) const;
};

// Every element of `html` that carries attribute `attr` (with `value`, unless that is empty), in
// document order. Chromium writes well-formed markup with double-quoted attributes; the contents
// of script and style elements are skipped.
std::vector<Element> find_all(const std::string& html, const std::string& attr,
                              const std::string& value = "");
// The one element with attr=value; an empty one, and a test failure, if there is none or several.
Element only(const std::string& html, const std::string& attr, const std::string& value);

}  // namespace e2e
