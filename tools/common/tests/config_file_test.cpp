/*
 * Checks that load_json_config accepts strict JSON files within its limits of size and depth and
 * answers anything else with a status and one line of text. Each test works in a temporary
 * directory of its own. One test runs through a table of files, the other uses up the file
 * descriptors to show that a shortage on the machine gets a different status, and so a different
 * exit code, than a bad file.
 */
#include "config_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kaldrix::tools {
namespace {

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs this writable string, which afterwards holds
    // the name of the new directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "kx-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed cleanup cannot fail the test.
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content) const {
    // The stream is a temporary that closes at the end of the statement, so the content is written
    // out before the path is returned.
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }
  std::string dir_;
};

// nested(2) is "[[]]": valid JSON whose depth is the argument.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(ConfigFile, HostileFilesAndTextsAreRefusedWithOneLine) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    ReadStatus status;
    std::string error;  // the whole line, or how it begins when it ends in '*'
  };
  const Case cases[] = {
      {write("good.json", "{\"appSetting\": {\"b_mode\": 3}}\n"), ReadStatus::ok, ""},
      {path("missing.json"), ReadStatus::bad, path("missing.json") + ": cannot read: No such file or directory"},
      {dir_, ReadStatus::bad, dir_ + ": is not a regular file (a directory)"},
      // Would wait for a writer for ever if opened plainly.
      {fifo, ReadStatus::bad, fifo + ": is not a regular file (a FIFO)"},
      // Would be read until memory runs out.
      {"/dev/zero", ReadStatus::bad, "/dev/zero: is not a regular file (a character device)"},
      {write("big.json", "[" + std::string(kMaxConfigBytes, ' ') + "]"), ReadStatus::bad,
       path("big.json") + ": is larger than 1048576 bytes"},
      {write("limit.json", "[" + std::string(kMaxConfigBytes - 2, ' ') + "]"), ReadStatus::ok, ""},
      {write("extra.json", "{\"a\": 1} {\"b\": 2}"), ReadStatus::bad,
       path("extra.json") + ": not JSON: Line 1, Column 10: Extra non-whitespace after JSON value."},
      {write("scalar.json", "42"), ReadStatus::bad, path("scalar.json") + ": not JSON: Line 1, Column 1: *"},
      {write("twice.json", "{\"a\": 1,\n \"a\": 2}"), ReadStatus::bad,
       path("twice.json") + ": not JSON: Line 2, Column 2: Duplicate key: 'a'"},
      {write("unclosed.json", "{\"appSetting\": {\"b_mode\": 1}\n"), ReadStatus::bad,
       path("unclosed.json") + ": not JSON: Line 2, Column 1: Missing ',' or '}' in object declaration"},
      {write("deep.json", nested(2000)), ReadStatus::bad,
       path("deep.json") + ": not JSON: Line 1, Column 65: nested deeper than 64 levels"},
      {write("deep-objects.json", "{\"a\":\n" + std::string(70, '{')), ReadStatus::bad,
       path("deep-objects.json") + ": not JSON: Line 2, Column 64: nested deeper than 64 levels"},
      {write("at-limit.json", nested(kMaxJsonDepth)), ReadStatus::ok, ""},
      // Brackets in strings are text, not nesting.
      {write("brackets.json", "{\"name\": \"" + std::string(500, '[') + "\\\"{\"}"), ReadStatus::ok, ""},
      // Nor behind an escaped quote, which does not end the string.
      {write("escaped.json", "{\"say\": \"\\\"" + std::string(100, '[') + "\\\"\"}"), ReadStatus::ok, ""},
  };
  for (const Case& c : cases) {
    Json::Value value;
    std::string error;
    EXPECT_EQ(load_json_config(c.path, value, error), c.status) << c.path << ": " << error;
    if (!c.error.empty() && c.error.back() == '*')
      EXPECT_EQ(error.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1));
    else
      EXPECT_EQ(error, c.error);
    // The JSON library formats its errors over several lines, so this holds only if the loader
    // joins them.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST_F(ConfigFile, OutOfFileDescriptorsIsTheMachineNotTheFile) {
  // Written first, because creating the file needs a descriptor too.
  const std::string good = write("good.json", "{}");
  // A low limit, so that using every descriptor is quick wherever the limit is generous.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered, and never above its old value, so the old one can be set again
  // without privileges.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  // Opens until open itself fails, which leaves no descriptor for the loader.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  Json::Value value;
  std::string error;
  const ReadStatus status = load_json_config(good, value, error);
  // Given back before the checks, since TearDown needs descriptors to empty the directory.
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(status, ReadStatus::exhausted);
  EXPECT_EQ(exit_status(status), 1);
  EXPECT_EQ(error, good + ": cannot read: Too many open files");
  EXPECT_EQ(exit_status(ReadStatus::bad), 2);
}

}  // namespace
}  // namespace kaldrix::tools
