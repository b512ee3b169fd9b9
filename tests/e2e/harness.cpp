#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

std::vector<std::string> emulator_prefix() {
  std::vector<std::string> prefix;
  const char* e = std::getenv("KALDRIX_EMULATOR");
  if (e == nullptr) return prefix;
  std::istringstream words(e);
  for (std::string w; words >> w;) prefix.push_back(w);
  return prefix;
}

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

bool emulated() { return !emulator_prefix().empty(); }
int scaled(int ms) { return emulated() ? ms * 4 : ms; }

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

Run run(const std::vector<std::string>& argv, int timeout_ms) {
  Run r;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.err = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  std::string error;
  const pid_t pid = spawn(argv, out_pipe[1], err_pipe[1], error);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    r.err = error;
    return r;
  }

  const auto deadline = Clock::now() + std::chrono::milliseconds(scaled(timeout_ms));
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      r.timed_out = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);

  int wstatus = 0;
  if (r.timed_out) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
  } else {
    // Both pipes are closed; the process ends now or is made to.
    for (;;) {
      const pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
      if (w == pid) break;
      if (Clock::now() > deadline) {
        r.timed_out = true;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  decode(wstatus, r);
  return r;
}

Run probe(const std::vector<std::string>& args, int timeout_ms) {
  std::vector<std::string> argv{kProbe};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, timeout_ms);
}

// ---- the simulator process ----

Sim::Sim(Link link, const std::vector<std::string>& options) : link_(link) {
  static std::atomic<int> serial{0};
  const std::string name = "sim" + std::to_string(++serial);
  err_path_ = temp_path(name + ".err");
  std::vector<std::string> argv{kSim};
  if (link == Link::pty) {
    argv.insert(argv.end(), {"--pty", temp_path(name + ".pty")});
  } else {
    argv.insert(argv.end(), {"--tcp", "127.0.0.1:0"});
  }
  argv.insert(argv.end(), options.begin(), options.end());

  int out_pipe[2];
  const int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err_fd < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    error_ = std::string("cannot set up the simulator's output: ") + std::strerror(errno);
    if (err_fd >= 0) ::close(err_fd);
    return;
  }
  pid_ = spawn(argv, out_pipe[1], err_fd, error_);
  ::close(out_pipe[1]);
  ::close(err_fd);
  if (pid_ < 0) {
    ::close(out_pipe[0]);
    return;
  }

  // It says where it serves in its first line: "kaldrix-sim: slave 1 on /dev/pts/3 (RTU), link
  // PATH" or "kaldrix-sim: slave 1 on 127.0.0.1:40123 (Modbus TCP)".
  std::string line;
  const auto deadline = Clock::now() + std::chrono::milliseconds(scaled(10000));
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{out_pipe[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char c[256];
    const ssize_t n = ::read(out_pipe[0], c, sizeof c);
    if (n <= 0) break;
    line.append(c, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  const auto on = line.find(" on ");
  const auto end = line.find(' ', on == std::string::npos ? 0 : on + 4);
  if (line.find('\n') == std::string::npos || on == std::string::npos || end == std::string::npos) {
    error_ = "kaldrix-sim did not say where it serves: '" + line + "' " + log();
    return;
  }
  const std::string where = line.substr(on + 4, end - on - 4);
  if (link == Link::pty) {
    device_ = where;
  } else {
    const auto colon = where.rfind(':');
    port_ = std::atoi(where.c_str() + colon + 1);
    if (port_ <= 0) error_ = "kaldrix-sim gave no port: '" + line + "'";
  }
}

Sim::~Sim() {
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
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool Sim::alive() {
  if (pid_ <= 0) return false;
  int wstatus;
  const pid_t w = ::waitpid(pid_, &wstatus, WNOHANG);
  if (w == 0) return true;
  pid_ = -1;
  return false;
}

std::vector<std::string> Sim::link_args() const {
  if (link_ == Link::pty) return {"--device", device_};
  return {"--tcp", "127.0.0.1:" + std::to_string(port_)};
}

std::string Sim::log() const { return read_file(err_path_); }

// ---- lines and threads ----

Pty::Pty() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
  const char* name = ::ptsname(master_);
  if (name != nullptr) device_ = name;
}

Pty::~Pty() {
  if (master_ >= 0) ::close(master_);
}

void in_parallel(std::size_t n, const std::function<void(std::size_t)>& f) {
  std::atomic<std::size_t> next{0};
  const unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency() / 2));
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < n;) f(i);
    });
  for (auto& t : pool) t.join();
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

std::string DistinctImage::text() {
  std::string s = "# every register holds a value no other register holds\n";
  auto range = [&](unsigned first, unsigned count) {
    for (unsigned a = first; a < first + count; ++a)
      s += std::to_string(a) + " " + std::to_string(value(a)) + "\n";
  };
  range(0, 1184);
  range(4096, 103);
  return s;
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
