/*
 * Puts text on standard error by three routes: say() directly, RefusalLog through say() after a
 * per-client time check, and DriverOutput from what arrives on standard output. With no file name,
 * DriverOutput::start() makes a pipe and a thread, where run() cuts the bytes into lines and
 * line_to_stderr() rations them; with one, the lines bypass both. RefusalLog guards its map with a
 * mutex, while the driver counters have no lock: they belong to the reader thread, and stop()
 * looks at them only after joining it.
 */
#include "log.h"

#include "plugin_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kaldrix::agent {
namespace {

// Carries on after a short write or an interrupting signal. Any other failure drops the rest
// silently, as there is nowhere left to report it.
void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// What the journal gets of the driver when no file is given: enough to see that it speaks and
// what about, not a line per unit per second for months.
constexpr unsigned kDriverLinesPerMinute = 10;
constexpr std::size_t kLongestLine = 1024;
constexpr std::size_t kRefusalEntries = 4096;

}  // namespace

void say(const std::string& line) {
  std::string text = "kaldrix-agent: ";
  text.reserve(text.size() + line.size() + 1);
  for (char c : line) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative where char is signed and get
    // escaped as control characters. A newline, 0x0a, comes out as \x0a.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      text += "\\x";
      text += hex[u >> 4];
      text += hex[u & 15];
    } else {
      text += c;
    }
  }
  text += '\n';
  write_all(STDERR_FILENO, text.data(), text.size());
}

void RefusalLog::refused(const std::string& peer, const std::string& kind,
                         const std::string& line) {
  // The last colon, because an IPv6 address has colons of its own: "[::1]:5000" gives "[::1]".
  const auto colon = peer.rfind(':');
  const std::string address = colon == std::string::npos ? peer : peer.substr(0, colon);
  const auto now = Clock::now();
  std::uint64_t unsaid = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto key = std::make_pair(address, kind);
    auto it = entries_.find(key);
    // The window runs from the last line said, and counted refusals do not extend it. Of five
    // refusals within a minute the first is said and four are counted; the next one after the
    // minute reports "4 more".
    if (it != entries_.end() && now - it->second.said < window_) {
      ++it->second.unsaid;
      return;
    }
    if (it == entries_.end()) {
      // Many addresses (a scan, IPv6 privacy addresses): forget those whose minute is over.
      if (entries_.size() >= kRefusalEntries)
        for (auto e = entries_.begin(); e != entries_.end();)
          e = now - e->second.said >= window_ && e->second.unsaid == 0 ? entries_.erase(e)
                                                                       : std::next(e);
      // Still full of entries that cannot be forgotten: a new key is neither said nor counted,
      // which bounds the map.
      if (entries_.size() >= kRefusalEntries) return;
      it = entries_.emplace(key, Entry{}).first;
    }
    unsaid = it->second.unsaid;
    it->second.said = now;
    it->second.unsaid = 0;
  }
  // Said after the lock is released, so a slow standard error does not hold up other threads in
  // the map.
  say(line + (unsaid == 0 ? ""
                          : " (and " + std::to_string(unsaid) + " more like it from " + address +
                                " in the minute before, not said)"));
}

DriverOutput::~DriverOutput() { stop(); }

bool DriverOutput::start(const std::string& file, std::string& error) {
  path_ = file;
  if (!file.empty()) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) {
      error = "--log " + file + ": cannot open for appending: " + std::strerror(errno);
      return false;
    }
    // A file takes the driver's lines as they are: straight there, with no pipe and no thread
    // to wake for every line (the driver writes one a round).
    const bool pointed = smdhost::point_stdout_at(fd, nullptr, error);
    ::close(fd);
    return pointed;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe for the driver's lines: ") + std::strerror(errno);
    return false;
  }
  if (!smdhost::point_stdout_at(fds[1], nullptr, error)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  ::close(fds[1]);
  // Set before the thread starts, because run() reads it without a lock.
  read_fd_ = fds[0];
  thread_ = std::thread([this] { run(); });
  return true;
}

bool DriverOutput::reopen(std::string& error) {
  if (path_.empty()) return true;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) {
    error = path_ + ": cannot open for appending: " + std::strerror(errno) +
            "; writing on to the old file";
    return false;
  }
  // Lines already written are in the old file; the next go to the new one.
  const bool pointed = smdhost::point_stdout_at(fd, nullptr, error);
  ::close(fd);
  if (!pointed) error += "; writing on to the old file";
  return pointed;
}

void DriverOutput::stop(bool tell) {
  if (!thread_.joinable() && path_.empty()) return;
  // The pipe's only writing end is standard output: replacing it ends the reader.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  } else {
    ::close(STDOUT_FILENO);
  }
  if (!thread_.joinable()) return;
  // The reader sees the end of the pipe only after draining it, so the join waits for the last
  // lines and makes left_out_ readable here.
  thread_.join();
  ::close(read_fd_);
  read_fd_ = -1;
  if (tell && left_out_ > 0)
    say(std::to_string(left_out_) +
        " lines of the driver left out at the end (--log FILE keeps them all)");
}

// `line` and `cut` outlive each read, since a line may span several. A 3000-byte line keeps its
// first 1024 bytes plus one "...", and the rest is skipped up to the newline.
void DriverOutput::run() {
  std::vector<char> buf(16384);
  std::string line;
  bool cut = false;
  for (;;) {
    const ssize_t n = ::read(read_fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[static_cast<std::size_t>(i)];
      if (c == '\n') {
        line_to_stderr(line);
        line.clear();
        cut = false;
      } else if (line.size() < kLongestLine) {
        line += c;
      } else if (!cut) {
        line += "...";
        cut = true;
      }
    }
  }
  // Last words without a newline still count as a line.
  if (!line.empty()) line_to_stderr(line);
}

void DriverOutput::line_to_stderr(const std::string& line) {
  const auto now = std::chrono::steady_clock::now();
  // The window turns over only when a line arrives: of 60 lines in a minute 10 pass, and the 50
  // left out are reported just ahead of the next line after it.
  if (now - window_start_ >= std::chrono::minutes(1)) {
    if (left_out_ > 0)
      say(std::to_string(left_out_) +
          " lines of the driver left out in the last minute (--log FILE "
          "keeps them all)");
    window_start_ = now;
    window_lines_ = 0;
    left_out_ = 0;
  }
  if (window_lines_ >= kDriverLinesPerMinute) {
    ++left_out_;
    return;
  }
  ++window_lines_;
  const std::string text = line + "\n";
  write_all(STDERR_FILENO, text.data(), text.size());
}

}  // namespace kaldrix::agent
