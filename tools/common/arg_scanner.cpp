/*
 * Walks the argument list once from left to right. next() splits off an option's name and any
 * inline value; the caller then asks for a flag or a value, which comes from the text after "=" or
 * else from the next word, moving the same cursor on. Errors land in the caller's string.
 */
#include "arg_scanner.h"

#include "link_options.h"

#include <cstdlib>
#include <utility>

namespace kaldrix::tools {

bool ArgScanner::next() {
  if (i_ >= args_.size()) return false;
  name_ = args_[i_++];
  inline_value_.clear();
  has_inline_ = false;
  if (name_ == "-C") {
    // as with make and tar
  } else if (name_.rfind("--", 0) != 0) {
    err_ = "unexpected argument '" + name_ + "' (see --help)";
    // Set for a bad word but not at the end of the list, so failed() tells the two false results
    // of next() apart.
    failed_ = true;
    return false;
  } else if (const auto eq = name_.find('='); eq != std::string::npos) {
    // The value is cut out before name_ is shortened in place; "--x=a=b" gives "--x" and "a=b".
    inline_value_ = name_.substr(eq + 1);
    name_ = name_.substr(0, eq);
    has_inline_ = true;
  }
  return true;
}

bool ArgScanner::take(std::string& value) {
  if (has_inline_) {
    value = inline_value_;
  } else if (i_ < args_.size()) {
    value = args_[i_++];
  } else {
    err_ = name_ + " needs a value (see --help)";
    return false;
  }
  if (value.empty()) {
    err_ = name_ + " needs a non-empty value";
    return false;
  }
  return true;
}

bool ArgScanner::text(std::string& target) {
  std::string value;
  if (!take(value)) return false;
  target = std::move(value);
  return true;
}

bool ArgScanner::flag(bool& target) {
  if (has_inline_) {
    err_ = name_ + " takes no value";
    return false;
  }
  target = true;
  return true;
}

bool ArgScanner::number(std::uint64_t min, std::uint64_t max, std::uint64_t& out) {
  std::string value;
  if (!take(value)) return false;
  if (!parse_decimal(value, min, max, out)) {
    err_ = name_ + ": '" + value + "' is not a number from " + std::to_string(min) + " to " +
           std::to_string(max);
    return false;
  }
  return true;
}

bool parse_seconds(const std::string& s, double& out) {
  if (s.empty() || s.size() > 16) return false;
  int dots = 0, digits = 0;
  for (char c : s) {
    if (c == '.') ++dots;
    else if (c >= '0' && c <= '9') ++digits;
    else return false;
  }
  // At least one digit is needed: ".5" and "5." pass, "." does not.
  if (dots > 1 || digits == 0) return false;
  out = std::strtod(s.c_str(), nullptr);
  return out <= 86400.0;
}

}  // namespace kaldrix::tools
