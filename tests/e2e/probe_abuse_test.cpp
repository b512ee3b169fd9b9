// The probe and the sim under abuse: bad options, a configuration that is not JSON, per-model files
// the driver's libraries reject, images with bad lines, a unit that never answers, a line full of
// noise. Each ends in one line saying what and where and the documented exit status; nothing
// crashes or hangs (every run has a deadline).
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>


namespace {

using e2e::Sim;

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A failure's one line: the last line of standard error, and the probe's only one.
void expect_one_line(const e2e::Run& r, int status, const std::string& prefix) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, status) << r.describe();
  const auto lines = r.probe_lines();
  ASSERT_EQ(lines.size(), 1u) << r.describe();
  EXPECT_PRED2(starts_with, lines[0], prefix);
  const auto all = e2e::lines_of(r.err);
  EXPECT_EQ(all.back(), "kaldrix-probe: " + lines[0]);
  EXPECT_EQ(r.out, "");
}

struct UsageCase {
  std::vector<std::string> args;
  std::string message;  // how the line begins
};

TEST(ProbeUsage, BadOptionsAndConfigurationEndWithOneLineAndStatus2) {
  const std::string not_json = e2e::write_file("not-json.json", "{\"appSetting\": {\"b_mode\": 1}\n");
  const std::string missing = e2e::temp_path("missing.json");
  const std::string bad_image = e2e::write_file("bad-image.txt", "0 1\n1 2\n3 x\n");
  const std::string outside = e2e::write_file("outside-image.txt", "# a gap in the map\n2000 1\n");
  const std::string short_record = e2e::write_file("short.bin", std::string(2584, '\0'));
  const std::string empty = e2e::write_file("empty.bin", "");
  const std::string bad_ini = e2e::temp_path("bad-ini");
  e2e::write_file("bad-ini/ini/kaldrix.ini", "[AI\n");
  const std::string bad_yaml = e2e::temp_path("bad-yaml");
  e2e::write_file("bad-yaml/ini/kaldrix.yaml", "AI: [unclosed\n");

  const UsageCase cases[] = {
      {{"--rounds", "x"}, "--rounds: 'x' is not a number from 0 to 100000000"},
      {{"--frobnicate"}, "unknown option '--frobnicate' (see --help)"},
      {{"--report", "xml"}, "--report: 'xml' is not json, summary or none"},
      {{"--write", "10"}, "--write: expected ADDR=VALUE, got '10'"},
      {{"--write", "10=70000"}, "--write: '70000' in '10=70000' is not a register value (0-65535)"},
      {{"--tcp", "127.0.0.1:1", "--device", "/dev/null"},
       "choose one link: --tcp and --device were both given"},
      {{"--tcp", "127.0.0.1:1", "--parity", "E"}, "--baud, --parity and --stop-bits apply to RTU"},
      {{"--tcp", "127.0.0.1:1", "--image", bad_image}, "--image applies to the built-in simulator"},
      {{"--config", not_json}, not_json + ": not JSON: Line 2, Column 1: Missing ',' or '}'"},
      {{"--config", missing}, missing + ": cannot read: No such file or directory"},
      {{"--image", bad_image}, bad_image + ":3: "},
      {{"--image", outside}, outside + ":2: "},
      {{"--restore", short_record},
       short_record + ": 2584 bytes is not a whole number of 2585-byte records"},
      {{"--restore", empty}, empty + ": holds no record"},
      {{"--plugin", not_json}, "cannot load the plug-in: "},
      {{"-C", e2e::temp_path("nowhere")}, "-C " + e2e::temp_path("nowhere") + ": No such file"},
      {{"-C", bad_ini},
       "InitSetting with the minimal configuration and the per-model files of " + bad_ini +
           "/ini failed: ./ini/kaldrix.ini(1): unmatched '['"},
      {{"-C", bad_yaml},
       "InitSetting with the minimal configuration and the per-model files of " + bad_yaml +
           "/ini failed: yaml-cpp: error at line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    expect_one_line(e2e::probe(c.args + std::vector<std::string>{"--interval", "0"}), 2, c.message);
  }
}

// Configuration files that would hang the probe, exhaust its memory or its stack, or pass for a
// configuration with text after it: each is refused, unread where reading is the danger.
TEST(ProbeUsage, HostileConfigurationFilesAreRefusedWithStatus2) {
  const std::string fifo = e2e::temp_path("config.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string deep = e2e::write_file("deep.json", std::string(2000, '[') + std::string(2000, ']'));
  const std::string trailing = e2e::write_file("trailing.json", "{\"appSetting\": {\"b_mode\": 1}} x");
  const std::string huge = e2e::write_file("huge.json", "{\"pad\": \"" + std::string(2 << 20, 'x') + "\"}");
  const std::string scalar = e2e::write_file("scalar.json", "\"appSetting\"");
  const UsageCase cases[] = {
      {{"--config", "/dev/zero"}, "/dev/zero: is not a regular file (a character device)"},
      {{"--config", fifo}, fifo + ": is not a regular file (a FIFO)"},
      {{"--config", e2e::temp_dir()}, e2e::temp_dir() + ": is not a regular file (a directory)"},
      {{"--config", deep}, deep + ": not JSON: Line 1, Column 65: nested deeper than 64 levels"},
      {{"--config", trailing},
       trailing + ": not JSON: Line 1, Column 31: Extra non-whitespace after JSON value."},
      {{"--config", huge}, huge + ": is larger than 1048576 bytes"},
      {{"--config", scalar}, scalar + ": not JSON: Line 1, Column 1: "},
      {{"--image", "/dev/zero"}, "/dev/zero: is not a regular file"},
      {{"--restore", fifo}, fifo + ": is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    expect_one_line(e2e::probe(c.args + std::vector<std::string>{"--rounds", "0"}, 20000), 2, c.message);
  }
}

// A probe started with all but one file descriptor in use runs out of them: that is the machine,
// status 1, not bad usage.
TEST(ProbeUsage, RunningOutOfFileDescriptorsIsStatus1) {
  if (e2e::emulated()) GTEST_SKIP() << "the emulator needs descriptors of its own";
  if (e2e::kSanitized) GTEST_SKIP() << "the sanitizers' run time needs descriptors of its own";
  // Descriptors 3-6 held and a limit of 8 leave one: enough to load the programme's libraries.
  const auto r = e2e::run({"/bin/sh", "-c",
                           "exec 3</dev/null 4</dev/null 5</dev/null 6</dev/null; ulimit -n 8; "
                           "exec \"$0\" \"$@\"",
                           e2e::kProbe, "--rounds", "0", "--report", "none"},
                          20000);
  expect_one_line(r, 1, "");
  const auto lines = r.probe_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("Too many open files"), std::string::npos) << lines[0];
}

TEST(ProbeUsage, HelpDocumentsTheExitStatus) {
  const auto r = e2e::probe({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* text : {"Usage: kaldrix-probe", "--write-multi ADDR=V1,V2,...", "Exit status:",
                           "  1  a round or a write failed"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

TEST(SimUsage, AnImageWithABadLineEndsWithOneLineAndStatus2) {
  const std::string bad_image = e2e::write_file("sim-bad-image.txt", "# fine\n0 1\n4096 65536\n");
  const auto r = e2e::run({e2e::kSim, "--tcp", "127.0.0.1:0", "--image", bad_image}, 20000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 2) << r.describe();
  EXPECT_EQ(e2e::lines_of(r.err).size(), 1u) << r.err;
  EXPECT_PRED2(starts_with, r.err, "kaldrix-sim: " + bad_image + ":3: ");
}

// A unit that never answers: every round fails on its first request, and the sim stays up.
class Silent : public ::testing::TestWithParam<Sim::Link> {};

TEST_P(Silent, AUnitThatNeverAnswersFailsEveryRoundWithTimeout) {
  Sim sim(GetParam(), {"--drop-every", "1"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto r = e2e::probe(sim.link_args() + std::vector<std::string>{
      "--rounds", "2", "--interval", "0", "--timeout-ms", std::to_string(e2e::scaled(200))});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.probe_lines(), (std::vector<std::string>{
                                 "round 1 of 2 failed at exchange 1, read(0, 4): timeout",
                                 "round 2 of 2 failed at exchange 1, read(0, 4): timeout"}));
  EXPECT_NE(r.out.find("No round has completed"), std::string::npos) << r.out;
  EXPECT_TRUE(sim.alive());
}

std::string link_name(const ::testing::TestParamInfo<Sim::Link>& p) {
  return p.param == Sim::Link::pty ? "Pty" : "Tcp";
}

INSTANTIATE_TEST_SUITE_P(Links, Silent, ::testing::Values(Sim::Link::pty, Sim::Link::tcp), link_name);

TEST(NoUnit, ALineWithNobodyOnItTimesOut) {
  e2e::Pty pty;
  ASSERT_FALSE(pty.device().empty());
  const auto r = e2e::probe({"--device", pty.device(), "--retries", "0", "--timeout-ms",
                             std::to_string(e2e::scaled(200)), "--report", "none"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.probe_lines(),
            std::vector<std::string>{"round 1 of 1 failed at exchange 1, read(0, 4): timeout"});
}

TEST(NoUnit, ALinkThatCannotBeOpenedFailsWithStatus1) {
  // A port that was free a moment ago, with nobody listening.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  ::close(s);
  expect_one_line(e2e::probe({"--tcp", "127.0.0.1:" + port, "--report", "none"}), 1,
                  "cannot connect to 127.0.0.1:" + port + " (Modbus TCP): Connection refused");

  const std::string nowhere = e2e::temp_path("no-such-tty");
  expect_one_line(e2e::probe({"--device", nowhere, "--report", "none"}), 1,
                  "cannot open " + nowhere + " (RTU 9600 8N1): No such file or directory");
}

// Noise, without end, from the other side of the line, written between looks at the probe (this
// thread, so that no other thread runs while processes are started).
TEST(Noise, ALineThatDeliversOnlyGarbageFailsEveryRoundAndEnds) {
  e2e::Pty pty;
  ASSERT_FALSE(pty.device().empty());
  e2e::Process probe({e2e::kProbe, "--device", pty.device(), "--rounds", "2", "--interval", "0",
                      "--retries", "0", "--timeout-ms", std::to_string(e2e::scaled(200))},
                     60000);
  std::uint32_t x = 12345;
  while (!probe.pump(5)) {
    std::uint8_t bytes[64];
    for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    if (::write(pty.master(), bytes, sizeof bytes) < 0) break;
    // What the probe sends is read and dropped, so that the line never blocks.
    char sink[256];
    pollfd p{pty.master(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && ::read(pty.master(), sink, sizeof sink) < 0) break;
  }
  const e2e::Run& r = probe.finish();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.describe();
  const auto lines = r.probe_lines();
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_PRED2(starts_with, lines[0], "round 1 of 2 failed at exchange 1, read(0, 4): ");
  EXPECT_PRED2(starts_with, lines[1], "round 2 of 2 failed at exchange 1, read(0, 4): ");
}

// Garbage sent to the sim by another master; the sim drops it, stays up and serves the probe.
TEST(Noise, TheSimSurvivesGarbageAndServesTheNextMaster) {
  std::string garbage;
  std::uint32_t x = 777;
  for (int i = 0; i < 2000; ++i) garbage += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  for (Sim::Link link : {Sim::Link::pty, Sim::Link::tcp}) {
    SCOPED_TRACE(link == Sim::Link::pty ? "pty" : "tcp");
    Sim sim(link);
    ASSERT_TRUE(sim.ok()) << sim.error();
    int fd;
    if (link == Sim::Link::pty) {
      fd = ::open(sim.device().c_str(), O_RDWR | O_NOCTTY);
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const std::string where = sim.link_args()[1];
      a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(where.substr(where.rfind(':') + 1))));
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    ::close(fd);
    const auto r = e2e::probe(sim.link_args() + std::vector<std::string>{
        "--retries", "2", "--timeout-ms", std::to_string(e2e::scaled(200)), "--report", "none"});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(sim.alive());
  }
}

}  // namespace
