/*
 * Tests reading a version from a plug-in's ELF note, choosing between two plug-in paths, and
 * composing the version text. The damaged-file test loads the built plug-in as bytes, finds its
 * note, and writes broken variants into a TempDir for plugin_version, which must answer each with
 * an empty string. The path test builds small directory trees and checks which place wins. The
 * plug-in's path, its expected version and the installed location come from macros, so the plug-in
 * has to be built before these tests run.
 */
#include "version_info.h"

#include "kaldrix/version.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace {

// A file that can't be opened gives an empty string rather than an error, so callers check the
// size.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const std::string& bytes) {
  // Truncation matters because the damaged cases reuse one path: a short case must not keep the
  // tail of a longer one before it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kx-version-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes in the host's byte order, as the reader takes the note's words. The caller keeps at + 4
// within the string.
void put32(std::string& bytes, std::size_t at, std::uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
void put16(std::string& bytes, std::size_t at, std::uint16_t v) { std::memcpy(&bytes[at], &v, 2); }

TEST(PluginVersion, ReadsTheNoteOfTheBuiltPlugin) {
  EXPECT_EQ(kaldrix::version::plugin_version(KALDRIX_TEST_PLUGIN), KALDRIX_VERSION);
}

// Whatever sits where the plug-in is looked for, the answer is a version or nothing: no crash,
// no read past what the file holds, no wait on a FIFO.
TEST(PluginVersion, DamagedOrForeignFilesGiveNothing) {
  const std::string plugin = read_all(KALDRIX_TEST_PLUGIN);
  // Also catches a failed read, and makes sure the cuts at 40 and 80 bytes below really shorten
  // the file.
  ASSERT_GT(plugin.size(), 4096u);
  // The note's header as the plug-in carries it: name size, descriptor size, type, "kaldrix".
  std::string head(20, '\0');
  // The size 8 counts the seven letters of the name and its closing NUL; sizeof on the next line
  // counts the version's NUL likewise.
  put32(head, 0, 8);
  put32(head, 4, sizeof KALDRIX_VERSION);
  put32(head, 8, 1);
  std::memcpy(&head[12], "kaldrix", 8);
  // The pattern is 12 bytes of header and 8 of name, so the descriptor starts at note + 20 and its
  // size word sits at note + 4.
  const std::size_t note = plugin.find(head);
  ASSERT_NE(note, std::string::npos);

  struct Case {
    const char* what;
    std::function<std::string()> bytes;
  };
  // Each case stops the reader at a different check. For example, 40 bytes is less than either ELF
  // header (52 or 64), while 80 holds a whole 64-bit header but only 16 bytes of a 56-byte program
  // header.
  const Case cases[] = {
      {"empty", [] { return std::string(); }},
      {"text", [] { return std::string("not an ELF file at all\n"); }},
      {"ELF magic only", [] { return std::string("\x7f" "ELF", 4); }},
      {"cut inside the header", [&] { return plugin.substr(0, 40); }},
      {"cut inside the program headers", [&] { return plugin.substr(0, 80); }},
      {"cut inside the note", [&] { return plugin.substr(0, note + 14); }},
      {"descriptor size past the segment",
       [&] { std::string b = plugin; put32(b, note + 4, 0xffffffffu); return b; }},
      {"name size past the segment",
       [&] { std::string b = plugin; put32(b, note, 0xfffffff0u); return b; }},
      {"descriptor not text",
       [&] { std::string b = plugin; b[note + 20] = '\x01'; return b; }},
      {"program header table past the end",
       [&] {
         std::string b = plugin;
         // Byte 4 is the ELF class, 2 meaning 64-bit. The table offset is 8 bytes at 32 there, and
         // 4 bytes at 28 in a 32-bit file. Both values still fit a signed 64-bit offset, so it is
         // the read itself that fails.
         if (b[4] == 2) std::memset(&b[32], 0x7f, 8); else put32(b, 28, 0x7fffffffu);
         return b;
       }},
      {"wrong program header size",
       [&] { std::string b = plugin; put16(b, b[4] == 2 ? 54 : 42, 7); return b; }},
      {"the other byte order",
       [&] { std::string b = plugin; b[5] = b[5] == 1 ? 2 : 1; return b; }},
  };
  TempDir dir;
  // Without a directory, the paths below would start at the file system root.
  ASSERT_FALSE(dir.path().empty());
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/kaldrix.so";
    write_all(path, c.bytes());
    EXPECT_EQ(kaldrix::version::plugin_version(path), "") << c.what;
  }
  EXPECT_EQ(kaldrix::version::plugin_version(dir.path()), "") << "a directory";
  EXPECT_EQ(kaldrix::version::plugin_version(dir.path() + "/missing.so"), "") << "no file";
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever opens this FIFO, so a blocking open in plugin_version would hang the test here.
  EXPECT_EQ(kaldrix::version::plugin_version(fifo), "") << "a FIFO";
}

// A program finds the plug-in beside itself (the build tree) first, else where the installed
// layout puts it relative to the program's directory.
TEST(PluginPath, BesideFirstThenTheInstalledPlace) {
  struct Case {
    bool beside, installed;
    const char* expect;  // "beside" or "installed"
  };
  const Case cases[] = {
      {true, true, "beside"},
      {false, true, "installed"},
      {true, false, "beside"},
      {false, false, "beside"},  // neither: the error names the first place looked at
  };
  for (const Case& c : cases) {
    // A fresh directory for each case, so a file made for one can't decide the next.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string bin = dir.path() + "/bin";
    const std::string beside = bin + "/kaldrix.so";
    // Normalised just as plugin_beside_or_installed does it, since the results are compared as
    // strings.
    const std::string installed =
        std::filesystem::path(bin + "/" + KALDRIX_PLUGIN_FROM_PROGRAM).lexically_normal().string();
    std::filesystem::create_directories(std::filesystem::path(installed).parent_path());
    std::filesystem::create_directories(bin);
    // One byte is enough: the choice depends on whether the file exists, not on what it holds.
    if (c.beside) write_all(beside, "x");
    if (c.installed) write_all(installed, "x");
    const std::string want = std::string(c.expect) == "beside" ? beside : installed;
    EXPECT_EQ(kaldrix::version::plugin_beside_or_installed(beside), want)
        << "beside " << c.beside << ", installed " << c.installed;
  }
}

TEST(VersionText, NamesProgramPluginAndLibraries) {
  const std::string t = kaldrix::version::text("kaldrix-probe", KALDRIX_TEST_PLUGIN);
  // rfind with position 0 can match only at the start, so this checks that the text begins with
  // the program's line.
  EXPECT_EQ(t.rfind(std::string("kaldrix-probe ") + KALDRIX_VERSION + "\n", 0), 0u) << t;
  EXPECT_NE(t.find(std::string("plug-in: ") + KALDRIX_TEST_PLUGIN + " " + KALDRIX_VERSION + "\n"),
            std::string::npos)
      << t;
  for (const char* lib : {"jsoncpp ", "yaml-cpp ", "libmodbus ", "Boost ", "{fmt} "})
    EXPECT_NE(t.find(lib), std::string::npos) << lib << " in " << t;
  EXPECT_NE(kaldrix::version::text("p", "/nonexistent/kaldrix.so").find("(no version found)"),
            std::string::npos);
  // An empty plug-in path leaves the plug-in line out altogether, unlike a missing file, which
  // keeps the line and says no version was found.
  EXPECT_EQ(kaldrix::version::text("kaldrix-sim", "").find("plug-in"), std::string::npos);
}

}  // namespace
