// The poll round: 41 blocks in register order, the record filled word for word, write
// acknowledgements, and failed exchanges.
#include "device_fixture.h"

#include <cstring>

namespace kaldrix_test {
namespace {

using smdhost::Request;

// Replays the register poll of one device against a scripted image, standing in for the host: take
// the pending request, put the words into reply_regs_, call process, repeat. The position in the
// round lives in poll_state_, which RefreshStatus sets to 11 and a stored block moves on by one,
// so the 41 blocks use states 11 to 51. States 206 and 210 wait for write acknowledgements
// instead. The tests check the record bytes, the journal of host calls and the state together,
// because a fault in the sequence can leave one of them looking right.
class PollCycle : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // Distinct values make a word stored in the wrong place show up; with a zeroed image a swapped
    // or skipped register would compare equal.
    fill_distinct(link.image);
  }
  // Hands the device one reply of `words` in its current state, as the host would.
  int reply(std::vector<std::uint16_t> words) {
    // The outstanding request is taken first, so that the words count as its answer and a later
    // take_request sees just what process asked for.
    smdhost::take_request(dev);
    std::copy(words.begin(), words.end(), dev.reply_regs_);
    dev.reply_count_ = static_cast<unsigned>(words.size());
    return dev.process();
  }
};

TEST_F(PollCycle, ConstructionState) {
  KALDRIX fresh;
  EXPECT_EQ(fresh.DeviceType(), "kaldrix");
  EXPECT_EQ(fresh.baud_rate_, 9600);
  EXPECT_TRUE(fresh.sp_flag_);
  EXPECT_EQ(fresh.b_mode_, 1);
  EXPECT_TRUE(fresh.json_data_.isNull());
  EXPECT_TRUE(fresh.json_time_.is_not_a_date_time());
  EXPECT_EQ(fresh.write_status_, -1);
  EXPECT_EQ(fresh.write_expect_, -1);
  // Comparing the whole object as bytes covers its size as well as its content: a record that is
  // not exactly 2585 bytes gives strings of different length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&fresh.data_), sizeof fresh.data_),
            std::string(2585, '\0'));
  EXPECT_EQ(fresh.GetChildVDevice(0), nullptr);
  EXPECT_EQ(fresh.GetChildVDevice(12345), nullptr);
  EXPECT_TRUE(fresh.GetAllChildVDevices().empty());
}

TEST_F(PollCycle, FullRoundReadsEveryBlockInOrderAndDeliversOnce) {
  std::vector<int> results;
  dev.RefreshStatus();
  for (;;) {
    Request r = smdhost::take_request(dev);
    if (r.kind == Request::None) break;
    ASSERT_EQ(r.kind, Request::Read);
    std::vector<std::uint16_t> words(link.image.begin() + r.address,
                                     link.image.begin() + r.address + r.count);
    std::copy(words.begin(), words.end(), dev.reply_regs_);
    dev.reply_count_ = static_cast<unsigned>(words.size());
    // The return value tells the host whether to go on: 1 while another block has been requested,
    // 0 when the block just stored was the last. Hence forty 1s and a final 0 below.
    results.push_back(dev.process());
    link.log.push_back(r);
  }
  ASSERT_EQ(link.log.size(), 41u);
  for (std::size_t i = 0; i < 41; ++i) {
    EXPECT_EQ(link.log[i].address, kaldrix::kPollBlocks[i].first_register) << "request " << i;
    EXPECT_EQ(link.log[i].count, kaldrix::kPollBlocks[i].registers) << "request " << i;
  }
  EXPECT_EQ(link.log.front().str(), "read(0, 4)");
  EXPECT_EQ(link.log.back().str(), "read(4197, 2)");
  EXPECT_EQ(std::vector<int>(results.begin(), results.end() - 1), std::vector<int>(40, 1));
  EXPECT_EQ(results.back(), 0);
  // The register area starts after the 4-byte data id and stops before the time stamp: 1287
  // registers, or 2574 bytes, at offsets 4 to 2577.
  EXPECT_EQ(record_bytes().substr(kaldrix::kRegistersBegin, kaldrix::kRegisterBytes),
            expected_register_bytes(link.image));
  EXPECT_EQ(calls("SendSP"), std::vector<std::string>{"SendSP(5156, 2585, false)"});
  ASSERT_EQ(host().delivered.size(), 1u);
  EXPECT_EQ(host().delivered[0], record_bytes());
  ASSERT_EQ(host().history.size(), 1u);
  EXPECT_EQ(host().history[0], record_bytes());
}

TEST_F(PollCycle, RefreshAfterBlockTwentyStartsOverAndKeepsStoredBlocks) {
  dev.RefreshStatus();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(smdhost::perform(dev, link), smdhost::Step::Replied);
  ASSERT_EQ(dev.poll_state_, 21);  // block 20 stored, block 21 requested
  const std::string stored = record_bytes();
  smdhost::clear_journal(dev);
  link.log.clear();
  // A refresh in mid-round abandons the block being waited for and asks for register 0 again. The
  // ten blocks already stored stay in the record until the new round overwrites them.
  dev.RefreshStatus();
  EXPECT_EQ(dev.poll_state_, 11);
  EXPECT_EQ(journal(), (std::vector<std::string>{"RefreshStatus()", "modbus_read_registers(0, 4)"}));
  EXPECT_EQ(record_bytes(), stored);
  auto result = round();
  EXPECT_TRUE(result.completed);
  EXPECT_EQ(result.exchanges, 41);
}

