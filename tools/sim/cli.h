// The kaldrix-sim command line, kept apart from main() so that it can be run
// in-process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kaldrix::sim {

// Parses `args` (without the program name), then prints the image or serves
// until SIGINT or SIGTERM. Returns the exit status: 0 done, 1 the link failed,
// 2 bad usage or a bad image; every failure comes with one line on `err`.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kaldrix::sim
