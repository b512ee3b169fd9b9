// The kaldrix-agent command line.
#pragma once

#include "arg_scanner.h"

#include <string>
#include <utility>
#include <vector>

namespace kaldrix::agent {

struct Options {
  std::string config;     // --config FILE (YAML)
  bool sim = false;       // --sim: one unit "sim" on the built-in simulated unit
  std::string image;      // --image FILE for the built-in simulator
  std::string directory;  // -C DIR
  std::string listen = "127.0.0.1:9786";
  std::string token_file;  // --allow-writes TOKEN_FILE
  std::string web_config;  // --web-config FILE: HTTPS and basic auth
  std::vector<std::pair<unsigned, unsigned>> writable;  // --writable, for --sim
  std::string plugin;      // empty: kaldrix.so beside the agent
  std::string log;         // the driver's own lines; empty: standard error
  std::string history_dir;  // overrides the configuration's history directory
  double interval = -1;    // overrides the configuration's round interval; < 0: not given
  unsigned rounds = 0;     // stop after this many rounds of every unit; 0: run until a signal
  bool help = false;
};

// Fills `options` from `args` (without the program name); false with `error` on the first mistake.
bool parse_options(const std::vector<std::string>& args, Options& options, std::string& error);
std::string usage();

// Seconds as digits with at most one decimal point, 0 to one day; shared with the configuration.
using kaldrix::tools::parse_seconds;
// Where to listen: "HOST:PORT" or "[ADDRESS]:PORT", port 0 for any free one.
bool parse_listen(const std::string& text, std::string& host, int& port, std::string& error);

}  // namespace kaldrix::agent