TEST_F(PollCycle, FailedExchangeMidRoundDeliversNothing) {
  auto first = round();
  ASSERT_TRUE(first.completed);
  const std::string last_round = record_bytes();
  const auto round_time = dev.update_time_;

  fill_distinct(link.image, 100);
  // The key counts exchanges over the life of the link, so those of the first round are added to
  // make the 20th exchange of the second round fail.
  link.fail_at[link.exchanges + 20] = "timeout";
  smdhost::clear_journal(dev);
  testing::internal::CaptureStdout();
  auto failed = round();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(failed.completed);
  EXPECT_EQ(failed.exchanges, 20);
  EXPECT_EQ(failed.failure, "timeout");
  EXPECT_EQ(out, "SPModbus get error\n");
  EXPECT_TRUE(calls("SendSP").empty());
  EXPECT_TRUE(calls("SaveDeviceHistory").empty());
  EXPECT_EQ(dev.poll_state_, 30);  // the state of the block that never came
  EXPECT_EQ(dev.update_time_, round_time);
  // The first 19 blocks are the new round's, the rest still the last round's.
  const std::string now = record_bytes();
  // Index 19 is the twentieth block, the one that failed, so its offset is the border between new
  // and old bytes. State 30 agrees: 11 plus 19 stored blocks.
  const std::size_t split = kaldrix::kPollBlocks[19].record_offset;
  const std::size_t begin = kaldrix::kRegistersBegin;
  EXPECT_NE(now.substr(begin, split - begin), last_round.substr(begin, split - begin));
  EXPECT_EQ(now.substr(split), last_round.substr(split));

  smdhost::clear_journal(dev);
  dev.RefreshStatus();
  EXPECT_EQ(journal(), (std::vector<std::string>{"RefreshStatus()", "modbus_read_registers(0, 4)"}));
}

// One acknowledgement: the state waited in, the value expected, the reply words and the resulting
// write_status_, where 1 is a match and 3 a mismatch. State 206 compares the first word with the
// expectation; state 210 needs 16 in the first word and the expected count in the second.
struct AckCase {
  const char* what;
  int state;
  int expect;
  std::vector<std::uint16_t> reply;
  int status;
};

TEST_F(PollCycle, WriteAcknowledgements) {
  const AckCase cases[] = {
      {"single, value echoed", 206, 500, {500, 10}, 1},
      {"single, other value", 206, 500, {501, 10}, 3},
      {"single, value 65535", 206, 65535, {65535, 1}, 1},
      {"multi, 16 and count", 210, 3, {16, 3}, 1},
      {"multi, wrong count", 210, 3, {16, 4}, 3},
      {"multi, not 16 though count matches", 210, 3, {6, 3}, 3},
  };
  for (const auto& c : cases) {
    dev.poll_state_ = c.state;
    dev.write_expect_ = c.expect;
    // Put back to -1 for each case, so that a status left by the case before cannot pass for this
    // one's result.
    dev.write_status_ = -1;
    smdhost::clear_journal(dev);
    EXPECT_EQ(reply(c.reply), 0) << c.what;
    EXPECT_EQ(dev.write_status_, c.status) << c.what;
    EXPECT_EQ(journal(), std::vector<std::string>{"Reset()"}) << c.what;
    EXPECT_EQ(dev.poll_state_, c.state) << c.what;
  }
}

TEST_F(PollCycle, RepliesOutsideTheRoundAreIgnored) {
  // The values sit just outside the states that accept a reply: 10 and 52 around the round's 11 to
  // 51, and 205, 207, 209 and 211 around the two acknowledgement states.
  for (int state : {310, 320, 0, 10, 52, 205, 207, 209, 211, -1}) {
    dev.poll_state_ = state;
    dev.write_status_ = -1;
    const std::string before = record_bytes();
    smdhost::clear_journal(dev);
    EXPECT_EQ(reply({1, 2, 3, 4}), 1) << state;
    EXPECT_EQ(record_bytes(), before) << state;
    EXPECT_EQ(dev.write_status_, -1) << state;
    EXPECT_EQ(dev.poll_state_, state);
    EXPECT_TRUE(journal().empty()) << state;
  }
}

TEST_F(PollCycle, ShortReplyStillStoresTheWholeBlockAndArgumentsDoNotMatter) {
  dev.RefreshStatus();
  smdhost::take_request(dev);
  std::vector<std::uint16_t> words = {11, 22, 33, 44};
  std::copy(words.begin(), words.end(), dev.reply_regs_);
  // A count of 0 still stores four words, since the length comes from the block that poll_state_
  // selects and not from the argument.
  EXPECT_EQ(dev.process_payload(SPModbus::TAB_COILS, 0), 1);
  const std::string a = record_bytes();
  // The first call moved the state on to the next block; going back to 11 makes the second call
  // store the same block again.
  dev.poll_state_ = 11;
  EXPECT_EQ(dev.process_payload(SPModbus::TAB_INPUT_REGISTERS, 999), 1);
  EXPECT_EQ(record_bytes(), a);
  EXPECT_EQ(dev.data_.sys_info.hw_code, 11);
  EXPECT_EQ(dev.data_.sys_info.serial2, 44);

  // A reply two registers short of block 12 leaves the last pair as reply_regs_ held it.
  link.short_by = 2;
  auto r = round();
  EXPECT_TRUE(r.completed);
}

}  // namespace
}  // namespace kaldrix_test
