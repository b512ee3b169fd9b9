/*
 * Reads a configuration file into memory and parses it as strict JSON, with each failure reported
 * as a status and a one-line message. The path is opened first and then judged through its
 * descriptor, the text is read up to a size limit, and the nesting is measured before jsoncpp,
 * whose parser recurses, sees it. Shortage of descriptors or memory stays separate from bad input
 * all the way to the exit status.
 */
#include "config_file.h"

#include <json/reader.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace kaldrix::tools {
namespace {

bool out_of_resources(int e) {
  return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS;
}

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

// EMFILE, ENFILE, ENOMEM and ENOBUFS give exhausted; another errno, such as ENOENT, counts as bad
// input.
ReadStatus failed(int e, const std::string& path, const std::string& what, std::string& error) {
  error = path + ": " + what + ": " + std::strerror(e);
  return out_of_resources(e) ? ReadStatus::exhausted : ReadStatus::bad;
}

// Owns one descriptor and closes it on every return path of the reader. Copying is deleted because
// two owners would close the same number twice; a negative value stands for a failed open and is
// not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Where the nesting first goes deeper than `limit`, as jsoncpp counts lines and columns; false
// when it never does. Brackets inside strings do not count.
bool too_deep(const std::string& text, int limit, int& line, int& column) {
  // A single pass with no recursion, so the depth of the input costs no stack here. It does not
  // check that brackets match; that is left to the parser.
  int depth = 0;
  bool in_string = false, escaped = false;
  line = 1;
  const char* line_start = text.data();
  for (const char* p = text.data(); p != text.data() + text.size(); ++p) {
    const char c = *p;
    if (c == '\n') {
      ++line;
      line_start = p + 1;
    }
    if (in_string) {
      // A backslash shields just the character after it: \" leaves the string open, while in \\"
      // the quote closes it.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == ']' || c == '}') --depth;
    else if ((c == '[' || c == '{') && ++depth > limit) {
      // With a limit of 64, the 65th bracket open at once is the one reported, its column counted
      // from 1.
      column = static_cast<int>(p - line_start) + 1;
      return true;
    }
  }
  return false;
}

}  // namespace

int exit_status(ReadStatus status) {
  switch (status) {
    case ReadStatus::ok: return 0;
    case ReadStatus::bad: return 2;
    case ReadStatus::exhausted: return 1;
  }
  return 1;
}

// Line breaks and tabs become blanks first, so that the next test can drop leading blanks and fold
// runs: "a\n\t b " comes out as "a b".
std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

ReadStatus read_config_file(const std::string& path, std::string& text, std::string& error,
                            std::size_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return failed(errno, path, "cannot read", error);
  struct stat st;
  // fstat asks about the descriptor already open, so the file judged is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return failed(errno, path, "cannot read", error);
  if (!S_ISREG(st.st_mode)) {
    error = path + ": is not a regular file (" + file_kind(st.st_mode) + ")";
    return ReadStatus::bad;
  }
  const std::string too_large = path + ": is larger than " + std::to_string(limit) + " bytes";
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    error = too_large;
    return ReadStatus::bad;
  }
  try {
    // Sized from fstat so that the usual file is read in place; the size is a first guess that the
    // loop corrects.
    text.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    // The file may grow while it is read; read one byte past the limit to see that.
    char extra;
    for (;;) {
      // Once the expected bytes are in, reads go to the single spare byte. A file that grew from
      // 100 to 103 bytes gets three such bytes appended, and the next read returns 0 and ends the
      // loop.
      char* at = done < text.size() ? &text[done] : &extra;
      const std::size_t want = done < text.size() ? text.size() - done : 1;
      const ssize_t n = ::read(fd.get(), at, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(errno, path, "cannot read", error);
      if (n == 0) break;
      if (at == &extra) {
        // A spare byte arriving when the text already holds `limit` bytes proves the file too
        // large, whatever fstat said.
        if (text.size() >= limit) {
          error = too_large;
          return ReadStatus::bad;
        }
        text.push_back(extra);
      }
      done += static_cast<std::size_t>(n);
    }
    // Cuts off the zero fill left over when the file shrank after fstat.
    text.resize(done);
  } catch (const std::bad_alloc&) {
    error = path + ": cannot read: out of memory";
    return ReadStatus::exhausted;
  }
  return ReadStatus::ok;
}

ReadStatus parse_json_config(const std::string& text, const std::string& name, Json::Value& out,
                             std::string& error) {
  int line = 0, column = 0;
  if (too_deep(text, kMaxJsonDepth, line, column)) {
    error = name + ": not JSON: Line " + std::to_string(line) + ", Column " +
            std::to_string(column) + ": nested deeper than " + std::to_string(kMaxJsonDepth) +
            " levels";
    return ReadStatus::bad;
  }
  try {
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    // The scan above keeps the reader within this; it stays as a second guard of the stack.
    builder["stackLimit"] = kMaxJsonDepth + 1;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    Json::Value value;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
      // jsoncpp: "* Line 2, Column 1\n  Syntax error: ...\n" per error; the first says enough.
      std::string why = errors;
      if (why.rfind("* ", 0) == 0) why.erase(0, 2);
      const auto next = why.find("\n* ");
      if (next != std::string::npos) why.erase(next);
      for (std::size_t at; (at = why.find("\n  ")) != std::string::npos;) why.replace(at, 3, ": ");
      error = name + ": not JSON: " + one_line(why);
      return ReadStatus::bad;
    }
    // Reached only after a full parse, so a syntax error leaves the caller's `out` as it was.
    out = std::move(value);
  } catch (const std::bad_alloc&) {
    error = name + ": out of memory while parsing";
    return ReadStatus::exhausted;
  } catch (const std::exception& e) {
    error = name + ": not JSON: " + one_line(e.what());
    return ReadStatus::bad;
  }
  return ReadStatus::ok;
}

ReadStatus load_json_config(const std::string& path, Json::Value& out, std::string& error) {
  std::string text;
  const ReadStatus read = read_config_file(path, text, error);
  // The status is passed on unchanged, so exhausted is still told from bad by the caller.
  if (read != ReadStatus::ok) return read;
  return parse_json_config(text, path, out, error);
}

}  // namespace kaldrix::tools
