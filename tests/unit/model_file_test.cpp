// Per-model files as the file system presents them: links, pipes, files without a size, and the
// readers' refusals.
#include "settings_support.h"

#include "model_file.h"

#include <boost/property_tree/ini_parser.hpp>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kaldrix_test {
namespace {

namespace sd = kaldrix::settings_detail;
namespace fs = std::filesystem;

// What the INI reader says of `path`: its message and the file it names, or "read".
std::string IniRefusal(const char* path) {
  try {
    sd::LoadIniFile(path);
  } catch (const boost::property_tree::ini_parser_error& e) {
    return e.message() + " (" + e.filename() + ")";
  }
  return "read";
}

// What the YAML reader says of `path`, or "read".
std::string YamlRefusal(const char* path) {
  try {
    sd::LoadYamlFile(path);
  } catch (const YAML::Exception& e) {
    return e.what();
  }
  return "read";
}

class ModelFile : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(ModelFile, PathStateTellsAbsentFromPresentAndBroken) {
  dir.write("ini/real.yaml", "AI:\n  a: 1,A\n");
  fs::create_directories(dir.path() / "ini/table.yaml");
  ASSERT_EQ(::mkfifo((dir.path() / "ini/pipe.yaml").c_str(), 0600), 0);
  fs::create_symlink("real.yaml", dir.path() / "ini/link.yaml");
  fs::create_symlink("link.yaml", dir.path() / "ini/link-of-link.yaml");
  fs::create_symlink("gone.yaml", dir.path() / "ini/dangling.yaml");
  fs::create_symlink("loop-b.yaml", dir.path() / "ini/loop-a.yaml");
  fs::create_symlink("loop-a.yaml", dir.path() / "ini/loop-b.yaml");
  fs::create_symlink("self.yaml", dir.path() / "ini/self.yaml");
  fs::create_symlink("missing-dir", dir.path() / "ini/mode");
  struct Case {
    const char* path;
    sd::PathKind kind;
    const char* reason;
  };
  const Case cases[] = {
      {"ini/none.yaml", sd::PathKind::kAbsent, ""},
      {"no-dir/12.yaml", sd::PathKind::kAbsent, ""},
      {"ini/real.yaml/12.yaml", sd::PathKind::kAbsent, ""},  // a file where a directory goes
      {"ini/mode/12.yaml", sd::PathKind::kAbsent, ""},       // a mode directory linked away
      {"ini/real.yaml", sd::PathKind::kPresent, ""},
      {"ini/link.yaml", sd::PathKind::kPresent, ""},
      {"ini/link-of-link.yaml", sd::PathKind::kPresent, ""},
      // There, and refused by the reader as it refuses any file that is not a regular one.
      {"ini/table.yaml", sd::PathKind::kPresent, ""},
      {"ini/pipe.yaml", sd::PathKind::kPresent, ""},
      {"ini/dangling.yaml", sd::PathKind::kBroken, "dangling symbolic link"},
      {"ini/loop-a.yaml", sd::PathKind::kBroken, "symbolic link loop"},
      {"ini/self.yaml", sd::PathKind::kBroken, "symbolic link loop"},
      {"ini/loop-a.yaml/12.yaml", sd::PathKind::kBroken, "symbolic link loop"},
  };
  for (const Case& c : cases) {
    const sd::PathStatus state = sd::PathState(c.path);
    EXPECT_EQ(state.kind, c.kind) << c.path;
    EXPECT_EQ(state.reason, c.reason) << c.path;
  }
}

// What the reader does with each kind of name, as it finds it when it opens it. A pipe with no
// writer is the file swapped for a pipe after the search looked at it: the read must return.
TEST_F(ModelFile, OnlyRegularFilesAreReadAndNothingBlocks) {
  dir.write("ini/real.yaml", "AI:\n  a: 1,A\n");
  ASSERT_EQ(::mkfifo((dir.path() / "ini/pipe.yaml").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "ini/table.yaml");
  fs::create_symlink("real.yaml", dir.path() / "ini/link.yaml");
  fs::create_symlink("pipe.yaml", dir.path() / "ini/link-to-pipe.yaml");
  fs::create_symlink("gone.yaml", dir.path() / "ini/dangling.yaml");
  fs::create_symlink("loop.yaml", dir.path() / "ini/loop.yaml");
  fs::create_symlink("/dev/zero", dir.path() / "ini/device.yaml");
  const struct {
    const char* path;
    bool read;
  } cases[] = {
      {"ini/real.yaml", true},          {"ini/link.yaml", true},
      {"ini/pipe.yaml", false},         {"ini/link-to-pipe.yaml", false},
      {"ini/table.yaml", false},        {"ini/device.yaml", false},
      {"ini/dangling.yaml", false},     {"ini/loop.yaml", false},
      {"ini/none.yaml", false},
  };
  for (const auto& c : cases) {
    const sd::ReadResult expected = c.read ? sd::ReadResult::kRead : sd::ReadResult::kCannotOpen;
    // The whole reader, which looks before it opens, and the read of the name as found at the
    // open.
    for (const auto read : {&sd::ReadModelFile, &sd::ReadRegularFile}) {
      std::string text = "left over";
      EXPECT_EQ(read(c.path, text), expected) << c.path;
      if (c.read) {
        EXPECT_EQ(text, "AI:\n  a: 1,A\n") << c.path;
      }
    }
  }
  // Each reader refuses with its own error type, as for any file it cannot open.
  EXPECT_THROW(sd::LoadYamlFile("ini/pipe.yaml"), YAML::BadFile);
  EXPECT_EQ(IniRefusal("ini/link-to-pipe.yaml"), "cannot open file (ini/link-to-pipe.yaml)");
}

// Files whose size says nothing of their length, as under /proc (size 0): read to the end when
// short, refused at the limit when longer, never read whole. The page map of a process is
// 8 bytes per page of its address space, far past the limit.
TEST_F(ModelFile, AFileLongerThanItsSizeStopsAtTheLimit) {
  struct stat st;
  ASSERT_EQ(::stat("/proc/self/pagemap", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  fs::create_directories(dir.path() / "ini");
  fs::create_symlink("/proc/self/pagemap", dir.path() / "ini/12.yaml");
  fs::create_symlink("/proc/self/pagemap", dir.path() / "ini/12.ini");
  fs::create_symlink("/proc/self/status", dir.path() / "ini/short.ini");

  std::string text;
  EXPECT_EQ(sd::ReadModelFile("ini/12.yaml", text), sd::ReadResult::kTooLarge);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(sd::ReadModelFile("ini/short.ini", text), sd::ReadResult::kRead);
  EXPECT_EQ(text.rfind("Name:", 0), 0u) << text;
  EXPECT_NE(text.find("\nPid:"), std::string::npos) << text;

  const std::string refusal = YamlRefusal("ini/12.yaml");
  EXPECT_NE(refusal.find("file larger than 1048576 bytes: ini/12.yaml"), std::string::npos)
      << refusal;
  EXPECT_THROW(sd::LoadYamlFile("ini/12.yaml"), YAML::ParserException);
  EXPECT_EQ(IniRefusal("ini/12.ini"), "file larger than 1048576 bytes (ini/12.ini)");
}

// A UTF-8 byte order mark opens an INI file as it opens a YAML file; anywhere but at the start
// it is text like any other.
TEST_F(ModelFile, AByteOrderMarkOpensBothFormats) {
  const std::string bom = "\xEF\xBB\xBF";
  dir.write("ini/12.ini", bom + "[AI]\r\na = 1,A\r\n[ALARM]\r\nx = 9\r\n");
  dir.write("ini/12.yaml", bom + "AI:\n  a: 1,A\nALARM:\n  x: 9\n");
  dir.write("ini/bom-only.ini", bom);
  dir.write("ini/key.ini", "[AI]\n" + bom + "a = 1,A\n");

  const boost::property_tree::ptree ini = sd::LoadIniFile("ini/12.ini");
  EXPECT_EQ(ini.get<std::string>("AI.a"), "1,A");
  EXPECT_EQ(ini.get<std::string>("ALARM.x"), "9");
  EXPECT_EQ(ini.size(), 2u);
  const YAML::Node yaml = sd::LoadYamlFile("ini/12.yaml");
  EXPECT_EQ(yaml["AI"]["a"].as<std::string>(), "1,A");
  EXPECT_EQ(yaml["ALARM"]["x"].as<std::string>(), "9");

  EXPECT_TRUE(sd::LoadIniFile("ini/bom-only.ini").empty());
  EXPECT_EQ(sd::LoadIniFile("ini/key.ini").get<std::string>("AI." + bom + "a"), "1,A");
}

}  // namespace
}  // namespace kaldrix_test
