#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Starts `argv` with standard input from /dev/null, standard output to `out_fd` and standard
// error to `err_fd`. The pid, or -1 with `error` set.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd, std::string& error) {
  std::vector<std::string> full = emulator_prefix();
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = std::string("cannot start ") + args[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

void decode(int wstatus, Run& r) {
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
}

}  // namespace

std::vector<std::string> emulator_prefix() {
  std::vector<std::string> prefix;
  const char* e = std::getenv("KALDRIX_EMULATOR");
  if (e == nullptr) return prefix;
  std::istringstream words(e);
  for (std::string w; words >> w;) prefix.push_back(w);
  return prefix;
}

bool emulated() { return !emulator_prefix().empty(); }
// Time-outs and delays keep their ratios but grow where the machine is slow: an emulator, a
// sanitizer's run time, or a build machine busy with other work (KALDRIX_E2E_TIME_SCALE).
int scaled(int ms) {
  static const int factor = [] {
    if (const char* s = std::getenv("KALDRIX_E2E_TIME_SCALE")) {
      const int f = std::atoi(s);
      if (f >= 1 && f <= 100) return f;
    }
    return emulated() ? 4 : (kSanitized ? 3 : 2);
  }();
  return ms * factor;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Run::probe_lines() const {
  static const std::string prefix = "kaldrix-probe: ";
  std::vector<std::string> lines;
  for (const auto& line : lines_of(err))
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  return lines;
}

std::string Run::describe() const {
  std::ostringstream s;
  s << "exit " << status;
  if (signal) s << ", signal " << signal;
  if (timed_out) s << ", killed at the deadline";
  s << "\n--- stderr ---\n" << err << "--- stdout (" << out.size() << " bytes) ---\n"
    << out.substr(0, 2000);
  return s.str();
}

namespace {
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}
}  // namespace

namespace {
// A pseudo-terminal as a pipe would be: [0] the master side to read, [1] the slave side for the
// child. Raw, so that line ends are not translated.
bool terminal_pair(int fds[2]) {
  const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return false;
  const char* name = ::grantpt(m) == 0 && ::unlockpt(m) == 0 ? ::ptsname(m) : nullptr;
  const int s = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (s < 0) {
    ::close(m);
    return false;
  }
  termios t;
  if (::tcgetattr(s, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
  }
  fds[0] = m;
  fds[1] = s;
  return true;
}
}  // namespace

Process::Process(const std::vector<std::string>& argv, int timeout_ms, bool error_on_terminal) {
  deadline_ms_ = now_ms() + scaled(timeout_ms);
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    run_.err = std::string("pipe: ") + std::strerror(errno);
    done_ = true;
    return;
  }
  if (error_on_terminal ? !terminal_pair(err_pipe) : ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run_.err = std::string("pipe: ") + std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    done_ = true;
    return;
  }
  std::string error;
  pid_ = spawn(argv, out_pipe[1], err_pipe[1], error);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  output_fds[0] = out_pipe[0];
  output_fds[1] = err_pipe[0];
  if (pid_ < 0) {
    run_.err = error;
    reap(false);
  }
}

void Process::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

Process::~Process() {
  if (!done_) reap(true);
}

void Process::reap(bool kill_it) {
  for (int& fd : output_fds)
    if (fd >= 0) ::close(fd), fd = -1;
  if (pid_ > 0) {
    if (kill_it) ::kill(pid_, SIGKILL);
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    decode(wstatus, run_);
    pid_ = -1;
  }
  done_ = true;
}

bool Process::pump(int ms) {
  if (done_) return true;
  const std::int64_t left = deadline_ms_ - now_ms();
  if (left <= 0) {
    run_.timed_out = true;
    reap(true);
    return true;
  }
  pollfd p[2];
  std::string* sinks[2];
  nfds_t n = 0;
  for (int i = 0; i < 2; ++i)
    if (output_fds[i] >= 0) {
      p[n] = {output_fds[i], POLLIN, 0};
      sinks[n++] = i == 0 ? &run_.out : &run_.err;
    }
  const int wait = static_cast<int>(std::min<std::int64_t>(ms, left));
  if (n == 0) {
    // Its output is closed; it is about to end, or it lingers until the deadline.
    int wstatus = 0;
    const pid_t w = ::waitpid(pid_, &wstatus, WNOHANG);
    if (w == pid_) {
      decode(wstatus, run_);
      pid_ = -1;
      done_ = true;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 2)));
    return false;
  }
  if (::poll(p, n, wait) <= 0) return false;
  for (nfds_t i = 0; i < n; ++i) {
    if (p[i].revents == 0) continue;
    char buf[65536];
    const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
    if (got > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      for (int& fd : output_fds)
        if (fd == p[i].fd) ::close(fd), fd = -1;
    }
  }
  return false;
}

