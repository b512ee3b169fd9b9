// Heap allocation counters of the bench programs. The allocating build replaces malloc and its
// relatives (operator new ends there too, and jsoncpp keeps its strings with malloc); the build run
// under callgrind has no hook, so that its instruction counts carry no counting overhead.
#pragma once

#include <cstdint>

namespace kxbench {

struct AllocCounts {
  std::uint64_t calls = 0;  // malloc, calloc, realloc, memalign and the like
  std::uint64_t bytes = 0;  // bytes asked for
  std::int64_t live = 0;    // usable bytes held now
};

// Since the start of the process; all zero in the build without the hook.
AllocCounts alloc_counts();
bool alloc_hook_present();

}  // namespace kxbench
