// Reading a per-model file: only a regular file, at most 1 MiB, handed to its reader whole.
//
// The file's reader's own error types carry every refusal, so that the host sees one kind of
// configuration fault whatever went wrong.
#pragma once

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <yaml-cpp/yaml.h>

#include "yaml_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <sstream>
#include <string>
#include <type_traits>

namespace kaldrix {
namespace settings_detail {

inline bool PathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// What the search for a per-model file finds at one candidate path.
enum class PathKind {
  kAbsent,   // nothing there, nor a directory on the way: the search goes on
  kPresent,  // something resolves there; its reader refuses it if it is not a regular file
  kBroken,   // a name is there but does not resolve (dangling symlink, loop, no permission)
};

struct PathStatus {
  PathKind kind = PathKind::kAbsent;
  std::string reason;  // for kBroken only: one line saying why
};

// Tells a missing file from one that is there and cannot be reached, which access() lumps
// together. Symlinks are followed: a link to the real table is a normal deployment.
inline PathStatus PathState(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {PathKind::kPresent, {}};
  const int error = errno;
  switch (error) {
    case EOVERFLOW:  // there, but past 2 GiB on a 32-bit box: the reader refuses its size
      return {PathKind::kPresent, {}};
    case ENOENT:
    case ENOTDIR:
      // The last name itself being there (so a symlink) means its target is missing.
      if (::lstat(path.c_str(), &st) == 0)
        return {PathKind::kBroken, "dangling symbolic link"};
      return {PathKind::kAbsent, {}};
    case ELOOP:
      return {PathKind::kBroken, "symbolic link loop"};
    case EACCES:
      return {PathKind::kBroken, "permission denied"};
    case ENAMETOOLONG:
      return {PathKind::kBroken, "name too long"};
    default:
      return {PathKind::kBroken, "cannot be examined (errno " + std::to_string(error) + ")"};
  }
}

// The largest real per-model table is a few tens of KiB; a bigger file is a mistake or an attack,
// and reading it whole would take the memory of the host's box.
constexpr std::size_t kMaxModelFileBytes = 1024 * 1024;

enum class ReadResult { kRead, kCannotOpen, kTooLarge };

// Reads the file at `path` whole if it is a regular file of at most the limit. It is opened once,
// without blocking (a pipe with no writer would hold the host's thread for ever), and judged by
// the descriptor it is read from, so that a name swapped for a pipe or a device after it was
// looked at is refused unread. The size it reports is only a first refusal: a file can grow while
// it is read, and one under /proc says 0. Reading stops one chunk past the limit.
inline ReadResult ReadRegularFile(const std::string& path, std::string& text) {
  // No O_NOFOLLOW: a link to the real table is a normal deployment, and the descriptor's own
  // type is what keeps pipes and devices out. O_NOCTTY: a terminal never becomes the host's.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)  // a size past 2 GiB overflows a 32-bit box's open
    return errno == EOVERFLOW ? ReadResult::kTooLarge : ReadResult::kCannotOpen;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return errno == EOVERFLOW ? ReadResult::kTooLarge : ReadResult::kCannotOpen;
  if (!S_ISREG(st.st_mode)) return ReadResult::kCannotOpen;
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > kMaxModelFileBytes)
    return ReadResult::kTooLarge;
  // In chunks, into the string itself: no large buffer on a host thread's stack.
  constexpr std::size_t kChunk = 4096;
  std::size_t size = 0;
  text.clear();
  for (;;) {
    text.resize(size + kChunk);
    const ssize_t got = ::read(fd, &text[size], kChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      text.clear();
      return ReadResult::kCannotOpen;  // EAGAIN too: a /proc file that would block
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
    if (size > kMaxModelFileBytes) {
      text.clear();
      return ReadResult::kTooLarge;
    }
  }
  text.resize(size);
  return ReadResult::kRead;
}

// Reads a per-model file whole, or refuses it. Only a regular file is read: on a directory the
// readers fail outside their own exception types, a pipe or a device may block or never end, and
// a device is not even opened (opening a watchdog or a serial line already acts on it). One read
// gives the nesting guard and the reader the same bytes.
inline ReadResult ReadModelFile(const std::string& path, std::string& text) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return errno == EOVERFLOW ? ReadResult::kTooLarge : ReadResult::kCannotOpen;
  if (!S_ISREG(st.st_mode)) return ReadResult::kCannotOpen;
  return ReadRegularFile(path, text);
}

inline std::string TooLargeText() {
  return "file larger than " + std::to_string(kMaxModelFileBytes) + " bytes";
}

// yaml-cpp 0.7 names the file in its BadFile error; 0.6 takes no argument.
template <typename E = YAML::BadFile>
E YamlBadFile(const std::string& path) {
  if constexpr (std::is_constructible<E, const std::string&>::value)
    return E(path);
  else
    return E();
}

inline YAML::Node LoadYamlFile(const std::string& path) {
  std::string text;
  switch (ReadModelFile(path, text)) {
    case ReadResult::kCannotOpen:
      throw YamlBadFile(path);
    case ReadResult::kTooLarge:
      throw YAML::ParserException(YAML::Mark::null_mark(), TooLargeText() + ": " + path);
    case ReadResult::kRead:
      break;
  }
  // The YAML reader recurses once per nesting level and overflows a host thread's stack long
  // before its own depth limit: deeper texts get its parse error before it sees them.
  CheckYamlNesting(text);
  return YAML::Load(text);
}

inline boost::property_tree::ptree LoadIniFile(const std::string& path) {
  using boost::property_tree::ini_parser_error;
  std::string text;
  switch (ReadModelFile(path, text)) {
    case ReadResult::kCannotOpen:
      throw ini_parser_error("cannot open file", path, 0);
    case ReadResult::kTooLarge:
      throw ini_parser_error(TooLargeText(), path, 0);
    case ReadResult::kRead:
      break;
  }
  // A UTF-8 byte order mark, as editors on the operators' desks write it, is not part of the first
  // line; the YAML reader skips it on its own, the INI reader would take it for a key.
  static const char kBom[] = "\xEF\xBB\xBF";
  if (text.compare(0, sizeof kBom - 1, kBom) == 0) text.erase(0, sizeof kBom - 1);
  boost::property_tree::ptree ini;
  std::istringstream in(text);
  try {
    boost::property_tree::ini_parser::read_ini(in, ini);
  } catch (const ini_parser_error& e) {
    throw ini_parser_error(e.message(), path, e.line());  // named as the reader names a file
  }
  return ini;
}

}  // namespace settings_detail
}  // namespace kaldrix
