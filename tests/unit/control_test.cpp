// Control requests: what each code answers, sends and changes; a write acknowledged through the
// poll cycle; the report text while a round rebuilds it; and the value queries.
#include "device_fixture.h"

#include <json/writer.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kaldrix_test {
namespace {

using smdhost::Request;

// Input words as the host lays them out: unsigned 16-bit, host byte order.
std::string words(const std::vector<std::uint16_t>& w) {
  return std::string(reinterpret_cast<const char*>(w.data()), 2 * w.size());
}

std::string int_bytes(std::int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A run of `n` values 1000, 1001, ... to registers from `first`, and its journal line.
std::string run_input(std::uint16_t first, int n) {
  std::vector<std::uint16_t> w{first};
  for (int i = 0; i < n; ++i) w.push_back(static_cast<std::uint16_t>(1000 + i));
  return words(w);
}
std::string run_call(int first, int n) {
  std::string s = "modbus_write_registers(" + std::to_string(first) + ", " + std::to_string(n);
  for (int i = 0; i < n; ++i) s += ", " + std::to_string(1000 + i);
  return s + ")";
}

constexpr int kMidRound = 30;    // poll state of a round under way
constexpr int kPriorStatus = 3;  // outcome of an earlier write
constexpr int kPriorExpect = 7;
constexpr int kNoWrite = -1;     // no write awaits an acknowledgement
constexpr int kOutLenBefore = 77;
constexpr int kHostResult = 42;
constexpr int kPtr = static_cast<int>(sizeof(void*));
const std::string kReport = "{\"k\":\"v\"}\n";
const std::string kAddress = "<address of json_data_>";

enum Buffer { Given, Null };

struct Case {
  const char* what;
  int code;
  int mode;
  std::string input;
  Buffer in;
  int in_len;
  Buffer out;
  int out_size;
  int result;
  std::string written;  // what `out` begins with afterwards; empty: untouched
  int out_len;
  int poll_state;
  int write_status;
  int write_expect;
  std::vector<std::string> journal;
};

std::vector<Case> cases() {
  const std::string pass_on = "SMDVDevice::DeviceIoControl";
  const std::string signal = "{\"signal_id\":\"a\"}";
  const std::string deep(2000, '[');  // nesting past the reader's depth limit
  return {
      {"206 writes one register", 206, 1, words({10, 500}), Given, 4, Given, 32, 0, "",
       kOutLenBefore, 206, -1, 500, {"OpenPort()", "modbus_write_register(10, 500)"}},
      {"210 with in_len 8 writes three", 210, 1, words({1, 100, 200, 300}), Given, 8, Given, 32,
       0, "", kOutLenBefore, 210, -1, 3,
       {"OpenPort()", "modbus_write_registers(1, 3, 100, 200, 300)"}},
      {"210 with in_len 9 ignores the odd byte", 210, 1, words({1, 100, 200, 300}) + "\x07",
       Given, 9, Given, 32, 0, "", kOutLenBefore, 210, -1, 3,
       {"OpenPort()", "modbus_write_registers(1, 3, 100, 200, 300)"}},
      {"210 with the longest run a write carries", 210, 1, run_input(4, 123), Given, 248, Given,
       32, 0, "", kOutLenBefore, 210, -1, 123, {"OpenPort()", run_call(4, 123)}},
      {"210 with one register too many", 210, 1, run_input(4, 124), Given, 250, Given, 32, -1,
       "", kOutLenBefore, 210, -1, kNoWrite, {"OpenPort()"}},
      {"206 shorter than two words", 206, 1, words({10}) + "\x01", Given, 3, Given, 32, -1, "",
       kOutLenBefore, 206, -1, kNoWrite, {"OpenPort()"}},
      {"206 without input", 206, 1, "", Null, 4, Given, 32, -1, "", kOutLenBefore, 206, -1,
       kNoWrite, {"OpenPort()"}},
      {"210 shorter than two words", 210, 1, words({1}), Given, 2, Given, 32, -1, "",
       kOutLenBefore, 210, -1, kNoWrite, {"OpenPort()"}},
      // A start address and half a value: no write of no registers goes out.
      {"210 in 3 bytes", 210, 1, words({1}) + "\x05", Given, 3, Given, 32, -1, "", kOutLenBefore,
       210, -1, kNoWrite, {"OpenPort()"}},
      {"210 with a negative length", 210, 1, words({1, 2}), Given, -4, Given, 32, -1, "",
       kOutLenBefore, 210, -1, kNoWrite, {"OpenPort()"}},
      {"210 without input", 210, 1, "", Null, 8, Given, 32, -1, "", kOutLenBefore, 210, -1,
       kNoWrite, {"OpenPort()"}},
      {"310 not JSON", 310, 1, "{oops", Given, 5, Given, 32, -1, "", kOutLenBefore, 310, -1,
       kNoWrite, {"OpenPort()"}},
      {"310 JSON is passed on", 310, 1, signal, Given, 17, Given, 32, kHostResult, "",
       kOutLenBefore, 310, -1, kNoWrite, {"OpenPort()", pass_on + "(310, 17, 32, 77)"}},
      {"310 nested too deep", 310, 1, deep, Given, 2000, Given, 32, -1, "", kOutLenBefore, 310,
       -1, kNoWrite, {"OpenPort()"}},
      {"310 without input but with a length", 310, 1, "", Null, 5, Given, 32, -1, "",
       kOutLenBefore, 310, -1, kNoWrite, {"OpenPort()"}},
      {"310 with a negative length", 310, 1, "{}", Given, -1, Given, 32, -1, "", kOutLenBefore,
       310, -1, kNoWrite, {"OpenPort()"}},
      {"320 in mode 1 passes on what is not JSON", 320, 1, "{oops", Given, 5, Given, 32,
       kHostResult, "", kOutLenBefore, 320, -1, kNoWrite,
       {"OpenPort()", pass_on + "(320, 5, 32, 77)"}},
      {"320 in mode 3 not JSON", 320, 3, "{oops", Given, 5, Given, 32, -1, "", kOutLenBefore,
       320, -1, kNoWrite, {"OpenPort()"}},
      {"320 in mode 3 JSON is passed on", 320, 3, signal, Given, 17, Given, 32, kHostResult, "",
       kOutLenBefore, 320, -1, kNoWrite, {"OpenPort()", pass_on + "(320, 17, 32, 77)"}},
      {"320 in mode 2 nested too deep", 320, 2, deep, Given, 2000, Given, 32, -1, "",
       kOutLenBefore, 320, -1, kNoWrite, {"OpenPort()"}},
      {"320 in mode 1 without input but with a length", 320, 1, "", Null, 5, Given, 32, -1, "",
       kOutLenBefore, 320, -1, kNoWrite, {"OpenPort()"}},
      {"801 in a buffer of the text's length", 801, 1, "", Given, 0, Given, 10, 0, kReport, 10,
       kMidRound, kPriorStatus, kPriorExpect, {}},
      {"801 in a buffer one byte short", 801, 1, "", Given, 0, Given, 9, -1, "", 10, kMidRound,
       kPriorStatus, kPriorExpect, {}},
      {"801 without a buffer", 801, 1, "", Given, 0, Null, 100, -1, "", 10, kMidRound,
       kPriorStatus, kPriorExpect, {}},
      {"801 with a negative size", 801, 1, "", Given, 0, Given, -1, -1, "", 10, kMidRound,
       kPriorStatus, kPriorExpect, {}},
      {"803 in 3 bytes", 803, 1, "", Given, 0, Given, 3, -1, "", kPtr, kMidRound, kPriorStatus,
       kPriorExpect, {}},
      {"803 in a pointer's size", 803, 1, "", Given, 0, Given, kPtr, 0, kAddress, kPtr,
       kMidRound, kPriorStatus, kPriorExpect, {}},
      {"803 without a buffer", 803, 1, "", Given, 0, Null, kPtr, -1, "", kPtr, kMidRound,
       kPriorStatus, kPriorExpect, {}},
      {"other code in 4 bytes", 999, 1, "", Given, 0, Given, 4, kHostResult,
       int_bytes(kPriorStatus), 4, kMidRound, kPriorStatus, kPriorExpect,
       {pass_on + "(999, 0, 4, 4)"}},
      {"other code in 3 bytes", 999, 1, "", Given, 0, Given, 3, kHostResult, "", 0, kMidRound,
       kPriorStatus, kPriorExpect, {pass_on + "(999, 0, 3, 0)"}},
      {"negative code", -5, 1, "", Given, 0, Given, 4, kHostResult, int_bytes(kPriorStatus), 4,
       kMidRound, kPriorStatus, kPriorExpect, {pass_on + "(-5, 0, 4, 4)"}},
      {"other code without a buffer", 999, 1, "", Given, 0, Null, 4, -1, "", 0, kMidRound,
       kPriorStatus, kPriorExpect, {}},
      {"other code with a negative size", 999, 1, "", Given, 0, Given, -4, -1, "", 0, kMidRound,
       kPriorStatus, kPriorExpect, {}},
  };
}

class ControlRequest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    smdhost::set_ioctl_result(dev, kHostResult);
  }
  // Issues one request with its standard output captured.
  int request(int code, const void* in, int in_len, void* out, int out_size, int& out_len,
              std::string* log = nullptr) {
    testing::internal::CaptureStdout();
    const int result = dev.DeviceIoControl(code, in, in_len, out, out_size, out_len);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (log != nullptr) *log = printed;
    return result;
  }
  // The next unknown request, as the host would ask for the write status.
  int status_answer() {
    std::int32_t status = 0;
    int out_len = 0;
    request(999, nullptr, 0, &status, sizeof status, out_len);
    EXPECT_EQ(out_len, 4);
    return status;
  }
};

