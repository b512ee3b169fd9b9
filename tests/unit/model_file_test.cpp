// Per-model files as the file system presents them: links, pipes, files without a size, and the
// readers' refusals.
#include "settings_support.h"

#include "model_file.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kaldrix_test {
namespace {

namespace sd = kaldrix::settings_detail;
namespace fs = std::filesystem;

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

}  // namespace
}  // namespace kaldrix_test
