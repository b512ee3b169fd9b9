#include "progress.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace kaldrix::probe {

ProgressLine::ProgressLine(int terminal_fd) : fd_(terminal_fd) {}

ProgressLine::~ProgressLine() {
  if (reader_.joinable()) reader_.join();
  std::lock_guard<std::mutex> lock(mu_);
  if (pipe_r_ >= 0) {
    drain_locked();
    if (!partial_.empty()) put_locked(partial_ + "\n");
    ::close(pipe_r_);
  }
  erase_locked();
}

int ProgressLine::pass_through() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  pipe_r_ = p[0];
  ::fcntl(pipe_r_, F_SETFL, ::fcntl(pipe_r_, F_GETFL) | O_NONBLOCK);
  // Room for what the driver says before there is a reader; best effort.
  ::fcntl(pipe_r_, F_SETPIPE_SZ, 1 << 20);
  return p[1];
}

void ProgressLine::start_reader() {
  if (pipe_r_ < 0 || reader_.joinable()) return;
  // Every read happens under the lock, so that a line of the probe's own never overtakes what
  // the driver wrote before it.
  reader_ = std::thread([this] {
    for (;;) {
      pollfd w{pipe_r_, POLLIN, 0};
      if (::poll(&w, 1, -1) < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (w.revents & POLLIN) drain_locked();
      if ((w.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(w.revents & POLLIN)) return;
    }
  });
}

void ProgressLine::update(const std::string& status) {
  std::lock_guard<std::mutex> lock(mu_);
  drain_locked();
  status_ = status;
  draw_locked();
}

void ProgressLine::line(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  drain_locked();
  erase_locked();
  put_locked(text + "\n");
}

void ProgressLine::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  drain_locked();
  erase_locked();
}

void ProgressLine::drain_locked() {
  if (pipe_r_ < 0) return;
  char buf[4096];
  std::string whole;
  for (;;) {
    const ssize_t n = ::read(pipe_r_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial_.append(buf, static_cast<std::size_t>(n));
    const auto end = partial_.rfind('\n');
    if (end != std::string::npos) {
      whole += partial_.substr(0, end + 1);
      partial_.erase(0, end + 1);
    }
  }
  if (whole.empty()) return;
  const bool was_shown = shown_;
  erase_locked();
  put_locked(whole);
  if (was_shown) draw_locked();
}

void ProgressLine::put_locked(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that is gone: nothing to show it on
    done += static_cast<std::size_t>(n);
  }
}

void ProgressLine::erase_locked() {
  if (!shown_) return;
  put_locked("\r\033[K");
  shown_ = false;
}

void ProgressLine::draw_locked() {
  // A line wider than the terminal wraps, and a carriage return then goes back to the wrong row.
  std::string text = status_;
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && text.size() >= ws.ws_col)
    text.resize(ws.ws_col - 1u);
  put_locked("\r" + text + "\033[K");
  shown_ = true;
}

}  // namespace kaldrix::probe