TEST_F(ControlRequest, EachCodeAnswersSendsAndChangesWhatItShould) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    dev.poll_state_ = kMidRound;
    dev.write_status_ = kPriorStatus;
    dev.write_expect_ = kPriorExpect;
    dev.b_mode_ = c.mode;
    dev.json_data_ = Json::Value(Json::objectValue);
    dev.json_data_["k"] = "v";
    smdhost::clear_journal(dev);

    // Exactly the input's bytes, one byte off alignment, so that a read past them or an
    // unaligned word read shows under the sanitizers.
    std::vector<char> in_buf(1 + c.input.size());
    std::memcpy(in_buf.data() + 1, c.input.data(), c.input.size());
    const void* in = c.in == Given ? in_buf.data() + 1 : nullptr;
    char out_buf[32];
    std::memset(out_buf, 0xAA, sizeof out_buf);
    void* out = c.out == Given ? out_buf : nullptr;
    int out_len = kOutLenBefore;

    std::string log;
    EXPECT_EQ(request(c.code, in, c.in_len, out, c.out_size, out_len, &log), c.result);
    EXPECT_EQ(log.substr(0, log.find('\n') + 1),
              "KALDRIX::DeviceIoControl " + std::to_string(c.code) + "\n");

    std::string written = c.written;
    if (written == kAddress) {
      const void* report = &dev.json_data_;
      written.assign(reinterpret_cast<const char*>(&report), sizeof report);
    }
    std::string expected_out(sizeof out_buf, '\xAA');
    expected_out.replace(0, written.size(), written);
    EXPECT_EQ(std::string(out_buf, sizeof out_buf), expected_out);
    EXPECT_EQ(out_len, c.out_len);
    EXPECT_EQ(dev.poll_state_, c.poll_state);
    EXPECT_EQ(dev.write_status_, c.write_status);
    EXPECT_EQ(dev.write_expect_, c.write_expect);
    EXPECT_EQ(journal(), c.journal);
    if (c.code == 801) {
      EXPECT_EQ(Json::FastWriter().write(dev.json_data_), kReport);
    }
  }
}

