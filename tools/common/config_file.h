// Reading the tools' configuration files without trusting them: a path that is no regular file
// (a FIFO that never ends, /dev/zero) or a file too large is refused before it is read, and JSON
// is parsed strictly with a nesting limit that a small stack survives. Bad input is told from a
// machine out of resources, because the tools answer them with different exit statuses.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

namespace kaldrix::tools {

constexpr std::size_t kMaxConfigBytes = 1024 * 1024;
constexpr int kMaxJsonDepth = 64;

enum class ReadStatus {
  ok,
  bad,        // the file or its text is not a usable configuration: bad usage, exit status 2
  exhausted,  // no file descriptor, no memory: the machine, not the input; exit status 1
};

// 0, 2 or 1, as the tools exit.
int exit_status(ReadStatus status);

// Reads `path` whole into `text`. It must be a regular file of at most `limit` bytes; opening
// never waits (a FIFO without a writer is refused at once). On failure `error` is one line naming
// the path: "PATH: cannot read: No such file or directory", "PATH: is not a regular file (a
// FIFO)", "PATH: is larger than 1048576 bytes".
ReadStatus read_config_file(const std::string& path, std::string& text, std::string& error,
                            std::size_t limit = kMaxConfigBytes);

// Parses `text` as one JSON object or array with nothing but blanks after it, no member name
// twice, nested at most kMaxJsonDepth levels. On failure `error` is one line beginning with
// `name`: "NAME: not JSON: Line 2, Column 1: Missing ',' or '}' in object declaration".
ReadStatus parse_json_config(const std::string& text, const std::string& name, Json::Value& out,
                             std::string& error);

// Both of the above, the path as the name.
ReadStatus load_json_config(const std::string& path, Json::Value& out, std::string& error);

// Library messages may span lines and carry tabs; the tools' messages are one line each.
std::string one_line(const std::string& text);

}  // namespace kaldrix::tools
