/*
 * Reads a plug-in's version from its ELF file without loading it, picks the path to look at, and
 * builds the version text. plugin_version opens the file, checks its kind, magic, byte order and
 * class, then hands it to note_of, which walks the program headers and passes each PT_NOTE segment
 * to find_note. Any failure on the way ends in an empty string, which text turns into a visible
 * remark.
 */
#include "version_info.h"

#include "kaldrix/version.h"

#include <boost/version.hpp>
#include <fmt/core.h>
#include <json/version.h>
#include <modbus/modbus-version.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kaldrix::version {

namespace {

// Upper bounds for what is read from a file that may be anything: no plug-in comes near them.
constexpr std::size_t kMaxHeaders = 64 * 1024;
// Segment sizes come from the file, so this limits the allocation made for one before anything is
// read.
constexpr std::size_t kMaxNotes = 64 * 1024;

// Owns the descriptor, hence no copies: two owners would close it twice. A failed open leaves it
// negative, and regular() then says false.
class File {
 public:
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that regular() can turn
  // it away.
  explicit File(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool regular() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  }
  // Exactly `size` bytes at `offset`, or false.
  bool read(std::uint64_t offset, void* out, std::size_t size) const {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
      // Offsets come from the file too; a larger one would turn negative in the cast to off_t.
      if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
      const ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // Zero means end of file: a file shorter than its headers claim counts as a failure, not as
      // a partial read.
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

// The descriptor of note "kaldrix" type 1 in `notes`, a PT_NOTE segment's bytes.
std::string find_note(const std::vector<char>& notes) {
  std::size_t at = 0;
  // Rounds up to a multiple of 4, so 6 becomes 8. The 64-bit type matters: 0xffffffff becomes
  // 0x100000000 here, where 32 bits would wrap to 0 and pass the bounds check.
  const auto padded = [](std::uint64_t n) { return (n + 3) / 4 * 4; };
  // at stays within notes.size(), because desc_end is checked before at moves to it, so the
  // subtraction can't wrap.
  while (notes.size() - at >= 12) {
    std::uint32_t head[3];
    std::memcpy(head, notes.data() + at, sizeof head);
    at += 12;
    const std::uint64_t name_end = at + padded(head[0]);
    const std::uint64_t desc_end = name_end + padded(head[1]);
    if (desc_end > notes.size()) return "";
    // The name size is compared first, and name_end is already known to be in bounds, so memcmp
    // has its 8 bytes. They include the NUL, so a longer name doesn't match.
    if (head[2] == 1 && head[0] == 8 && std::memcmp(notes.data() + at, "kaldrix", 8) == 0) {
      std::string desc(notes.data() + name_end, head[1]);
      // Cuts at the first NUL, dropping the terminator that the descriptor size may count.
      desc.resize(std::strlen(desc.c_str()));
      for (char c : desc)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return "";
      return desc;
    }
    at = static_cast<std::size_t>(desc_end);
  }
  return "";
}

// Works for both ELF classes, as their structures share field names. The entry size must equal
// Phdr because the table is read straight into an array of it.
template <class Ehdr, class Phdr>
std::string note_of(const File& f) {
  Ehdr eh;
  if (!f.read(0, &eh, sizeof eh) || eh.e_phentsize != sizeof(Phdr)) return "";
  const std::size_t table = std::size_t{eh.e_phnum} * sizeof(Phdr);
  if (table == 0 || table > kMaxHeaders) return "";
  std::vector<Phdr> ph(eh.e_phnum);
  if (!f.read(eh.e_phoff, ph.data(), table)) return "";
  for (const Phdr& p : ph) {
    if (p.p_type != PT_NOTE || p.p_filesz == 0 || p.p_filesz > kMaxNotes) continue;
    std::vector<char> notes(static_cast<std::size_t>(p.p_filesz));
    // An unreadable segment is skipped, not fatal, since the note may lie in a later one.
    if (!f.read(p.p_offset, notes.data(), notes.size())) continue;
    std::string found = find_note(notes);
    if (!found.empty()) return found;
  }
  return "";
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

const char* project() { return KALDRIX_VERSION; }

std::string plugin_version(const std::string& path) {
  const File f(path);
  if (!f.regular()) return "";
  unsigned char ident[EI_NIDENT];
  if (!f.read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return "";
  // Only this machine's byte order: the note's words are read as they are.
  const std::uint16_t probe = 1;
  // On a little-endian machine the low byte of 1 is stored first.
  const bool little = *reinterpret_cast<const unsigned char*>(&probe) == 1;
  if (ident[EI_DATA] != (little ? ELFDATA2LSB : ELFDATA2MSB)) return "";
  if (ident[EI_CLASS] == ELFCLASS32) return note_of<Elf32_Ehdr, Elf32_Phdr>(f);
  if (ident[EI_CLASS] == ELFCLASS64) return note_of<Elf64_Ehdr, Elf64_Phdr>(f);
  return "";
}

std::string plugin_beside_or_installed(const std::string& beside) {
  if (exists(beside)) return beside;
  const auto slash = beside.rfind('/');
  // A bare file name has no slash and means the current directory; "bin/kaldrix.so" gives "bin".
  const std::string dir = slash == std::string::npos ? "." : beside.substr(0, slash);
  // Said as an operator would look for it: /usr/lib/kaldrix/kaldrix.so, not /usr/bin/../lib/...
  const std::string installed =
      std::filesystem::path(dir + "/" + KALDRIX_PLUGIN_FROM_PROGRAM).lexically_normal().string();
  return exists(installed) ? installed : beside;
}

std::string text(const std::string& program, const std::string& plugin_path) {
  std::string out = program + " " + KALDRIX_VERSION + "\n";
  if (!plugin_path.empty()) {
    const std::string plugin = plugin_version(plugin_path);
    out += "plug-in: " + plugin_path + " " + (plugin.empty() ? "(no version found)" : plugin);
    out += "\n";
  }
  std::string boost = BOOST_LIB_VERSION;
  // Boost writes its version with underscores, such as 1_74, which becomes 1.74.
  for (char& c : boost)
    if (c == '_') c = '.';
  // These are header constants, fixed at compile time. FMT_VERSION packs three numbers: 100201
  // gives 10, then 1002 % 100 = 2, then 1, so 10.2.1.
  out += std::string("built against: jsoncpp ") + JSONCPP_VERSION_STRING + ", yaml-cpp " +
         KALDRIX_YAMLCPP_VERSION + ", libmodbus " + LIBMODBUS_VERSION_STRING + ", Boost " + boost +
         ", {fmt} " + std::to_string(FMT_VERSION / 10000) + "." +
         std::to_string(FMT_VERSION / 100 % 100) + "." + std::to_string(FMT_VERSION % 100) + "\n";
  return out;
}

}  // namespace kaldrix::version