TEST_F(ControlRequest, ReportTextOfNullAndOfACompletedRound) {
  char out[64];
  int out_len = 0;
  ASSERT_EQ(request(801, nullptr, 0, out, sizeof out, out_len), 0);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(out_len)), "null\n");

  fill_distinct(link.image);
  dev.json_data_ = Json::Value(Json::objectValue);
  dev.json_data_["x"] = 1.5;
  ASSERT_TRUE(round().completed);
  std::vector<char> big(1 << 20);
  ASSERT_EQ(request(801, nullptr, 0, big.data(), static_cast<int>(big.size()), out_len), 0);
  EXPECT_EQ(std::string(big.data(), static_cast<std::size_t>(out_len)),
            Json::FastWriter().write(dev.json_data_));
}

// A unit that acknowledges a single-register write with another value than the one sent.
class EchoLink : public smdhost::Link {
 public:
  explicit EchoLink(smdhost::ScriptedLink& unit) : unit_(unit) {}
  bool exchange(int slave, const Request& request, std::vector<std::uint16_t>& regs,
                std::string& reason) override {
    const bool ok = unit_.exchange(slave, request, regs, reason);
    if (ok && request.kind == Request::WriteSingle) regs[0] = echo;
    return ok;
  }
  std::uint16_t echo = 0;

