// The command lines of kaldrix-probe and kaldrix-agent read one way: options as "--name VALUE" or
// "--name=VALUE" ("-C DIR" too), values never empty, flags without a value, and one line of error
// naming the option.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kaldrix::tools {

class ArgScanner {
 public:
  ArgScanner(const std::vector<std::string>& args, std::string& err) : args_(args), err_(err) {}

  // Moves to the next option; false at the end, or with `err` set for a word that is no option.
  bool next();
  bool failed() const { return failed_; }
  const std::string& name() const { return name_; }

  // The option's value, into `value`. Each sets `err` and returns false when it cannot.
  bool take(std::string& value);
  bool text(std::string& target);  // left as it was when it fails
  bool flag(bool& target);
  bool number(std::uint64_t min, std::uint64_t max, std::uint64_t& out);

 private:
  const std::vector<std::string>& args_;
  std::string& err_;
  std::size_t i_ = 0;
  std::string name_, inline_value_;
  bool has_inline_ = false;
  bool failed_ = false;
};

// A number of seconds from 0 to 86400: digits with at most one point, nothing else.
bool parse_seconds(const std::string& s, double& out);

}  // namespace kaldrix::tools
