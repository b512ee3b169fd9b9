#include "history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "log.h"

namespace kaldrix::agent {
namespace {

constexpr unsigned char kMark[4] = {'K', 'X', 'H', 'R'};
// How far back from its end a damaged file is searched for its last sound record.
constexpr off_t kScanBytes = 64 << 20;
constexpr std::size_t kWindow = 256 * 1024;

std::string why() { return std::strerror(errno); }

std::uint32_t get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t checksum(const void* data, std::size_t n) {
  boost::crc_32_type crc;
  crc.process_bytes(data, n);
  return crc.checksum();
}

// Whether a whole sound frame of a record starts at `p`, with `n` bytes readable from there.
bool sound(const unsigned char* p, std::size_t n) {
  return n >= kFrameSize && std::memcmp(p, kMark, sizeof kMark) == 0 &&
         get32(p + 4) == kRecordSize && get32(p + 8) == checksum(p + kFrameHeader, kRecordSize);
}

bool read_at(int fd, unsigned char* p, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    at += r;
  }
  return true;
}

// Where the last sound frame of an open file of `size` bytes starts; -1 when it holds none.
off_t last_frame(int fd, off_t size) {
  const off_t frame = static_cast<off_t>(kFrameSize);
  if (size < frame) return -1;
  std::vector<unsigned char> buf(kFrameSize);
  // A file only we wrote ends on a sound frame.
  if (read_at(fd, buf.data(), kFrameSize, size - frame) && sound(buf.data(), kFrameSize))
    return size - frame;
  // Else search it, frame by frame where they are sound and byte by byte where they are not.
  off_t last = -1;
  off_t pos = std::max<off_t>(0, size - kScanBytes);
  buf.resize(kWindow + kFrameSize);
  while (size - pos >= frame) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), size - pos));
    if (!read_at(fd, buf.data(), n, pos)) break;
    std::size_t i = 0;
    while (i + kFrameSize <= n) {
      if (sound(buf.data() + i, n - i)) {
        last = pos + static_cast<off_t>(i);
        i += kFrameSize;
        continue;
      }
      const void* next = std::memchr(buf.data() + i + 1, kMark[0], n - i - 1);
      i = next == nullptr
              ? n
              : static_cast<std::size_t>(static_cast<const unsigned char*>(next) - buf.data());
    }
    if (static_cast<off_t>(n) == size - pos) break;
    pos += static_cast<off_t>(i);  // past every start tried
  }
  return last;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int open_file(const std::string& path, int flags) {
  // Never waits: a FIFO put in its place is refused, not read.
  return ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
}

// A non-empty regular file at `path` with no sound frame in it: an older agent's unframed records
// or another program's file, moved aside rather than restored from or appended to.
void move_aside_if_unframed(const std::string& path) {
  const int fd = open_file(path, O_RDONLY);
  if (fd < 0) return;
  struct stat st {};
  const bool unframed = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                        last_frame(fd, st.st_size) < 0;
  ::close(fd);
  if (!unframed) return;
  const std::string aside = path + ".unframed";
  if (::rename(path.c_str(), aside.c_str()) == 0)
    say(path + ": holds no framed record (an older agent's history or not a history): moved to " +
        aside + ", not restored from");
  else
    say(path + ": holds no framed record and cannot be moved to " + aside + ": " + why());
}

}  // namespace

std::string History::frame(const void* record, std::size_t size) {
  std::string f(kFrameHeader + size, '\0');
  auto* p = reinterpret_cast<unsigned char*>(&f[0]);
  std::memcpy(p, kMark, sizeof kMark);
  put32(p + 4, static_cast<std::uint32_t>(size));
  put32(p + 8, checksum(record, size));
  std::memcpy(p + kFrameHeader, record, size);
  return f;
}

History::~History() { close(); }