 private:
  smdhost::ScriptedLink& unit_;
};

TEST_F(ControlRequest, WriteOutcomeArrivesThroughThePollCycle) {
  fill_distinct(link.image);
  struct Trip {
    const char* what;
    std::uint16_t echo;
    int status;
  } trips[] = {{"acknowledged with the value written", 500, 1},
               {"acknowledged with another value", 499, 3}};
  for (const Trip& t : trips) {
    SCOPED_TRACE(t.what);
    EchoLink unit(link);
    unit.echo = t.echo;
    dev.RefreshStatus();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(smdhost::perform(dev, unit), smdhost::Step::Replied);

    const std::string in = words({10, 500});
    int out_len = 0;
    ASSERT_EQ(request(206, in.data(), 4, nullptr, 0, out_len), 0);
    EXPECT_EQ(status_answer(), -1) << "no outcome before the acknowledgement";
    smdhost::clear_journal(dev);
    ASSERT_EQ(smdhost::perform(dev, unit), smdhost::Step::Replied);
    EXPECT_EQ(link.log.back().str(), "write(10, 500)");
    EXPECT_EQ(journal(), std::vector<std::string>{"Reset()"}) << "no further block is requested";
    EXPECT_EQ(status_answer(), t.status);
    EXPECT_EQ(status_answer(), t.status) << "kept until the next write";

    EXPECT_TRUE(round().completed) << "the next round starts from the first block";
  }
}

