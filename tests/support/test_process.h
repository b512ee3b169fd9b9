// Running programs from a test: the time scale of slow machines, a temporary directory per test
// program, and children with their output captured or sent to files, ended at a deadline so that
// a hang fails a test instead of stalling the suite. Under a cross build our programs are started
// through the emulator named in KALDRIX_EMULATOR; programs of this machine (a browser, Prometheus)
// are started as they are.
//
// Processes are started from the test's main thread only, and several run at once by polling
// them together: user-mode qemu can deadlock a child forked while other threads of the parent run.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// The programs are built with sanitizers, whose run time needs resources (and time) of its own.
constexpr bool kSanitized = KALDRIX_SANITIZED;

// Milliseconds as the test means them natively; longer under an emulator, whose programs start
// and first run slowly.
int scaled(int ms);
// The words of KALDRIX_EMULATOR, put before every program of ours the tests start; empty natively.
std::vector<std::string> emulator_prefix();
bool emulated();

// A fresh directory for this test program, removed when it ends.
const std::string& temp_dir();
std::string temp_path(const std::string& name);
std::string unique_path(const std::string& stem);  // a new name on every call
std::string write_file(const std::string& name, const std::string& content);
std::string read_file(const std::string& path);

// Splits text into lines without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// The path of program `name` found on PATH (a program of this machine, for run() and Process,
// which take a path); `name` itself when there is none.
std::string on_path(const std::string& name);

// Where a child's standard streams go. A descriptor of ours, when given, is handed on; otherwise
// the named file is opened for it (created for output).
struct Streams {
  std::string in = "/dev/null";
  int out_fd = -1;
  std::string out = "/dev/null";
  int err_fd = -1;
  std::string err = "/dev/null";
  bool err_to_out = false;  // standard error goes where standard output goes
};

// Starts `argv`: through the emulator unless `native`, in which case argv[0] is looked up on
// PATH. The pid, or -1 with `error` set.
pid_t spawn(const std::vector<std::string>& argv, const Streams& io, std::string& error,
            bool native = false);
// The exit status in a wait status; -1 when a signal ended it.
int exit_status(int wstatus);
// Waits at most `ms` for `pid` to end, then kills it. Its exit status; -1 when it had to be
// killed, a signal ended it, or it was no child of ours.
int wait_or_kill(pid_t pid, int ms);

// A program running beside the test, its output going to files, as a server does. Ended with
// `stop_signal`, and killed if it does not go within 10 s, when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Streams& io, bool native = false,
        int stop_signal = SIGTERM);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  // Whether it has ended; `status` gets its exit status (-1 for a signal) once it has.
  bool ended(int& status);
  // Waits at most `ms` (as given) for it to end, then kills it; the exit status, or -1.
  int wait(int ms);
  void signal(int sig) const;

 private:
  pid_t pid_ = -1;
  int status_ = -2;  // -2 while it runs
  int stop_signal_;
  std::string error_;
};

struct Run {
  int status = -1;         // exit status, -1 when killed by a signal
  int signal = 0;          // the signal that ended it
  bool timed_out = false;  // killed at the deadline
  std::string out, err;

  // Lines of standard error that the probe wrote itself ("kaldrix-probe: ..."), without the
  // prefix.
  std::vector<std::string> probe_lines() const;
  std::string describe() const;  // for failure messages
};

// A program running with its standard output and error captured.
class Process {
 public:
  // `timeout_ms` (scaled where the machine is slow) from now it is killed. With
  // `error_on_terminal` its standard error is a pseudo-terminal (raw, so what it writes is read
  // back byte for byte), as when a person runs it.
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

}  // namespace e2e
