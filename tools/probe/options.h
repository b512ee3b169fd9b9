// The kaldrix-probe command line.
#pragma once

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
  enum class Link { sim, device, tcp };
  enum class Report { json, summary, none };

  std::string plugin;     // empty: kaldrix.so beside the probe
  std::string directory;  // -C
  std::string config;     // empty: the minimal configuration
  unsigned data_id = 1;

  unsigned rounds = 1;
  double interval = 1.0;  // seconds between rounds

  Link link = Link::sim;
  std::string link_option;  // which option chose the link, for messages
  std::string device;
  int baud = 9600;
  char parity = 'N';
  int stop_bits = 1;
  bool line_options = false;
  std::string host = "127.0.0.1";
  int port = 502;
  std::string image;  // for the built-in simulator
  int slave = 0;      // 0: as the configuration says (default 1)
  int timeout_ms = 1000;
  int retries = 1;

  Report report = Report::summary;
  bool trace = false;
  std::string log;
  std::vector<Write> writes;
  std::string history;
  std::string restore;
  bool help = false;
};

// Fills `options` from `args` (without the program name); false with `error` on the first mistake.
bool parse_options(const std::vector<std::string>& args, Options& options, std::string& error);
std::string usage();

// The configuration used when --config is not given.
extern const char kMinimalConfig[];

}  // namespace kaldrix::probe
