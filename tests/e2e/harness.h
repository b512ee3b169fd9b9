// End-to-end harness: runs kaldrix-probe and kaldrix-sim as separate processes, with their output
// captured and a deadline after which they are killed, so that a hang fails a test instead of
// stalling the suite. Under a cross build every program is started through the emulator named in
// KALDRIX_EMULATOR.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

constexpr const char* kProbe = KALDRIX_PROBE;
constexpr const char* kSim = KALDRIX_SIM;
constexpr const char* kPlugin = KALDRIX_SO;

struct Run {
  int status = -1;         // exit status, -1 when killed by a signal
  int signal = 0;          // the signal that ended it
  bool timed_out = false;  // killed at the deadline
  std::string out, err;

  // Lines of standard error that the probe wrote itself ("kaldrix-probe: ..."), without the prefix.
  std::vector<std::string> probe_lines() const;
  std::string describe() const;  // for failure messages
};

// Runs `argv` to its end, at most `timeout_ms` (scaled under an emulator).
Run run(const std::vector<std::string>& argv, int timeout_ms = 60000);
// The probe with `args`; the plug-in beside it is the default, so none is named.
Run probe(const std::vector<std::string>& args, int timeout_ms = 60000);

// kaldrix-sim in its own process, serving until the object goes away.
class Sim {
 public:
  enum class Link { pty, tcp };
  Sim(Link link, const std::vector<std::string>& options = {});
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The probe's link options for this unit: --device /dev/pts/N or --tcp 127.0.0.1:PORT.
  std::vector<std::string> link_args() const;
  const std::string& device() const { return device_; }
  bool alive();  // still serving
  std::string log() const;  // what it wrote to standard error

 private:
  Link link_;
  pid_t pid_ = -1;
  std::string device_;
  int port_ = 0;
  std::string error_;
  std::string err_path_;
};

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

// Calls f(0) ... f(n - 1) on a few threads at once.
void in_parallel(std::size_t n, const std::function<void(std::size_t)>& f);

// A fresh directory for this test program, removed when it ends.
const std::string& temp_dir();
std::string temp_path(const std::string& name);
std::string write_file(const std::string& name, const std::string& content);
std::string read_file(const std::string& path);

// Milliseconds as the test means them natively; longer under an emulator, whose programs start
// and first run slowly.
int scaled(int ms);
bool emulated();

// Splits text into lines without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// A register image in which no two registers hold the same value, so that a block stored in the
// wrong place shows; `words(first, count)` gives what a record holds for those registers.
struct DistinctImage {
  static std::uint16_t value(unsigned address) {
    return static_cast<std::uint16_t>((address * 31u + 7u) & 0xFFFFu);
  }
  static std::string text();  // in kaldrix-sim --image form
};

// The register words of one 2585-byte record (registers 0-1183, then 4096-4198), as stored.
std::vector<std::uint16_t> record_registers(const std::string& record);
// Whether `record` holds exactly the image's registers.
bool record_matches_image(const std::string& record, std::uint16_t (*value)(unsigned));

}  // namespace e2e
