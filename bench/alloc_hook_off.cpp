// The allocation counters of the build that callgrind runs: no hook, no counts.
#include "alloc_count.h"

namespace kxbench {
AllocCounts alloc_counts() { return {}; }
bool alloc_hook_present() { return false; }
}  // namespace kxbench
