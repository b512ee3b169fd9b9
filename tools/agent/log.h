// The agent's own lines on standard error: "kaldrix-agent: ...", one write each, so that lines of
// different threads never mix; the refusals of clients, counted rather than said each time; and
// the driver's own lines, taken from standard output to a file or, rate-limited, to standard
// error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kaldrix::agent {

// Control characters in `line` are written as \xNN: a text a client chose cannot start a line
// of its own.
void say(const std::string& line);

// One line per client address and kind of refusal per minute; the ones in between are counted
// and the count is said with the next line of that kind.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(Clock::duration window = std::chrono::minutes(1)) : window_(window) {}
  // `peer` as "ADDRESS:PORT"; the port is not part of who the client is.
  void refused(const std::string& peer, const std::string& kind, const std::string& line);

 private:
  struct Entry {
    Clock::time_point said;
    std::uint64_t unsaid = 0;
  };
  Clock::duration window_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};

// Standard output, where the driver writes its lines: `file` when one is given (appended,
// reopened by reopen()), else a pipe read by a thread of its own that passes them to standard
// error at most a few lines a minute, with a count of those left out.
class DriverOutput {
 public:
  DriverOutput() = default;
  ~DriverOutput();
  DriverOutput(const DriverOutput&) = delete;
  DriverOutput& operator=(const DriverOutput&) = delete;

  bool start(const std::string& file, std::string& error);
  // Opens the file again under its name (after logrotate moved it); false with `error`, and the
  // old file is kept.
  bool reopen(std::string& error);
  const std::string& file() const { return path_; }
  // Standard output becomes /dev/null; what was written is passed on first, and with `tell` how
  // many lines were left out since the last count was said.
  void stop(bool tell = false);

 private:
  void run();
  void line_to_stderr(const std::string& line);

  std::string path_;  // standard output points at this file; empty: at the pipe to the thread
  int read_fd_ = -1;
  std::thread thread_;
  // Reader thread only.
  std::chrono::steady_clock::time_point window_start_{};
  unsigned window_lines_ = 0;
  std::uint64_t left_out_ = 0;
};

}  // namespace kaldrix::agent
