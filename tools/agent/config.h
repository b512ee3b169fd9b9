// The agent's configuration: units, their links and the agent's own settings, read from one YAML
// file and checked before anything runs.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kaldrix::agent {

// The device configuration used when a unit names none (and by --sim).
extern const char kMinimalConfig[];

struct LinkConfig {
  enum class Kind { sim, rtu, tcp };
  Kind kind = Kind::rtu;
  std::string device;  // rtu
  int baud = 9600;
  char parity = 'N';
  int stop_bits = 1;
  std::string host;  // tcp
  int port = 502;
  int timeout_ms = 1000;
  int retries = 1;
  std::string image;  // sim: register image file, empty for the default image
  std::string resolved;  // rtu: the device with every symbolic link resolved, when it exists

  // What identifies one bus: units with the same key share a link and a thread. Two spellings
  // of one serial device (a symbolic link and its target) are one bus.
  std::string key() const;
  // As /api/units shows it: "/dev/ttyUSB0" or "tcp:10.0.0.5:502".
  std::string display() const;
};

struct UnitConfig {
  std::string name;
  LinkConfig link;
  int slave = 0;  // 0: as the device configuration's "host"/"slave" says, else 1
  unsigned data_id = 1;
  Json::Value device_config;
  std::string device_config_name;  // for messages: a file name or "the inline configuration of ..."
  std::string where;               // "FILE:LINE" of the unit, for messages
  // The registers a client may write, as inclusive ranges; none: the unit takes no writes.
  std::vector<std::pair<unsigned, unsigned>> writable;
  double round_budget = 0;  // seconds a round may take before it is cut off; 0: from the link
};

// "4096-4198, 4200" for messages; "none" when empty.
std::string ranges_text(const std::vector<std::pair<unsigned, unsigned>>& ranges);
// Whether every register from `first` to `last` lies in one of `ranges`.
bool within(const std::vector<std::pair<unsigned, unsigned>>& ranges, unsigned first,
            unsigned last);
// "4096-4198" or "4200" as a range of register numbers 0-65535; false with `error`.
bool parse_range(const std::string& text, std::pair<unsigned, unsigned>& range,
                 std::string& error);

struct Config {
  std::vector<UnitConfig> units;
  double interval = 1.0;  // least seconds from one round start of a bus to the next
  std::string history_dir;  // empty: no history kept
  std::uint64_t history_max_bytes = 8u * 1024 * 1024;  // per unit, then the file is rotated
  std::string listen;       // empty: the command line's or the default
  // Host names the HTTP side answers to on a loopback address, besides that address and
  // localhost (a name a reverse proxy or /etc/hosts gives it).
  std::vector<std::string> http_hosts;
  // Seconds a write may wait for its bus before it is cancelled unsent.
  double write_deadline = 10;
};

// Reads and checks the YAML file `path`. False with `error` as one line "FILE:LINE:COLUMN: what".
// Relative paths in it (device configurations) are taken from the current directory.
bool load_config(const std::string& path, Config& config, std::string& error);
bool valid_unit_name(const std::string& name);

}  // namespace kaldrix::agent
