// A unit's history: every delivered record appended to one file, rotated to FILE.1 when it would
// grow past its cap, and the last whole record read back at start.
#pragma once

#include <cstdint>
#include <string>

namespace kaldrix::agent {

constexpr std::size_t kRecordSize = 2585;

class History {
 public:
  History() = default;
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Opens (creating) `path` for appending; a torn last record (a crash mid-write) is cut off so
  // that every later record starts on a record boundary. False with `error`.
  bool open(const std::string& path, std::uint64_t max_bytes, std::string& error);
  bool is_open() const { return fd_ >= 0; }
  // Appends one record, rotating first when the cap would be passed. False with `error`.
  bool append(const void* record, std::size_t size, std::string& error);
  void close();
  const std::string& path() const { return path_; }

  // The last whole record of `path`, else of `path`.1; false when neither holds one.
  static bool last_record(const std::string& path, std::string& record, std::string& from);

 private:
  int fd_ = -1;
  std::string path_;
  std::uint64_t max_bytes_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace kaldrix::agent
