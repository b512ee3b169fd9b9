/*
 * Starts the simulator and the probe as child processes and checks the records they produce
 * against a known register image. A Sim is spawned by its constructor, but its address is learned
 * only when an accessor calls wait_ready(), which reads the simulator's first output line once and
 * remembers the outcome. run_trials() relies on that split: it launches several simulators, then
 * waits for each and points a probe at it. The image and record functions share one address
 * layout, 0-1183 followed by 4096-4198.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace e2e {
namespace {
using Clock = std::chrono::steady_clock;
}  // namespace


Run probe(const std::vector<std::string>& args, int timeout_ms) {
  std::vector<std::string> argv{kProbe};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, timeout_ms);
}

// ---- the simulator process ----

Sim::Sim(Link link, const std::vector<std::string>& options) : link_(link) {
  const std::string name = unique_path("sim");
  err_path_ = name + ".err";
  std::vector<std::string> argv{kSim};
  if (link == Link::pty) {
    argv.insert(argv.end(), {"--pty", name + ".pty"});
  } else {
    // Port 0 lets the kernel pick a free port, so simulators running side by side do not collide.
    argv.insert(argv.end(), {"--tcp", "127.0.0.1:0"});
  }
  argv.insert(argv.end(), options.begin(), options.end());

  int out_pipe[2];
  // Standard error goes to a file, which nobody has to drain while the simulator runs.
  const int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err_fd < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    error_ = std::string("cannot set up the simulator's output: ") + std::strerror(errno);
    if (err_fd >= 0) ::close(err_fd);
    ready_ = true;
    return;
  }
  Streams io;
  io.out_fd = out_pipe[1];
  io.err_fd = err_fd;
  // The parent's copy of the write end is closed right after this; while it stayed open,
  // wait_ready() would see no end of file from a simulator that died early.
  pid_ = spawn(argv, io, error_);
  ::close(out_pipe[1]);
  ::close(err_fd);
  out_ = out_pipe[0];
  if (pid_ < 0) ready_ = true;
}

// It says where it serves in its first line: "kaldrix-sim: slave 1 on /dev/pts/3 (RTU), link
// PATH" or "kaldrix-sim: slave 1 on 127.0.0.1:40123 (Modbus TCP)".
void Sim::wait_ready() {
  if (ready_) return;
  // Set before the outcome is known, so a failed start is reported again at once instead of being
  // waited for again.
  ready_ = true;
  std::string line;
  const auto deadline = Clock::now() + std::chrono::milliseconds(scaled(10000));
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{out_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char c[256];
    const ssize_t n = ::read(out_, c, sizeof c);
    if (n <= 0) break;
    line.append(c, static_cast<std::size_t>(n));
  }
  ::close(out_);
  out_ = -1;
  const auto on = line.find(" on ");
  const auto end = line.find(' ', on == std::string::npos ? 0 : on + 4);
  if (line.find('\n') == std::string::npos || on == std::string::npos || end == std::string::npos) {
    error_ = "kaldrix-sim did not say where it serves: '" + line + "' " + log();
    return;
  }
  const std::string where = line.substr(on + 4, end - on - 4);
  if (link_ == Link::pty) {
    device_ = where;
  } else {
    port_ = std::atoi(where.c_str() + where.rfind(':') + 1);
    if (port_ <= 0) error_ = "kaldrix-sim gave no port: '" + line + "'";
  }
}

Sim::~Sim() {
  if (out_ >= 0) ::close(out_);
  // A pid of -1 must not reach kill(), which would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait_or_kill(pid_, scaled(5000));
}

bool Sim::ok() {
  wait_ready();
  return error_.empty();
}

const std::string& Sim::error() {
  wait_ready();
  return error_;
}

const std::string& Sim::device() {
  wait_ready();
  return device_;
}

int Sim::port() {
  wait_ready();
  return port_;
}

bool Sim::alive() {
  if (pid_ <= 0) return false;
  int wstatus;
  // This also reaps a simulator that has ended, so the pid is forgotten below: the system may
  // reuse it.
  const pid_t w = ::waitpid(pid_, &wstatus, WNOHANG);
  if (w == 0) return true;
  pid_ = -1;
  return false;
}

std::vector<std::string> Sim::link_args() {
  wait_ready();
  if (link_ == Link::pty) return {"--device", device_};
  return {"--tcp", "127.0.0.1:" + std::to_string(port_)};
}

std::string Sim::log() const { return read_file(err_path_); }

// ---- trials ----

void run_trials(std::vector<Trial>& trials) {
  // 12 processors give 6 jobs, 2 give 2, and an unknown count (0) also gives 2. The environment
  // variable overrides this without the upper limit of 8.
  unsigned jobs = std::max(2u, std::min(8u, std::thread::hardware_concurrency() / 2));
  if (const char* j = std::getenv("KALDRIX_E2E_JOBS")) jobs = static_cast<unsigned>(std::max(1, std::atoi(j)));
  struct Active {
    Trial* trial;
    std::unique_ptr<Sim> sim;
    std::unique_ptr<Process> probe;
  };
  std::vector<Active> active;
  std::size_t next = 0;
  while (next < trials.size() || !active.empty()) {
    // Start sims first, then their probes, so that the sims come up side by side.
    std::vector<Active> started;
    while (next < trials.size() && active.size() + started.size() < jobs) {
      Trial& t = trials[next++];
      started.push_back({&t, std::make_unique<Sim>(t.link, t.sim_options), nullptr});
    }
    for (Active& a : started) {
      // A trial whose simulator failed never enters active, so its slot is free on the next pass.
      if (!a.sim->ok()) {
        a.trial->sim_error = a.sim->error();
        continue;
      }
      std::vector<std::string> argv{kProbe};
      const auto link = a.sim->link_args();
      argv.insert(argv.end(), link.begin(), link.end());
      argv.insert(argv.end(), a.trial->probe_args.begin(), a.trial->probe_args.end());
      a.probe = std::make_unique<Process>(argv, 60000);
      active.push_back(std::move(a));
    }
    // Collect the probes that have ended; wait for output when there is nothing to start.
    std::vector<pollfd> p;
    for (auto it = active.begin(); it != active.end();) {
      if (it->probe->pump(0)) {
        it->trial->run = it->probe->result();
        it = active.erase(it);
        continue;
      }
      for (int fd : it->probe->output_fds)
        if (fd >= 0) p.push_back({fd, POLLIN, 0});
      ++it;
    }
    // Skipped while another trial can start. With no descriptors left the poll is a plain 2 ms
    // sleep until the probe is seen to have ended.
    if (!active.empty() && (next == trials.size() || active.size() >= jobs))
      ::poll(p.data(), p.size(), p.empty() ? 2 : 20);
  }
}

// ---- lines ----

Pty::Pty() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
  // ptsname() returns a static buffer, hence the copy. After a failure device_ stays empty.
  const char* name = ::ptsname(master_);
  if (name != nullptr) device_ = name;
}

Pty::~Pty() {
  if (master_ >= 0) ::close(master_);
}

// ---- images and records ----

const std::string& DistinctImage::file() {
  static const std::string path = [] {
    std::string s = "# every register holds a value no other register holds\n";
    // Multiplying by the odd 31 modulo 65536 keeps the values distinct; address 4096 gets 61447.
    for (unsigned a = 0; a < 4199; ++a)
      if (a < 1184 || a >= 4096) s += std::to_string(a) + " " + std::to_string(value(a)) + "\n";
    return write_file("distinct-image.txt", s);
  }();
  return path;
}

std::vector<std::uint16_t> record_registers(const std::string& record) {
  std::vector<std::uint16_t> words;
  // 4 leading bytes, 1287 two-byte words and 7 trailing bytes make 2585.
  if (record.size() != 2585) return words;
  for (std::size_t i = 0; i < 1184 + 103; ++i) {
    std::uint16_t w;
    std::memcpy(&w, record.data() + 4 + 2 * i, 2);
    words.push_back(w);
  }
  return words;
}

bool record_matches_image(const std::string& record, std::uint16_t (*value)(unsigned)) {
  const auto words = record_registers(record);
  // Without this, a record of the wrong size would yield no words and pass the loop as a match.
  if (words.size() != 1184 + 103) return false;
  for (unsigned i = 0; i < words.size(); ++i) {
    // Word 1183 is register 1183, word 1184 is 4096 and the last, 1286, is 4198.
    const unsigned address = i < 1184 ? i : 4096 + (i - 1184);
    if (words[i] != value(address)) return false;
  }
  return true;
}

}  // namespace e2e