bool History::reopen(std::string& error) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = open_file(path_, O_RDWR | O_CREAT | O_APPEND);
  if (fd_ < 0) {
    error = path_ + ": cannot open for appending: " + why();
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path_ + ": not a regular file";
  } else if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? path_ + ": in use by another kaldrix-agent (it holds its lock)"
                                 : path_ + ": cannot lock: " + why();
  } else {
    ::fcntl(fd_, F_SETFL, O_APPEND);
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
  }
  ::close(fd_);
  fd_ = -1;
  return false;
}

bool History::open(const std::string& path, std::uint64_t max_bytes, std::string& error) {
  close();
  path_ = path;
  max_bytes_ = std::max<std::uint64_t>(max_bytes, kFrameSize);
  failure_.clear();
  failing_ = false;
  move_aside_if_unframed(path);
  move_aside_if_unframed(path + ".1");
  if (!reopen(error)) return false;
  // What follows the last sound frame is a record torn by a crash: cut off, so that the next
  // record is not read as part of it.
  const off_t last = last_frame(fd_, static_cast<off_t>(size_));
  const std::uint64_t sound_end = last < 0 ? 0 : static_cast<std::uint64_t>(last) + kFrameSize;
  if (sound_end < size_) {
    if (::ftruncate(fd_, static_cast<off_t>(sound_end)) != 0) {
      error = path + ": cannot cut off a torn last record: " + why();
      close();
      return false;
    }
    size_ = sound_end;
  }
  return true;
}

bool History::write_frame(const std::string& f, std::string& cause) {
  // Deleted or moved away by someone: a new file where it is looked for.
  struct stat here {
  }, open{};
  if (::fstat(fd_, &open) != 0 || ::stat(path_.c_str(), &here) != 0 || here.st_ino != open.st_ino ||
      here.st_dev != open.st_dev) {
    if (!reopen(cause)) return false;
  }
  if (size_ + f.size() > max_bytes_ && size_ > 0) {
    const std::string old = path_ + ".1";
    if (::rename(path_.c_str(), old.c_str()) != 0) {
      cause = path_ + ": cannot rotate to " + old + ": " + why();
      return false;
    }
    if (!reopen(cause)) return false;
  }
  if (!write_all(fd_, f.data(), f.size())) {
    cause = path_ + ": cannot append: " + why();
    // A part written would leave a torn frame ahead of the next: cut it off again.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
    }
    return false;
  }
  size_ += f.size();
  return true;
}

bool History::append(const void* record, std::size_t size, std::string& error) {
  error.clear();
  if (path_.empty()) return true;  // no history kept
  std::string cause;
  const bool ok = (fd_ >= 0 || reopen(cause)) && write_frame(frame(record, size), cause);
  if (ok) {
    if (!failure_.empty()) error = path_ + ": records are written again";
    failure_.clear();
    failing_ = false;
    return true;
  }
  ++errors_;
  failing_ = true;
  if (cause != failure_) error = cause;
  failure_ = cause;
  return false;
}

void History::close() {
  if (fd_ >= 0) {
    ::fdatasync(fd_);
    ::close(fd_);
  }
  fd_ = -1;
}

HistoryHealth History::health() const {
  HistoryHealth h;
  h.kept = !path_.empty();
  h.failing = failing_.load();
  h.errors = errors_.load();
  return h;
}

bool History::last_record(const std::string& path, std::string& record, std::string& from) {
  for (const std::string& p : {path, path + ".1"}) {
    const int fd = open_file(p, O_RDONLY);
    if (fd < 0) continue;
    struct stat st {};
    const off_t at = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? last_frame(fd, st.st_size) : -1;
    bool ok = false;
    if (at >= 0) {
      record.assign(kRecordSize, '\0');
      ok = read_at(fd, reinterpret_cast<unsigned char*>(&record[0]), kRecordSize,
                   at + static_cast<off_t>(kFrameHeader));
    }
    ::close(fd);
    if (ok) {
      from = p;
      return true;
    }
  }
  return false;
}

}  // namespace kaldrix::agent
