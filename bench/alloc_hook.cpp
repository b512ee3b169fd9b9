// Counts every heap allocation of the process by interposing the C library's allocator.
#include "alloc_count.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
// The C library's own entry points. The replacements below must call these, since calling malloc
// from malloc would recurse without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace {

// These are constant-initialized, so they are ready even for allocations made before any
// constructor has run. Relaxed order is enough because they only count and guard no other data.
std::atomic<std::uint64_t> g_calls{0};
std::atomic<std::uint64_t> g_bytes{0};
std::atomic<std::int64_t> g_live{0};

// Passes p through and counts it unless it is null. The live count uses the usable size, not the
// size asked for, because free is given only the pointer and must subtract the same amount.
void* noted(void* p, std::size_t size) {
  if (p != nullptr) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
    g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  return p;
}

void forget(void* p) {
  if (p != nullptr)
    g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

namespace kxbench {
AllocCounts alloc_counts() {
  AllocCounts c;
  c.calls = g_calls.load(std::memory_order_relaxed);
  c.bytes = g_bytes.load(std::memory_order_relaxed);
  c.live = g_live.load(std::memory_order_relaxed);
  return c;
}
bool alloc_hook_present() { return true; }
}  // namespace kxbench

extern "C" {

void* malloc(std::size_t size) noexcept { return noted(__libc_malloc(size), size); }
void* calloc(std::size_t count, std::size_t size) noexcept {
  // The product may wrap, but calloc then returns null and noted ignores the size.
  return noted(__libc_calloc(count, size), count * size);
}
void* realloc(void* p, std::size_t size) noexcept {
  // Must come before the call: afterwards p may already be freed and its size can no longer be
  // read.
  forget(p);
  void* q = __libc_realloc(p, size);
  // With size 0 a null result means the block was freed, so its bytes stay subtracted.
  if (q == nullptr && p != nullptr && size != 0) {  // failed: the old block is still held
    g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return nullptr;
  }
  // A successful realloc counts as one call with the whole new size, even if the block stayed in
  // place.
  return noted(q, size);
}
void free(void* p) noexcept {
  forget(p);
  __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return noted(__libc_memalign(alignment, size), size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return noted(__libc_memalign(alignment, size), size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  // The second test accepts powers of two only: 24 is a multiple of 8, but 24 & 23 is 16, so it is
  // refused.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = noted(__libc_memalign(alignment, size), size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t size) noexcept { return noted(__libc_memalign(4096, size), size); }

}  // extern "C"
