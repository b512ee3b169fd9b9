// A report build that runs out of memory part-way: the next request builds it again, whole.
#include "device_fixture.h"

#include <json/reader.h>

#include <cstdlib>
#include <new>

// The replaced operator new takes its memory from malloc, so free is the matching release; the
// compiler, seeing the standard allocators inlined, cannot know that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Allocations left before operator new fails on this thread; negative: never fails.
thread_local long allocations_left = -1;

}  // namespace

void* operator new(std::size_t size) {
  if (allocations_left == 0) throw std::bad_alloc();
  if (allocations_left > 0) --allocations_left;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kaldrix_test {
namespace {

// The report text of `dev`, or "" when refused; memory runs out after `fail_after` allocations.
std::string report_text(KALDRIX& dev, long fail_after = -1) {
  std::vector<char> out(1 << 20);
  int len = 0;
  int result = -1;
  testing::internal::CaptureStdout();
  allocations_left = fail_after;
  try {
    result = dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), len);
  } catch (...) {
    allocations_left = -1;
    testing::internal::GetCapturedStdout();
    throw;
  }
  allocations_left = -1;
  testing::internal::GetCapturedStdout();
  return result == 0 ? std::string(out.data(), static_cast<std::size_t>(len)) : std::string();
}

TEST(ReportOutOfMemory, ABuildCutShortIsDoneAgainByTheNextRequest) {
  kaldrix_test::TestClock::set(kSomeRoundTime);
  std::vector<std::uint16_t> image(65536, 0);
  fill_distinct(image);
  auto polled = [&](KALDRIX& d) {
    d.Init(nullptr, 7, Json::Value());
    d.b_mode_ = 2;  // the round builds nothing; the request does
    smdhost::ScriptedLink unit;
    unit.image = image;
    testing::internal::CaptureStdout();
    const bool completed = smdhost::run_round(d, unit).completed;
    testing::internal::GetCapturedStdout();
    return completed;
  };
  KALDRIX reference;
  ASSERT_TRUE(polled(reference));
  const std::string whole = report_text(reference);
  ASSERT_GT(whole.size(), 10000u);

  for (long fail_after : {0L, 300L, 600L}) {  // all within the build's 699 member insertions
    SCOPED_TRACE(fail_after);
    KALDRIX dev;
    ASSERT_TRUE(polled(dev));
    EXPECT_THROW(report_text(dev, fail_after), std::bad_alloc);
    EXPECT_EQ(report_text(dev), whole);
  }
  kaldrix_test::TestClock::release();
}

}  // namespace
}  // namespace kaldrix_test
