#include "history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kaldrix::agent {
namespace {

std::string why() { return std::strerror(errno); }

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

// The last whole record of one file; false when it holds none or is no regular file.
bool last_of(const std::string& path, std::string& record) {
  // Never waits: a FIFO put in its place is refused, not read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) >= kRecordSize;
  if (ok) {
    const off_t whole = st.st_size - st.st_size % static_cast<off_t>(kRecordSize);
    record.assign(kRecordSize, '\0');
    ok = ::pread(fd, &record[0], kRecordSize, whole - static_cast<off_t>(kRecordSize)) ==
         static_cast<ssize_t>(kRecordSize);
  }
  ::close(fd);
  return ok;
}

}  // namespace

History::~History() { close(); }

bool History::open(const std::string& path, std::uint64_t max_bytes, std::string& error) {
  close();
  path_ = path;
  max_bytes_ = max_bytes < kRecordSize ? kRecordSize : max_bytes;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd_ < 0) {
    error = path + ": cannot open for appending: " + why();
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  ::fcntl(fd_, F_SETFL, O_APPEND);
  size_ = static_cast<std::uint64_t>(st.st_size);
  if (const std::uint64_t torn = size_ % kRecordSize; torn != 0) {
    if (::ftruncate(fd_, static_cast<off_t>(size_ - torn)) != 0) {
      error = path + ": cannot cut off a torn last record: " + why();
      close();
      return false;
    }
    size_ -= torn;
  }
  return true;
}

bool History::append(const void* record, std::size_t size, std::string& error) {
  if (fd_ < 0) return true;
  if (size_ + size > max_bytes_ && size_ > 0) {
    const std::string old = path_ + ".1";
    if (::rename(path_.c_str(), old.c_str()) != 0) {
      error = path_ + ": cannot rotate to " + old + ": " + why();
      return false;
    }
    ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    size_ = 0;
    if (fd_ < 0) {
      error = path_ + ": cannot open for appending: " + why();
      return false;
    }
  }
  if (!write_all(fd_, static_cast<const char*>(record), size)) {
    error = path_ + ": cannot append: " + why();
    // A part written would shift every later record: cut it off again.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {}
    return false;
  }
  size_ += size;
  return true;
}

void History::close() {
  if (fd_ >= 0) {
    ::fdatasync(fd_);
    ::close(fd_);
  }
  fd_ = -1;
}

bool History::last_record(const std::string& path, std::string& record, std::string& from) {
  for (const std::string& p : {path, path + ".1"}) {
    if (last_of(p, record)) {
      from = p;
      return true;
    }
  }
  return false;
}

}  // namespace kaldrix::agent
