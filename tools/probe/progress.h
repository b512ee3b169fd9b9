// A live status line on a terminal: replaced in place as the work goes on, cleared at the end.
// Whole lines written through it (the probe's own, and the driver's from a pipe) appear above the
// status line, in the order they were written, so that it never cuts into them.
#pragma once

#include <mutex>
#include <string>
#include <thread>

namespace kaldrix::probe {

class ProgressLine {
 public:
  explicit ProgressLine(int terminal_fd);
  ~ProgressLine();  // after the pass-through has been closed: joins its reader, clears the line
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // A descriptor whose lines go above the status line; the caller owns it. -1 when no pipe can
  // be made, and then the caller writes where it would have without a status line. Until
  // start_reader() its lines are shown at each update(), line() and clear().
  int pass_through();
  // A thread that shows the pass-through's lines as they come.
  void start_reader();
  // Replaces the status line.
  void update(const std::string& status);
  // One whole line above the status line (without its line end).
  void line(const std::string& text);
  // Removes the status line; the next update() shows it again.
  void clear();

 private:
  void drain_locked();
  void put_locked(const std::string& text);
  void erase_locked();
  void draw_locked();

  std::mutex mu_;
  int fd_;
  std::string status_;
  bool shown_ = false;
  std::string partial_;  // of a line from the pass-through
  int pipe_r_ = -1;
  std::thread reader_;
};

}  // namespace kaldrix::probe