const Run& Process::finish() {
  while (!pump(50)) {
  }
  return run_;
}

void finish_all(std::vector<std::unique_ptr<Process>>& processes) {
  for (;;) {
    std::vector<pollfd> p;
    bool all_done = true;
    for (auto& proc : processes) {
      if (proc->pump(0)) continue;
      all_done = false;
      for (int fd : proc->output_fds)
        if (fd >= 0) p.push_back({fd, POLLIN, 0});
    }
    if (all_done) return;
    if (p.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    else
      ::poll(p.data(), p.size(), 20);
  }
}

Run run(const std::vector<std::string>& argv, int timeout_ms) {
  Process p(argv, timeout_ms);
  return p.finish();
}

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
    argv.insert(argv.end(), {"--tcp", "127.0.0.1:0"});
  }
  argv.insert(argv.end(), options.begin(), options.end());

  int out_pipe[2];
  const int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err_fd < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    error_ = std::string("cannot set up the simulator's output: ") + std::strerror(errno);
    if (err_fd >= 0) ::close(err_fd);
    ready_ = true;
    return;
  }
  pid_ = spawn(argv, out_pipe[1], err_fd, error_);
  ::close(out_pipe[1]);
  ::close(err_fd);
  out_ = out_pipe[0];
  if (pid_ < 0) ready_ = true;
}

// It says where it serves in its first line: "kaldrix-sim: slave 1 on /dev/pts/3 (RTU), link
// PATH" or "kaldrix-sim: slave 1 on 127.0.0.1:40123 (Modbus TCP)".
void Sim::wait_ready() {
  if (ready_) return;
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
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::milliseconds(scaled(5000));
  int wstatus;
  while (::waitpid(pid_, &wstatus, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
    if (!active.empty() && (next == trials.size() || active.size() >= jobs))
      ::poll(p.data(), p.size(), p.empty() ? 2 : 20);
  }
}

// ---- lines ----

Pty::Pty() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
  const char* name = ::ptsname(master_);
  if (name != nullptr) device_ = name;
}

Pty::~Pty() {
  if (master_ >= 0) ::close(master_);
}

// ---- files ----

namespace {
struct TempDir {
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/kaldrix-e2e-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) path = buf.data();
  }
  ~TempDir() {
    if (path.empty()) return;
    ::nftw(path.c_str(),
           [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  std::string path;
};
}  // namespace

const std::string& temp_dir() {
  static TempDir dir;
  return dir.path;
}

std::string temp_path(const std::string& name) { return temp_dir() + "/" + name; }

std::string unique_path(const std::string& stem) {
  static int serial = 0;
  return temp_path(stem + "-" + std::to_string(++serial));
}

std::string write_file(const std::string& name, const std::string& content) {
  const std::string path = temp_path(name);
  // Directories below the temporary one, for per-model files under ini/.
  for (auto slash = temp_dir().size() + 1; (slash = path.find('/', slash)) != std::string::npos; ++slash)
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- images and records ----

const std::string& DistinctImage::file() {
  static const std::string path = [] {
    std::string s = "# every register holds a value no other register holds\n";
    for (unsigned a = 0; a < 4199; ++a)
      if (a < 1184 || a >= 4096) s += std::to_string(a) + " " + std::to_string(value(a)) + "\n";
    return write_file("distinct-image.txt", s);
  }();
  return path;
}

std::vector<std::uint16_t> record_registers(const std::string& record) {
  std::vector<std::uint16_t> words;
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
  if (words.size() != 1184 + 103) return false;
  for (unsigned i = 0; i < words.size(); ++i) {
    const unsigned address = i < 1184 ? i : 4096 + (i - 1184);
    if (words[i] != value(address)) return false;
  }
  return true;
}

}  // namespace e2e
