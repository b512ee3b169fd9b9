// The probe's built-in simulated unit, served by a child process of its own, so that what the
// probe costs (its CPU time, its instructions under a profiler) is the driver's and the host's
// alone, as on a bench with a real unit.
#pragma once

#include "sim.h"

#include <sys/types.h>

#include <string>

namespace kaldrix::probe {

class SimChild {
 public:
  SimChild() = default;
  ~SimChild();  // stops the child and waits for it
  SimChild(const SimChild&) = delete;
  SimChild& operator=(const SimChild&) = delete;

  // Forks a child that serves `image` as `slave` on a new pseudo-terminal until it is stopped
  // or the probe goes away. False with `error` when it cannot be started. Call it while the
  // probe has no other thread: a forked child has only the thread that forked.
  bool start(const kaldrix::sim::Image& image, int slave, std::string& error);
  const std::string& device() const { return device_; }  // the pty to open as a serial line
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string device_;
};

}  // namespace kaldrix::probe
