/*
 * Starts child processes, follows them to their end, and keeps the tests' temporary files. Both
 * Child and Process start through spawn: Child sends output where its Streams say, while Process
 * captures it through pipes that pump empties step by step until the child ends or its deadline
 * passes. Once a child has been waited for, pid_ or status_ records it, so no signal goes to a
 * process number the system may have reused. Process scales its time-out itself; Child::wait takes
 * its milliseconds as given.
 */
#include "test_process.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// A child ended by a signal leaves status at its initial value and sets only signal.
void decode(int wstatus, Run& r) {
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
}

}  // namespace

std::vector<std::string> emulator_prefix() {
  std::vector<std::string> prefix;
  const char* e = std::getenv("KALDRIX_EMULATOR");
  if (e == nullptr) return prefix;
  // Splits at white space only, so quotes don't hold an argument together.
  std::istringstream words(e);
  for (std::string w; words >> w;) prefix.push_back(w);
  return prefix;
}

bool emulated() { return !emulator_prefix().empty(); }

// Time-outs and delays keep their ratios but grow where the machine is slow: an emulator, a
// sanitizer's run time, or a build machine busy with other work (KALDRIX_E2E_TIME_SCALE).
int scaled(int ms) {
  // Worked out once, on the first call; later changes to the environment have no effect.
  static const int factor = [] {
    if (const char* s = std::getenv("KALDRIX_E2E_TIME_SCALE")) {
      const int f = std::atoi(s);
      // Text that isn't a number reads as 0 and, like a value above 100, falls through to the
      // defaults below.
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

// ---- starting and ending children ----

std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    // The minimum turns "no more colons" into the end of the string. For "/usr/bin:/bin", at goes
    // 0, 9, 14, and 14 is past the length of 13, which ends the loop.
    const auto colon = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, colon - at) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return name;
}

pid_t spawn(const std::vector<std::string>& argv, const Streams& io, std::string& error,
            bool native) {
  std::vector<std::string> full = native ? std::vector<std::string>{} : emulator_prefix();
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // These pointers refer to the strings in full, which must therefore be complete by now and
  // outlive the spawn call.
  for (auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int create = O_WRONLY | O_CREAT | O_TRUNC;
  posix_spawn_file_actions_addopen(&actions, 0, io.in.c_str(), O_RDONLY, 0);
  if (io.out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, io.out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, io.out.c_str(), create, 0644);
  // The actions run in the child in the order added, so descriptor 1 is already in place when 2 is
  // made a copy of it. The copies made by dup2 survive the exec even where the original is
  // close-on-exec.
  if (io.err_to_out)
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else if (io.err_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, io.err_fd, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, io.err.c_str(), create, 0644);
  pid_t pid = -1;
  // Only a native command is looked up in PATH; otherwise the first word, the emulator's if there
  // is one, must be a usable path.
  const int rc = native ? ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                        : ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) {
    error = std::string("cannot start ") + args[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

int exit_status(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

int wait_or_kill(pid_t pid, int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int w = 0;
    // Asked before the deadline is checked, so even with ms at 0 a child that has already ended
    // gives its real status.
    const pid_t r = ::waitpid(pid, &w, WNOHANG);
    if (r == pid) return exit_status(w);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  int w = 0;
  // SIGKILL can't be caught, so this wait collects the child and leaves no zombie. The result is
  // -1 from here on, whatever the child did meanwhile.
  while (::waitpid(pid, &w, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

Child::Child(const std::vector<std::string>& argv, const Streams& io, bool native,
             int stop_signal)
    : stop_signal_(stop_signal) {
  pid_ = spawn(argv, io, error_, native);
}

Child::~Child() {
  // A status of -2 means not yet waited for; exit_status can't return it, as it gives 0 to 255 or
  // -1.
  if (pid_ <= 0 || status_ != -2) return;
  ::kill(pid_, stop_signal_);
  wait_or_kill(pid_, 10000);
}

bool Child::ended(int& status) {
  if (pid_ > 0 && status_ == -2) {
    int w = 0;
    const pid_t r = ::waitpid(pid_, &w, WNOHANG);
    if (r == pid_) status_ = exit_status(w);
    if (r < 0 && errno != EINTR) status_ = -1;
  }
  status = status_;
  // A child that never started counts as ended, so a caller looping on this doesn't hang.
  return pid_ <= 0 || status_ != -2;
}

int Child::wait(int ms) {
  if (pid_ > 0 && status_ == -2) status_ = wait_or_kill(pid_, ms);
  return status_;
}

void Child::signal(int sig) const {
  if (pid_ > 0 && status_ == -2) ::kill(pid_, sig);
}

// ---- children with their output captured ----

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
// A pseudo-terminal as a pipe would be: [0] the master side to read, [1] the slave side for the
// child. Raw, so that line ends are not translated.
bool terminal_pair(int fds[2]) {
  const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return false;
  // The slave's name may be used only after grantpt and unlockpt have succeeded.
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
  // Close-on-exec keeps other children from inheriting the write end; one that held it would delay
  // the end of output until it ended too.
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
  Streams io;
  io.out_fd = out_pipe[1];
  io.err_fd = err_pipe[1];
  std::string error;
  // The parent gives up its write ends right after this, or reading would never reach the end of
  // output.
  pid_ = spawn(argv, io, error);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  output_fds[0] = out_pipe[0];
  output_fds[1] = err_pipe[0];
  if (pid_ < 0) {
    run_.err = error;
    // With no pid there is nothing to wait for; this closes the read ends and marks the process
    // done.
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
    // What was read so far stays in the result; output still in the pipes is dropped.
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
  // Never waits beyond the deadline, however large ms is.
  const int wait = static_cast<int>(std::min<std::int64_t>(ms, left));
  if (n == 0) {
    // Its output is closed; it is about to end, or it lingers until the deadline.
    int wstatus = 0;
    // Reached only when both outputs have ended, so the exit status is collected after all output
    // was read.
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
  // A time-out and an interrupted poll are treated alike: nothing this time, the caller pumps
  // again.
  if (::poll(p, n, wait) <= 0) return false;
  for (nfds_t i = 0; i < n; ++i) {
    if (p[i].revents == 0) continue;
    char buf[65536];
    // At most one buffer per output and call; the rest waits for the next pump. A hang-up also
    // sets revents, so the end of output is seen here.
    const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
    if (got > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      // Errors count as the end as well: on Linux the master side of a terminal reports EIO, not
      // 0, once the slave side is closed.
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

// Takes what each process has without waiting, then waits on all their descriptors at once, so a
// quiet process doesn't hold up the others. The 20 ms limit lets deadlines be noticed even when no
// output comes.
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
  // Returned by value, as the result inside p goes away with it.
  return p.finish();
}

// ---- files ----

namespace {
struct TempDir {
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/kaldrix-e2e-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) path = buf.data();
  }
  // Depth first, because a directory must be empty to be removed; symbolic links are removed
  // themselves, not followed. If the directory couldn't be made, path is empty and nothing is
  // touched.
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
  // Made on first use, shared by the whole program, and removed when it exits normally.
  static TempDir dir;
  return dir.path;
}

std::string temp_path(const std::string& name) { return temp_dir() + "/" + name; }

std::string unique_path(const std::string& stem) {
  // One counter for all stems, giving "a-1" and then "b-2". It isn't synchronized, so calls belong
  // on one thread.
  static int serial = 0;
  return temp_path(stem + "-" + std::to_string(++serial));
}

std::string write_file(const std::string& name, const std::string& content) {
  // For "ini/a/b.ini" the loop makes ini and then ini/a; mkdir on one that exists just fails and
  // changes nothing.
  const std::string path = temp_path(name);
  // Directories below the temporary one, for per-model files under ini/.
  for (auto slash = temp_dir().size() + 1; (slash = path.find('/', slash)) != std::string::npos;
       ++slash)
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  // The stream is a temporary, so the file is flushed and closed before the path is returned.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that can't be opened gives an empty string, the same as an empty file.
  s << in.rdbuf();
  return s.str();
}

}  // namespace e2e
