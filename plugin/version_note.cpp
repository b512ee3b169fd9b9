// The plug-in's version as an ELF note ("kaldrix", type 1), so that a tool (or `readelf -n`) can
// tell which build a file is without loading it, and the exported symbols stay get_providers
// alone: the note has internal linkage and lives in a loaded PT_NOTE segment, not in the symbol
// table.
#include "kaldrix/version.h"

#include <cstdint>

namespace {

struct VersionNote {
  std::uint32_t name_size;
  std::uint32_t desc_size;
  std::uint32_t type;
  char name[8];  // "kaldrix" and its NUL, a multiple of 4
  char desc[(sizeof KALDRIX_VERSION + 3) / 4 * 4];
};

[[gnu::section(".note.kaldrix.version"), gnu::used, gnu::aligned(4)]]
const VersionNote kVersionNote = {8, sizeof KALDRIX_VERSION, 1, "kaldrix", KALDRIX_VERSION};

}  // namespace
