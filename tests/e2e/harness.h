// End-to-end harness: runs kaldrix-probe and kaldrix-sim as separate processes, with their output
// captured and a deadline after which they are killed, so that a hang fails a test instead of
// stalling the suite. Under a cross build every program is started through the emulator named in
// KALDRIX_EMULATOR.
//
// Processes are started from the test's main thread only, and several run at once by polling
// them together: user-mode qemu can deadlock a child forked while other threads of the parent run.
#pragma once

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
// The programs are built with sanitizers, whose run time needs resources of its own.
constexpr bool kSanitized = KALDRIX_SANITIZED;

struct Run {
  int status = -1;         // exit status, -1 when killed by a signal
  int signal = 0;          // the signal that ended it
  bool timed_out = false;  // killed at the deadline
  std::string out, err;

  // Lines of standard error that the probe wrote itself ("kaldrix-probe: ..."), without the prefix.
  std::vector<std::string> probe_lines() const;
  std::string describe() const;  // for failure messages
};

// A program running with its standard output and error captured.
class Process {
 public:
  // `timeout_ms` (scaled where the machine is slow) from now it is killed. With `error_on_terminal` its
  // standard error is a pseudo-terminal (raw, so what it writes is read back byte for byte), as
  // when a person runs it.
  Process(const std::vector<std::string>& argv, int timeout_ms, bool error_on_terminal = false);
  ~Process();  // kills it if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads what it wrote for at most `ms`; true once it has ended and been reaped.
  bool pump(int ms);
  void kill(int signal);
  // Pumps to its end; the result.
  const Run& finish();
  const Run& result() const { return run_; }
  pid_t pid() const { return pid_; }  // -1 once reaped
  // Its standard output and error while open (-1 once closed), for waiting on several at once.
  int output_fds[2] = {-1, -1};

 private:
  void reap(bool kill_it);
  pid_t pid_ = -1;
  std::int64_t deadline_ms_ = 0;
  bool done_ = false;
  Run run_;
};

// Pumps all of them together until each has ended.
void finish_all(std::vector<std::unique_ptr<Process>>& processes);

// Runs `argv` to its end, at most `timeout_ms` (scaled where the machine is slow).
Run run(const std::vector<std::string>& argv, int timeout_ms = 60000);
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

// A fresh directory for this test program, removed when it ends.
const std::string& temp_dir();
std::string temp_path(const std::string& name);
std::string unique_path(const std::string& stem);  // a new name on every call
std::string write_file(const std::string& name, const std::string& content);
std::string read_file(const std::string& path);

// Milliseconds as the test means them natively; longer under an emulator, whose programs start
// and first run slowly.
int scaled(int ms);
// The words of KALDRIX_EMULATOR, put before every program the tests start; empty natively.
std::vector<std::string> emulator_prefix();
bool emulated();

// Splits text into lines without their line ends.
std::vector<std::string> lines_of(const std::string& text);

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
