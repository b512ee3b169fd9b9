// A unit's history: every delivered record appended to one file in a frame of its own (a mark, its
// length and a checksum), rotated to FILE.1 when it would grow past its cap, and the last sound
// record read back at start. A torn, damaged or foreign record fails its frame and is never
// restored.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kaldrix/record.h"

namespace kaldrix::agent {

using kaldrix::kRecordSize;
// Mark, length and checksum, ahead of each record.
constexpr std::size_t kFrameHeader = 12;
constexpr std::size_t kFrameSize = kFrameHeader + kRecordSize;

// What a scrape shows of one history.
struct HistoryHealth {
  bool kept = false;     // a history file is configured
  bool failing = false;  // the last append failed
  std::uint64_t errors = 0;
};

class History {
 public:
  History() = default;
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Opens (creating) `path` for appending and locks it, so that a second agent given the same
  // file is refused. What follows its last sound frame (a crash mid-write) is cut off; a file
  // holding no frame at all (an older agent's unframed records, or none of ours) is moved aside to
  // `path`.unframed and never restored from. False with `error`.
  bool open(const std::string& path, std::uint64_t max_bytes, std::string& error);
  bool is_open() const { return fd_ >= 0; }
  // Appends one record, rotating first when the cap would be passed, and making the file again if
  // it was deleted or moved. False when it could not be written. `error` gets a line to say only
  // when that changes: the first failure, another cause, or writing again after failures.
  bool append(const void* record, std::size_t size, std::string& error);
  void close();
  const std::string& path() const { return path_; }
  // From any thread.
  HistoryHealth health() const;

  // The last sound record of `path`, else of `path`.1; false when neither holds one.
  static bool last_record(const std::string& path, std::string& record, std::string& from);
  // `record` in its frame, as append writes it.
  static std::string frame(const void* record, std::size_t size);

 private:
  bool reopen(std::string& error);
  bool write_frame(const std::string& frame, std::string& error);

  int fd_ = -1;
  std::string path_;
  std::uint64_t max_bytes_ = 0;
  std::uint64_t size_ = 0;
  std::string failure_;  // the cause said last; empty while writing works
  std::atomic<bool> failing_{false};
  std::atomic<std::uint64_t> errors_{0};
};

}  // namespace kaldrix::agent
