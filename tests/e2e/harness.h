// End-to-end harness: kaldrix-probe and kaldrix-sim as separate processes, and the register
// images and records that what they exchange is checked against.
#pragma once

#include "test_process.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

constexpr const char* kProbe = KALDRIX_PROBE;
constexpr const char* kSim = KALDRIX_SIM;
constexpr const char* kPlugin = KALDRIX_SO;

// The probe with `args`; the plug-in beside it is the default, so none is named.
Run probe(const std::vector<std::string>& args, int timeout_ms = 60000);

// kaldrix-sim in its own process, serving until the object goes away. It is started at once;
// ok() and the accessors wait until it has said where it serves.
class Sim {
 public:
  enum class Link { pty, tcp };
  Sim(Link link, const std::vector<std::string>& options = {});
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  bool ok();
  const std::string& error();
  // The probe's link options for this unit: --device /dev/pts/N or --tcp 127.0.0.1:PORT.
  std::vector<std::string> link_args();
  const std::string& device();
  int port();
  bool alive();             // still serving
  std::string log() const;  // what it wrote to standard error

 private:
  void wait_ready();
  Link link_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
  std::string device_;
  int port_ = 0;
  std::string error_;
  std::string err_path_;
};

// A sim with some options, and the probe run against it; the probe's link options come first.
struct Trial {
  Sim::Link link = Sim::Link::pty;
  std::vector<std::string> sim_options;
  std::vector<std::string> probe_args;
  Run run;                // of the probe
  std::string sim_error;  // when the sim did not start
};

// Runs the trials a few at a time (KALDRIX_E2E_JOBS, default half the processors, at most 8).
void run_trials(std::vector<Trial>& trials);

// A pseudo-terminal whose master side the test holds: a line with nobody, or something else, at
// the other end.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master() const { return master_; }
  const std::string& device() const { return device_; }  // for the probe to open

 private:
  int master_ = -1;
  std::string device_;
};

// A register image in which no two registers hold the same value, so that a block stored in the
// wrong place shows.
struct DistinctImage {
  static std::uint16_t value(unsigned address) {
    return static_cast<std::uint16_t>((address * 31u + 7u) & 0xFFFFu);
  }
  static const std::string& file();  // in kaldrix-sim --image form, written once
};

// The register words of one 2585-byte record (registers 0-1183, then 4096-4198), as stored.
std::vector<std::uint16_t> record_registers(const std::string& record);
// Whether `record` holds exactly the image's registers.
bool record_matches_image(const std::string& record, std::uint16_t (*value)(unsigned));

}  // namespace e2e
