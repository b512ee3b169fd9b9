// The kaldrix-probe command line.
#pragma once

#include "link_options.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kaldrix::probe {

// One --write or --write-multi, in the order given.
struct Write {
  bool multi = false;
  unsigned address = 0;
  std::vector<std::uint16_t> values;
  std::string text;  // as given, for messages: "10=500"
};

struct Options {
  enum class Report { json, summary, none };

  std::string plugin;     // empty: kaldrix.so beside the probe
  std::string directory;  // -C
  std::string config;     // empty: the minimal configuration
  unsigned data_id = 1;

  unsigned rounds = 1;
  double interval = 1.0;  // seconds between rounds

  // --device or --tcp, the line settings and --slave (0: as the configuration says, default 1).
  // A link of kind none is the built-in simulator, chosen by --sim or by no link option.
  kaldrix::tools::LinkOptions link;
  bool sim() const { return link.kind == kaldrix::tools::LinkOptions::Kind::none; }
  std::string image;  // for the built-in simulator
  int timeout_ms = 1000;
  int retries = 1;

  Report report = Report::summary;
  bool trace = false;
  std::string log;
  std::vector<Write> writes;
  std::string history;
  std::string restore;
  bool help = false;
  bool version = false;
};

// Fills `options` from `args` (without the program name); false with `error` on the first mistake.
bool parse_options(const std::vector<std::string>& args, Options& options, std::string& error);
std::string usage();

// The configuration used when --config is not given.
extern const char kMinimalConfig[];

}  // namespace kaldrix::probe
