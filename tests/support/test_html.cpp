/*
 * Scans rendered markup from left to right without building a tree. find_all reads each start tag
 * into an Element, looks ahead for the end tag of a match, then goes on right behind the start
 * tag, so matches nested in other matches are found too. Attribute values and text have their
 * entities decoded, while inner keeps the raw markup.
 */
#include "test_html.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <sstream>
#include <utility>

namespace e2e {
namespace {

// A single pass that never rereads its own output: "&amp;lt;" becomes "&lt;", not "<". Entities
// outside the table are copied unchanged.
std::string decode_entities(const std::string& s) {
  static const std::pair<const char*, const char*> names[] = {
      {"&amp;", "&"}, {"&lt;", "<"},  {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&')
      for (const auto& [from, to] : names)
        if (s.compare(i, std::strlen(from), from) == 0) {
          out += to;
          i += std::strlen(from);
          done = true;
          break;
        }
    if (!done) out += s[i++];
  }
  return out;
}

std::string strip_tags(const std::string& html) {
  std::string out;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<')
      in_tag = true;
    else if (c == '>')
      in_tag = false;
    else if (!in_tag)
      out += c;
  }
  // Decoding has to come last, or a "&lt;" in the text would turn into "<" and be taken for a tag.
  return decode_entities(out);
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':';
}

}  // namespace

std::string Element::attr(const std::string& a) const {
  auto it = attrs.find(a);
  return it == attrs.end() ? std::string() : it->second;
}

bool Element::has_class(const std::string& c) const {
  std::istringstream s(attr("class"));
  // Compares whole words, so "row" doesn't match class="row-odd".
  for (std::string w; s >> w;)
    if (w == c) return true;
  return false;
}

std::vector<Element> find_all(const std::string& html, const std::string& attr,
                              const std::string& value) {
  std::vector<Element> found;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string::npos) {
    std::size_t j = i + 1;
    // End tags, comments and the doctype have no letter after "<" and are passed over.
    if (j >= html.size() || !std::isalpha(static_cast<unsigned char>(html[j]))) {
      ++i;
      continue;
    }
    while (j < html.size() && is_name_char(html[j])) ++j;
    Element e;
    e.tag = html.substr(i + 1, j - i - 1);
    while (j < html.size() && html[j] != '>') {
      if (std::isspace(static_cast<unsigned char>(html[j])) || html[j] == '/') {
        ++j;
        continue;
      }
      const std::size_t n0 = j;
      while (j < html.size() && is_name_char(html[j])) ++j;
      // Steps over a character that can't start a name; without this the loop would stay where it
      // is.
      if (j == n0) {
        ++j;
        continue;
      }
      std::string name = html.substr(n0, j - n0), val;
      if (j < html.size() && html[j] == '=' && j + 1 < html.size() && html[j + 1] == '"') {
        const std::size_t close = html.find('"', j + 2);
        // An unclosed quote ends the scan, keeping the elements found so far.
        if (close == std::string::npos) return found;
        val = decode_entities(html.substr(j + 2, close - j - 2));
        j = close + 1;
      }
      e.attrs[name] = val;
    }
    const std::size_t body = j + 1;
    if (e.tag == "script" || e.tag == "style") {
      const std::size_t end = html.find("</" + e.tag + ">", body);
      i = end == std::string::npos ? html.size() : end;
      continue;
    }
    if (e.has(attr) && (value.empty() || e.attr(attr) == value)) {
      // Its end: the matching end tag, counting nested elements of the same name.
      const std::string open = "<" + e.tag, close = "</" + e.tag + ">";
      std::size_t k = body;
      // In "<div>a<div>b</div>c</div>" the depth goes 1, 2, 1, 0, and inner becomes
      // "a<div>b</div>c". An element without an end tag, such as input, leaves the loop with inner
      // empty.
      int depth = 1;
      while (depth > 0) {
        const std::size_t o = html.find(open, k), c = html.find(close, k);
        if (c == std::string::npos) break;
        if (o != std::string::npos && o < c && !is_name_char(html[o + open.size()])) {
          ++depth;
          k = o + open.size();
        } else {
          --depth;
          k = c + close.size();
          if (depth == 0) e.inner = html.substr(body, c - body);
        }
      }
      e.text = strip_tags(e.inner);
      found.push_back(e);
    }
    i = body;
  }
  return found;
}

Element only(const std::string& html, const std::string& attr, const std::string& value) {
  auto all = find_all(html, attr, value);
  EXPECT_EQ(all.size(), 1u) << attr << "=\"" << value << "\"";
  // With several matches the failure is recorded and the first one is returned; the result is
  // empty only when there are none.
  return all.empty() ? Element{} : all.front();
}

}  // namespace e2e
