// Signal names and value decoding of one block at a time: the three block writers called directly,
// with the empty prefix and with others.
#include "device_fixture.h"
#include "signals.h"

#include <cstring>

namespace kaldrix_test {
namespace {

// A block image built register by register, high word first for pairs.
template <std::size_t Words>
struct Block {
  // Zeroed at the start, so a register that a test doesn't set reads as 0.
  std::uint16_t words[Words] = {};
  // Takes the index of the high word and also writes the one after it, so reg can be at most Words
  // - 2. For example, 0x00010000 at register 6 gives words[6] = 1 and words[7] = 0.
  void pair(int reg, std::uint32_t value) {
    words[reg] = static_cast<std::uint16_t>(value >> 16);
    words[reg + 1] = static_cast<std::uint16_t>(value & 0xFFFF);
  }
  // Points into this block, with each word in the host's byte order, so the block must outlive the
  // call that reads it.
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(words); }
};

using Signals = DeviceTest;

TEST_F(Signals, LineReadingsDecodeByTheirOwnSignednessAndDivisor) {
  Block<14> line;
  // The high word is 0 and the low word 250; divided by 100 this gives the expected 2.5.
  line.pair(0, 250);                   // voltage 0 / 250
  line.pair(2, 12345);                 // current
  // All bits set is -1 when read as signed, and -1 / 1000 gives -0.001. The same bits at register
  // 8 must give 4294967295 / 100 = 42949672.95.
  line.pair(4, 0xFFFFFFFFu);           // active power, signed
  // 65536 / 10 = 6553.6. With the two words swapped it would read as 1 and give 0.1, so this value
  // also pins the word order.
  line.pair(6, 0x00010000u);           // active energy 1 / 0
  line.pair(8, 0xFFFFFFFFu);           // positive pole, unsigned
  line.pair(10, 0x80000000u);          // negative pole, unsigned
  line.pair(12, 10000);                // load ratio
  dev._kaldrix_Inline(line.bytes(), "", 0, "A");

  const struct {
    const char* name;
    double value;
  } cases[] = {
      {"A路进线-电压", 2.5},
      {"A路进线-电流", 123.45},
      {"A路进线-有功功率", -0.001},
      {"A路进线-有功电能", 6553.6},
      {"A路进线-正极绝缘电阻", 42949672.95},
      {"A路进线-负极绝缘电阻", 21474836.48},
      {"A路进线-电流负载比", 100.0},
  };
  // Checked before the loop because the subscript on a missing name adds a null member, which
  // would change the count.
  ASSERT_EQ(dev.json_data_.size(), 7u);
  for (const auto& c : cases) {
    const Json::Value& v = dev.json_data_[c.name];
    // A whole result such as 10000 / 100 must still be stored as a real, not as an integer.
    EXPECT_EQ(v.type(), Json::realValue) << c.name;
    // An exact comparison: one division of exact integers rounds to the same double as the decimal
    // literal. Scaling by 0.01 instead could differ in the last bit.
    EXPECT_EQ(v.asDouble(), c.value) << c.name;
  }
}

TEST_F(Signals, FeederBlockHoldsThreeBranchesGroupedByQuantity) {
  Block<36> feeder;
  // Six quantities by three branches by two words fill the 36 registers. With q = 1 and j = 1,
  // registers 8 and 9 hold 201, the second branch's current of 2.01.
  for (int q = 0; q < 6; ++q)
    for (int j = 0; j < 3; ++j)
      feeder.pair(6 * q + 2 * j, static_cast<std::uint32_t>(100 * (q + 1) + j));
  // These three writes replace values from the loop, so they must follow it. Register 14 is q = 2,
  // j = 1, and -1 / 100 gives -0.01.
  feeder.pair(12 + 2, 0xFFFFFFFFu);  // second branch's insulation: signed
  feeder.pair(18 + 4, 0xFFFFFFFFu);  // third branch's active power: signed
  feeder.pair(24, 0xFFFFFFFFu);      // first branch's energy: unsigned
  dev._kaldrix_Feeder(feeder.bytes(), "", 0, "出线支路04", "出线支路05", "出线支路06");

  ASSERT_EQ(dev.json_data_.size(), 18u);
  const struct {
    const char* name;
    double value;
  } cases[] = {
      {"出线支路04电压", 1.0},         {"出线支路05电压", 1.01},
      {"出线支路06电压", 1.02},        {"出线支路05电流", 2.01},
      {"出线支路04绝缘电阻", 3.0},     {"出线支路05绝缘电阻", -0.01},
      {"出线支路06有功功率", -0.001},  {"出线支路04有功功率", 0.4},
      {"出线支路04有功电能", 429496729.5}, {"出线支路06有功电能", 50.2},
      {"出线支路05电流负载比", 6.01},
  };
  for (const auto& c : cases) EXPECT_EQ(dev.json_data_[c.name].asDouble(), c.value) << c.name;
}

TEST_F(Signals, SwitchStateWords) {
  const struct {
    std::uint16_t word;
    const char* text;
  } cases[] = {{0, "正常"}, {1, "告警"}, {2, "未启用"}, {3, "无效值"}, {65535, "无效值"}};
  for (const auto& c : cases) {
    // The number 7 comes out as two digits, "07", in the name.
    dev._kaldrix_SwitchStatus(reinterpret_cast<const std::uint8_t*>(&c.word), "", 7, "7");
    EXPECT_EQ(dev.json_data_["出线支路07开关告警状态"], c.text) << c.word;
  }
  EXPECT_EQ(dev.json_data_.size(), 1u) << "rewriting a name replaces its value";
}

TEST_F(Signals, NamesWithAnyPrefixOrNumberFollowTheTemplates) {
  Block<14> line;
  Block<36> feeder;
  const std::uint16_t word = 2;
  const auto* w = reinterpret_cast<const std::uint8_t*>(&word);
  // The blocks stay all zero, since only the names matter here.
  dev._kaldrix_Inline(line.bytes(), "柜1-", 0, "B");
  dev._kaldrix_Inline(line.bytes(), "", 0, "C");
  // The branch names are used as given: "x" and number 97 are accepted although neither is a
  // regular branch name.
  dev._kaldrix_Feeder(feeder.bytes(), "P", 0, "出线支路01", "x", "出线支路97");
  // Two digits is a minimum width: 100 keeps its three digits, while 0 becomes "00".
  dev._kaldrix_SwitchStatus(w, "", 100, "100");
  dev._kaldrix_SwitchStatus(w, "", 0, "0");
  dev._kaldrix_SwitchStatus(w, "P", 96, "96");
  for (const char* name :
       {"柜1-B路进线-电压", "柜1-B路进线-电流负载比", "C路进线-有功电能", "P出线支路01电压",
        "Px绝缘电阻", "P出线支路97有功功率", "出线支路100开关告警状态",
        "出线支路00开关告警状态", "P出线支路96开关告警状态"})
    EXPECT_TRUE(dev.json_data_.isMember(name)) << name;
  // Two line blocks of seven, one feeder block of eighteen and three switch states, with no name
  // shared between them.
  EXPECT_EQ(dev.json_data_.size(), 14u + 18u + 3u);
}

TEST_F(Signals, LongNamesAreCutTo127Bytes) {
  Block<14> line;
  // 120 bytes of prefix and one for "A" leave six of the 127, exactly two three-byte characters,
  // so the cut falls between characters.
  const std::string prefix(120, 'x');
  dev._kaldrix_Inline(line.bytes(), prefix.c_str(), 0, "A");
  // 120 + "A" + the first two characters (six bytes) of "路进线-电压".
  const std::string cut = prefix + "A路进";
  ASSERT_EQ(cut.size(), 127u);
  EXPECT_TRUE(dev.json_data_.isMember(cut));
  EXPECT_EQ(dev.json_data_.size(), 1u) << "all seven names cut to the same text";
}

TEST(SignalNames, EmptyPrefixNamesAreTheTemplatesFilledIn) {
  const kaldrix::SignalNames& n = kaldrix::empty_prefix_names();
  const struct {
    // A reference into the shared table, so the comparison reads the prepared string itself.
    const std::string& name;
    const char* expected;
  } cases[] = {
      {n.branch[0], "出线支路01"},
      {n.branch[95], "出线支路96"},
      {n.line[0][0], "A路进线-电压"},
      {n.line[0][4], "A路进线-正极绝缘电阻"},
      {n.line[1][5], "B路进线-负极绝缘电阻"},
      {n.line[1][6], "B路进线-电流负载比"},
      {n.branch_reading[0][0], "出线支路01电压"},
      {n.branch_reading[4][1], "出线支路05电流"},
      {n.branch_reading[4][2], "出线支路05绝缘电阻"},
      {n.branch_reading[95][3], "出线支路96有功功率"},
      {n.branch_reading[95][4], "出线支路96有功电能"},
      {n.branch_reading[95][5], "出线支路96电流负载比"},
      {n.switch_state[6], "出线支路07开关告警状态"},
      {n.switch_state[24], "出线支路25开关告警状态"},
      {n.switch_state[95], "出线支路96开关告警状态"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, c.expected);
  EXPECT_EQ(&n, &kaldrix::empty_prefix_names()) << "prepared once";
}

// Valid names end in exactly two digits from 01 to 96. As numbering starts at 1, a result of 0 can
// stand for "not a branch name".
TEST(SignalNames, BranchNumberAcceptsExactlyTheBranchNames) {
  EXPECT_EQ(kaldrix::branch_number("出线支路01"), 1);
  EXPECT_EQ(kaldrix::branch_number("出线支路96"), 96);
  for (const char* other : {"出线支路00", "出线支路97", "出线支路1", "出线支路011", "出线支路0a", ""})
    EXPECT_EQ(kaldrix::branch_number(other), 0) << other;
}

}  // namespace
}  // namespace kaldrix_test
