#include "sim_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kaldrix::probe {
namespace {

kaldrix::sim::Server* g_server = nullptr;

extern "C" void stop_serving(int) {
  if (g_server != nullptr) g_server->stop();
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The child: serves until SIGTERM, which the probe sends at its end and the kernel sends when
// the probe dies. It reports its device, or why it has none, as one line on `report`, and leaves
// by _exit: the buffers and objects it shares with the probe are the probe's to flush and free.
[[noreturn]] void serve(const kaldrix::sim::Image& image, int slave, int report, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(0);
  // The probe's own descriptors (its report, the driver's output) are not the unit's.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
  }
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != report && fd != null) ::close(fd);
  kaldrix::sim::Link link;  // a pty, and no symbolic link to it
  kaldrix::sim::Server server(link, image, slave);
  g_server = &server;
  struct sigaction sa {};
  sa.sa_handler = stop_serving;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  std::string error;
  if (!server.open(error)) {
    write_all(report, "error " + error + "\n");
    ::_exit(1);
  }
  write_all(report, "device " + server.device() + "\n");
  ::close(report);
  const bool ok = server.run(error);
  g_server = nullptr;
  ::_exit(ok ? 0 : 1);
}

}  // namespace

bool SimChild::start(const kaldrix::sim::Image& image, int slave, std::string& error) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    error = std::string("cannot start its process: ") + std::strerror(errno);
    ::close(p[0]);
    ::close(p[1]);
    return false;
  }
  if (pid_ == 0) {
    ::close(p[0]);
    serve(image, slave, p[1], parent);
  }
  ::close(p[1]);
  // Its one line, or its end. The deadline is for a child that hangs before it speaks.
  std::string line;
  for (int waited_ms = 0; line.find('\n') == std::string::npos && waited_ms < 60000;) {
    pollfd w{p[0], POLLIN, 0};
    const int rc = ::poll(&w, 1, 100);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) {
      waited_ms += 100;
      continue;
    }
    char buf[256];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  line = line.substr(0, line.find('\n'));
  if (line.rfind("device ", 0) == 0) {
    device_ = line.substr(7);
    return true;
  }
  error = line.rfind("error ", 0) == 0 ? line.substr(6) : "its process ended without serving";
  return false;
}

SimChild::~SimChild() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kaldrix::probe
