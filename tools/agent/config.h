// The agent's configuration: units, their links and the agent's own settings, read from one YAML
// file and checked before anything runs.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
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

  // What identifies one bus: units with the same key share a link and a thread.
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
};

struct Config {
  std::vector<UnitConfig> units;
  double interval = 1.0;  // least seconds from one round start of a bus to the next
  std::string history_dir;  // empty: no history kept
  std::uint64_t history_max_bytes = 8u * 1024 * 1024;  // per unit, then the file is rotated
  std::string listen;       // empty: the command line's or the default
};

// Reads and checks the YAML file `path`. False with `error` as one line "FILE:LINE:COLUMN: what".
// Relative paths in it (device configurations) are taken from the current directory.
bool load_config(const std::string& path, Config& config, std::string& error);
bool valid_unit_name(const std::string& name);

}  // namespace kaldrix::agent
