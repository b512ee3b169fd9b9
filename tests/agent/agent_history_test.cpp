// A unit's history file as the field treats it: damaged, foreign or older records in it, the file
// deleted or replaced while the agent runs, a second agent pointed at it, and rotation at a known
// record count.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "agent_support.h"
#include "harness.h"
#include "history.h"

namespace {

using agent_test::Agent;
using agent_test::http;
using agent_test::sample;
using kaldrix::agent::History;
using kaldrix::agent::kFrameHeader;
using kaldrix::agent::kFrameSize;
using kaldrix::agent::kRecordSize;

// A body that does not parse leaves `v` null, and indexing a null value gives null again. Callers
// then read missing counters as 0 and missing flags as false instead of failing here.
Json::Value units_of(const Agent& a) {
  const auto r = http(a.port(), "GET", "/api/units");
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  std::string errors;
  reader->parse(r.body.data(), r.body.data() + r.body.size(), &v, &errors);
  return v["units"];
}

// The first unit's entry once `done` holds for it, else the last seen (at most 60 s, scaled).
template <typename Done>
Json::Value wait_unit(const Agent& a, Done done) {
  // Running out of time is not reported: the last entry seen is returned and the caller's own
  // expectations have to catch it. `done` must therefore accept a null entry, which is what a poll
  // without a usable answer yields.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::scaled(60000));
  Json::Value u;
  while (std::chrono::steady_clock::now() < deadline) {
    u = units_of(a)[0];
    if (done(u)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return u;
}

// A record no unit sent: random bytes with the given data id in front.
std::string random_record(std::uint32_t data_id, unsigned seed) {
  // The generator's sequence is fixed by the standard, so a seed gives the same bytes on each run.
  // Records that must be told apart need different seeds.
  std::mt19937 rng(seed);
  std::string r(kRecordSize, '\0');
  for (char& c : r) c = static_cast<char>(rng());
  // The id overwrites the first four bytes in the host's byte order, so it has to go in after the
  // random fill.
  std::memcpy(&r[0], &data_id, sizeof data_id);
  return r;
}

// The damage cases below index into this result, so they depend on the header coming first and the
// record after it.
std::string framed(const std::string& r) { return History::frame(r.data(), r.size()); }

// Each case writes a file and asks for its last record directly, with no agent running. The answer
// must be the last frame that is still sound, however many bytes before or after it are not.
TEST(AgentHistory, OnlyARecordInASoundFrameIsRestored) {
  const std::string a = random_record(1, 1), b = random_record(1, 2);
  std::string flipped = framed(b);
  // One bit inside the record changes while the header stays as it was, so the frame can be
  // rejected only by checking its contents.
  flipped[kFrameHeader + 100] ^= 0x10;
  std::string wrong_length = framed(b);
  // Here the record's bytes stay intact and only the header is wrong, the reverse of the flipped
  // bit above.
  wrong_length[4] ^= 1;
  // `restored` points at `a` or `b`, which outlive the table. A null pointer means that
  // `last_record` has to return false.
  struct Case {
    const char* what;
    std::string file;
    const std::string* restored;  // nullptr: none
  };
  // Damage at the end must fall back to `a`. With 77 foreign bytes in between, `b` starts at
  // `kFrameSize` + 77, so a reader that stepped only in whole frames from the start would miss it.
  const Case cases[] = {
      {"sound frames", framed(a) + framed(b), &b},
      {"a torn last frame", framed(a) + framed(b).substr(0, 1000), &a},
      {"a flipped bit in the last record", framed(a) + flipped, &a},
      {"a wrong length in the last frame", framed(a) + wrong_length, &a},
      {"foreign bytes after the frames", framed(a) + std::string(5000, 'x'), &a},
      {"foreign bytes between the frames", framed(a) + std::string(77, 'K') + framed(b), &b},
      {"an unframed record", a, nullptr},
      {"only a damaged frame", flipped, nullptr},
      {"nothing", "", nullptr},
  };
  for (const Case& c : cases) {
    const std::string path = e2e::unique_path("hist");
    // `write_file` is given a name relative to the temporary directory, so that directory and the
    // slash after it are cut off the full path.
    e2e::write_file(path.substr(e2e::temp_dir().size() + 1), c.file);
    std::string record, from;
    const bool found = History::last_record(path, record, from);
    EXPECT_EQ(found, c.restored != nullptr) << c.what;
    // A wrong `found` has already been reported above; this guard keeps a null `restored` from
    // being dereferenced.
    if (found && c.restored != nullptr) {
      // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of random bytes.
      EXPECT_TRUE(record == *c.restored) << c.what;
    }
  }
}

TEST(AgentHistory, ARestartRestoresNoUnframedOrDamagedRecord) {
  // A unit nobody answers for: only a restored record could show.
  const std::string r = random_record(7, 3);
  std::string damaged = framed(r);
  // Only the frame's last byte changes, so a check that stopped short of the end would still
  // accept it.
  damaged[kFrameSize - 1] ^= 1;
  struct Case {
    const char* what;
    std::string file;
    bool restored;
  };
  // All three files carry the same record with data id 7, which the unit's configuration also
  // names. Only the framing decides whether it is restored.
  const Case cases[] = {
      {"a sound frame", framed(r), true},
      {"an older agent's unframed record", r, false},
      {"a damaged frame", damaged, false},
  };
  for (const Case& c : cases) {
    const std::string dir = e2e::unique_path("history");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string path = dir + "/r.history";
    // The file has to be in place before the agent is started, because the test is about what a
    // start finds there.
    e2e::write_file(path.substr(e2e::temp_dir().size() + 1), c.file);
    const std::string cfg = e2e::write_file(
        "restore.yaml",
        "interval: 0.2\nhistory-dir: " + dir +
            "\nunits:\n  - {name: r, tcp: '127.0.0.1:1', data-id: 7, timeout-ms: 100}\n");
    Agent a({"--config", cfg});
    ASSERT_TRUE(a.serving()) << a.log();
    // One failed round shows that the unit has been polled without an answer, so a record shown by
    // then came from the file.
    const Json::Value u =
        wait_unit(a, [](const Json::Value& x) { return x["rounds"]["failed"].asUInt64() >= 1; });
    EXPECT_EQ(u["restored"].asBool(), c.restored) << c.what << "\n" << a.log();
    EXPECT_EQ(a.terminate(10000), 0) << a.log();
    // Only the unframed case has a file equal to the bare record, so this picks out that case.
    if (c.file == r) {
      // Kept aside, said, and not mixed with the new records.
      EXPECT_EQ(e2e::read_file(path + ".unframed"), r) << c.what;
      EXPECT_NE(a.log().find("moved to " + path + ".unframed"), std::string::npos) << a.log();
    }
  }
}

TEST(AgentHistory, AFileDeletedOrReplacedWhileRunningIsMadeAgainAndItsErrorSaidOnce) {
  e2e::Sim sim(e2e::Sim::Link::tcp, {"--image", agent_test::image_file(1)});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::unique_path("history");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/h.history";
  const std::string cfg = e2e::write_file(
      "recreate.yaml", "interval: 0.05\nhistory-dir: " + dir +
                           "\nunits:\n  - {name: h, tcp: '127.0.0.1:" + std::to_string(sim.port()) +
                           "'}\n");
  Agent a({"--config", cfg});
  ASSERT_TRUE(a.serving()) << a.log();
  // Reads the count afresh at each call, so `after(rounds() + 3)` means three more good rounds
  // from now, whatever came before.
  auto rounds = [&] { return units_of(a)[0]["rounds"]["ok"].asUInt64(); };
  auto after = [&](std::uint64_t n) {
    return wait_unit(a, [n](const Json::Value& u) { return u["rounds"]["ok"].asUInt64() >= n; });
  };
  after(2);
  // Deleted (a clean-up gone wrong): the next records go to a new file of that name.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Three more rounds are awaited but only two records are required below, which leaves room for a
  // round that was under way when the file went.
  after(rounds() + 3);
  std::size_t records = 0;
  std::string why;
  EXPECT_TRUE(agent_test::history_matches(path, 1, records, why)) << why;
  EXPECT_GE(records, 2u);

  // A directory in its place: every append fails, said once, and shown.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A directory cannot be opened for writing even by root, so this fails where a mere change of
  // permissions might not.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  // The wait counts good rounds, so it also shows that polling goes on while the history cannot be
  // written.
  after(rounds() + 5);
  auto metrics = http(a.port(), "GET", "/metrics").body;
  EXPECT_EQ(sample(metrics, "kaldrix_history_failing{unit=\"h\"}"), 1) << metrics;
  EXPECT_GE(sample(metrics, "kaldrix_history_write_errors_total{unit=\"h\"}"), 5) << metrics;
  std::string log = a.log();
  const std::string said = "unit h: " + path + ": cannot open for appending";
  EXPECT_NE(log.find(said), std::string::npos) << log;
  // The first and the last match being at the same place means there is exactly one, although at
  // least five appends failed.
  EXPECT_EQ(log.find(said), log.rfind(said)) << log;

  // Gone again: written again, and said so once.
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  after(rounds() + 3);
  metrics = http(a.port(), "GET", "/metrics").body;
  EXPECT_EQ(sample(metrics, "kaldrix_history_failing{unit=\"h\"}"), 0) << metrics;
  EXPECT_EQ(a.terminate(10000), 0) << a.log();
  // Read again after the agent has ended, so that the single error line is checked over the whole
  // run.
  log = a.log();
  EXPECT_EQ(log.find(said), log.rfind(said)) << log;
  EXPECT_NE(log.find(path + ": records are written again"), std::string::npos) << log;
  EXPECT_TRUE(agent_test::history_matches(path, 1, records, why)) << why;
  EXPECT_GE(records, 2u);
}

TEST(AgentHistory, ASecondAgentOnTheSameHistoryIsRefused) {
  const std::string dir = e2e::unique_path("history");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string cfg = e2e::write_file(
      "twice.yaml", "interval: 0.2\nhistory-dir: " + dir +
                        "\nunits:\n  - {name: t, tcp: '127.0.0.1:1', timeout-ms: 100}\n");
  Agent first({"--config", cfg});
  ASSERT_TRUE(first.serving()) << first.log();
  // Started only once the first one serves, so it is clear which of the two holds the file.
  Agent second({"--config", cfg});
  const int status = second.wait(30000);
  EXPECT_NE(status, 0) << second.log();
  EXPECT_NE(second.log().find(dir + "/t.history: in use by another kaldrix-agent"),
            std::string::npos)
      << second.log();
  // The first keeps its file.
  EXPECT_FALSE(units_of(first).empty());
  EXPECT_EQ(first.terminate(10000), 0) << first.log();
}

// Of 60 records, the first 25 go to `.1` and are replaced there by the next 25 at the second
// rotation; the last 10 stay in the current file.
TEST(AgentHistory, RotatesAtItsCapAfterAKnownNumberOfRecords) {
  e2e::Sim sim(e2e::Sim::Link::tcp, {"--image", agent_test::image_file(2)});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::unique_path("history");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // 65536 bytes hold 25 framed records: 60 rounds rotate twice and leave 10 in the file.
  const std::string cfg = e2e::write_file("rotate.yaml", "interval: 0\nhistory-dir: " + dir +
                                                             "\nhistory-max-bytes: 65536\nunits:\n"
                                                             "  - {name: k, tcp: '127.0.0.1:" +
                                                             std::to_string(sim.port()) + "'}\n");
  // Holds for frames of 2521 to 2621 bytes. If the record size moves out of that range, this fails
  // first and shows that the counts below need working out again.
  ASSERT_EQ(65536 / kFrameSize, 25u);
  // The agent ends by itself after its rounds, so the files are counted when nothing writes to
  // them any more.
  Agent a({"--config", cfg, "--rounds", "60"});
  ASSERT_TRUE(a.serving()) << a.log();
  ASSERT_EQ(a.wait(120000), 0) << a.log();
  const std::string path = dir + "/k.history";
  std::size_t current = 0, rotated = 0;
  std::string why;
  EXPECT_TRUE(agent_test::history_matches(path, 2, current, why)) << why;
  EXPECT_TRUE(agent_test::history_matches(path + ".1", 2, rotated, why)) << why;
  EXPECT_EQ(rotated, 25u);
  EXPECT_EQ(current, 10u);
  EXPECT_NE(::access((path + ".2").c_str(), F_OK), 0) << "one rotated file only";
}

}  // namespace