// A reply still on its way when the next request comes, or a unit that answers twice: only a
// write that was sent can be acknowledged, and only once.
TEST_F(ControlRequest, AStrayReplyAcknowledgesNoWrite) {
  const std::string single = words({10, 500});
  const std::string multi = words({1, 100, 200, 300});
  const std::string too_long = run_input(4, 124);
  const struct {
    const char* what;
    int code;
    std::string sent;              // a write sent and acknowledged first
    int refused_code;              // then a request refused; 0: none
    const char* refused_in;        // its input, or null
    int refused_len;
    std::vector<std::uint16_t> stray;  // then a reply no write awaits
    int status;                    // the write status afterwards
  } cases[] = {
      {"206 refused without input", 206, single, 206, nullptr, 4, {500, 10}, -1},
      {"206 refused as too short", 206, single, 206, single.data(), 3, {500, 10}, -1},
      {"210 refused without input", 210, multi, 210, nullptr, 8, {16, 3}, -1},
      {"210 refused as too long", 210, multi, 210, too_long.data(), 250, {16, 3}, -1},
      {"210 refused after a 206", 206, single, 210, nullptr, 8, {500, 10}, -1},
      {"206 answered twice", 206, single, 0, nullptr, 0, {499, 10}, 1},
      {"210 answered twice", 210, multi, 0, nullptr, 0, {16, 4}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int out_len = 0;
    ASSERT_EQ(request(c.code, c.sent.data(), static_cast<int>(c.sent.size()), nullptr, 0, out_len), 0);
    ASSERT_EQ(smdhost::perform(dev, link), smdhost::Step::Replied);
    ASSERT_EQ(status_answer(), 1);
    if (c.refused_code != 0) {
      EXPECT_EQ(request(c.refused_code, c.refused_in, c.refused_len, nullptr, 0, out_len), -1);
      EXPECT_EQ(status_answer(), -1);
    }
    std::copy(c.stray.begin(), c.stray.end(), dev.reply_regs_);
    dev.reply_count_ = static_cast<unsigned>(c.stray.size());
    smdhost::clear_journal(dev);
    EXPECT_EQ(dev.process(), 0) << "the result of a write state";
    EXPECT_EQ(status_answer(), c.status);
    EXPECT_EQ(calls("Reset"), std::vector<std::string>{}) << "nothing was acknowledged";
  }
}

// A driver that parks between its report build and the report text, so that the test can stand
// in for a round rebuilding the report at exactly that point.
class ParkedReport : public KALDRIX {
 public:
  void GenJsonData() override {
    KALDRIX::GenJsonData();
    built.set_value();
    resume.get_future().wait();
  }
  std::promise<void> built;
  std::promise<void> resume;
};

TEST(ReportText, IsWrittenUnderTheReportLock) {
  auto dev = std::make_unique<ParkedReport>();
  dev->Init(nullptr, 7, Json::Value());
  dev->json_data_["k"] = "old";
  char out[64];
  int out_len = 0;
  int result = 1;
  std::thread host([&] { result = dev->DeviceIoControl(801, nullptr, 0, out, sizeof out, out_len); });
  dev->built.get_future().wait();
  {
    std::lock_guard<std::mutex> lock(dev->data_mutex_);
    dev->resume.set_value();
    dev->json_data_["k"] = "new";  // the rebuild of a round completing meanwhile
  }
  host.join();
  ASSERT_EQ(result, 0);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(out_len)), "{\"k\":\"new\"}\n");
}

class ValueQuery : public DeviceTest {
 protected:
  std::string failure() {
    try {
      dev.Get_Value(0, "");
    } catch (const std::out_of_range& e) {
      return e.what();
    }
    return "no std::out_of_range";
  }
};

// The age of the data is the time that has passed since the round, whatever the wall clock is set
// to meanwhile: set back, old data do not become current again; set forward, new data are not
// stale at once.
TEST_F(ValueQuery, TellsWhetherDataAreThereAndCurrent) {
  EXPECT_EQ(failure(), "数据未就绪");
  fill_distinct(link.image);
  struct Age {
    std::time_t passed;      // seconds since the round
    std::time_t wall_steps;  // how far the wall clock was set meanwhile
    const char* message;
  } ages[] = {{0, 0, "不支持变量"},         {60, 0, "不支持变量"},
              {61, 0, "数据已超时"},        {3600, 0, "数据已超时"},
              {0, -1, "不支持变量"},        {0, -86400, "不支持变量"},
              {61, -86400, "数据已超时"},   {3600, -3600, "数据已超时"},
              {0, 86400, "不支持变量"},     {30, 3600, "不支持变量"}};
  for (const Age& a : ages) {
    SCOPED_TRACE(testing::Message() << a.passed << " s passed, wall clock set by " << a.wall_steps);
    ASSERT_TRUE(round().completed);
    TestClock::advance(a.passed);
    TestClock::step(a.wall_steps);
    EXPECT_EQ(failure(), a.message);
  }
}

}  // namespace
}  // namespace kaldrix_test
