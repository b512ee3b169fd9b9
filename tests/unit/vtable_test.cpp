// The driver's virtual slots must match the host's: the host calls through them.
#include "kaldrix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// A pointer to a virtual member function holds its vtable offset (Itanium C++ ABI).
template <typename F>
long slot_of(F f) {
  // Matches the two machine words of such a pointer: ptr holds the function address or vtable
  // offset, adj the adjustment of this.
  struct Rep {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
  } r;
  // Without equal sizes the copy below would read past f or leave part of r unset.
  static_assert(sizeof(F) == sizeof(Rep), "two-word member pointer");
  std::memcpy(&r, &f, sizeof r);
#if defined(__arm__)
  // ARM uses the low bit of a code address for Thumb, so the virtual mark sits in adj instead and
  // ptr is the plain byte offset.
  EXPECT_EQ(r.adj & 1, 1) << "not a virtual member";
  return static_cast<long>(r.ptr / sizeof(void*));
#else
  // Here ptr is the byte offset plus one. With 8-byte pointers, slot 5 is stored as 41: 41 % 8 is
  // 1, and (41 - 1) / 8 gives 5.
  EXPECT_EQ(r.ptr % sizeof(void*), 1u) << "not a virtual member";
  return static_cast<long>((r.ptr - 1) / sizeof(void*));
#endif
}

// Reads each slot from the compiled class and compares it with a number written by hand, so
// adding, removing or moving a virtual function shows up here. The casts pick one LoadFromCache
// overload each, since the bare name would be ambiguous.
TEST(VirtualSlots, DriverSlotsFollowTheHostOrder) {
  using K = KALDRIX;
  struct Case {
    const char* name;
    long slot;
    long expected;
  } cases[] = {
      {"Get_Value", slot_of(&K::Get_Value), 0},
      {"LoadFromCache(string)", slot_of(static_cast<int (K::*)(const std::string&)>(&K::LoadFromCache)), 1},
      {"LoadFromCache(bytes)", slot_of(static_cast<int (K::*)(const char*, int)>(&K::LoadFromCache)), 2},
      {"DataId", slot_of(&K::DataId), 3},
      {"DeviceType", slot_of(&K::DeviceType), 4},
      {"DeviceIoControl", slot_of(&K::DeviceIoControl), 5},
      {"RoundDone", slot_of(&K::RoundDone), 6},
      {"UseControllerDb", slot_of(&K::UseControllerDb), 7},
      // 8 and 9: the complete and deleting destructors
      {"Reset", slot_of(&K::Reset), 10},
      {"InitV", slot_of(&K::InitV), 11},
      {"Init", slot_of(&K::Init), 12},
      {"InitSetting", slot_of(&K::InitSetting), 13},
      {"IsSupportDevice", slot_of(&K::IsSupportDevice), 14},
      {"GetChildVDevice", slot_of(&K::GetChildVDevice), 15},
      {"GetAllChildVDevices", slot_of(&K::GetAllChildVDevices), 16},
      {"SendSP", slot_of(&K::SendSP), 17},
      {"SendDelayData", slot_of(&K::SendDelayData), 18},
      {"SendDoData", slot_of(&K::SendDoData), 19},
      {"ReadDi", slot_of(&K::ReadDi), 20},
      {"ReadAi", slot_of(&K::ReadAi), 21},
      {"Get_SP_Value", slot_of(&K::Get_SP_Value), 22},
      {"RefreshStatus", slot_of(&K::RefreshStatus), 23},
      {"process", slot_of(&K::process), 24},
      {"IsProcessing", slot_of(&K::IsProcessing), 25},
      {"IsStalled", slot_of(&K::IsStalled), 26},
      {"SendData", slot_of(&K::SendData), 27},
      {"SendParityData", slot_of(&K::SendParityData), 28},
      {"OpenPort", slot_of(&K::OpenPort), 29},
      {"ClosePort", slot_of(&K::ClosePort), 30},
      {"process_payload", slot_of(&K::process_payload), 31},
      {"on_error", slot_of(&K::on_error), 32},
      {"RunCheckThreshold", slot_of(&K::RunCheckThreshold), 33},
      {"GenJsonData", slot_of(&K::GenJsonData), 34},
  };
  // EXPECT rather than ASSERT lets one run list every slot that moved, by name.
  for (const auto& c : cases) EXPECT_EQ(c.slot, c.expected) << c.name;
}

}  // namespace
