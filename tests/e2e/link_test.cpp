// The probe's libmodbus link against a simulated unit in this process: the register words it hands
// the host, which failures it retries, and that a reply that comes late is never taken for the
// answer to a later request.
#include "harness.h"
#include "modbus_link.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

namespace sim = kaldrix::sim;
using smdhost::ModbusLink;
using smdhost::ModbusLinkOptions;
using smdhost::Request;

sim::Image distinct_image() {
  sim::Image image;
  for (unsigned a = 0; a < 4199; ++a)
    if (sim::Image::in_map(a)) image.set(a, e2e::DistinctImage::value(a));
  return image;
}

std::vector<std::uint16_t> image_words(unsigned first, unsigned count) {
  std::vector<std::uint16_t> words;
  for (unsigned a = first; a < first + count; ++a) words.push_back(e2e::DistinctImage::value(a));
  return words;
}

Request read(int address, int count) {
  Request r;
  r.kind = Request::Read;
  r.function = 3;
  r.address = address;
  r.count = count;
  return r;
}

Request write(int address, std::vector<std::uint16_t> values) {
  Request r;
  r.kind = values.size() == 1 ? Request::WriteSingle : Request::WriteMulti;
  r.function = values.size() == 1 ? 6 : 16;
  r.address = address;
  r.count = static_cast<int>(values.size());
  r.values = std::move(values);
  return r;
}

// A simulated unit and a link to it.
struct Unit {
  Unit(sim::Link::Kind kind, const sim::Faults& faults, int retries) {
    sim::Link where;
    where.kind = kind;
    where.port = 0;
    server = std::make_unique<sim::Server>(where, distinct_image(), 1, faults);
    std::string error;
    started = server->start(error);
    EXPECT_TRUE(started) << error;
    ModbusLinkOptions o;
    o.timeout_ms = e2e::scaled(200);
    o.retries = retries;
    if (kind == sim::Link::Kind::tcp) {
      o.kind = ModbusLinkOptions::Kind::tcp;
      o.port = server->port();
    } else {
      o.device = server->device();
    }
    link = std::make_unique<ModbusLink>(o);
    if (started) {
      EXPECT_TRUE(link->open(error)) << error;
    }
  }
  ~Unit() {
    link.reset();
    server->stop();
  }
  std::unique_ptr<sim::Server> server;
  std::unique_ptr<ModbusLink> link;
  bool started = false;
};

class LinkTest : public ::testing::TestWithParam<sim::Link::Kind> {};

TEST_P(LinkTest, HandsTheHostTheRegistersAndTheAcknowledgements) {
  Unit unit(GetParam(), {}, 0);
  std::vector<std::uint16_t> regs;
  std::string reason;
  ASSERT_TRUE(unit.link->exchange(1, read(32, 36), regs, reason)) << reason;
  EXPECT_EQ(regs, image_words(32, 36));
  ASSERT_TRUE(unit.link->exchange(1, read(4197, 2), regs, reason)) << reason;
  EXPECT_EQ(regs, image_words(4197, 2));

  // A single write: the value and the address as the unit echoed them.
  ASSERT_TRUE(unit.link->exchange(1, write(4197, {300}), regs, reason)) << reason;
  EXPECT_EQ(regs, (std::vector<std::uint16_t>{300, 4197}));
  EXPECT_EQ(unit.server->image().get(4197), 300);
  // A multiple write: 16 and the quantity acknowledged.
  ASSERT_TRUE(unit.link->exchange(1, write(4197, {301, 702}), regs, reason)) << reason;
  EXPECT_EQ(regs, (std::vector<std::uint16_t>{16, 2}));
  EXPECT_EQ(unit.server->image().get(4198), 702);
}

struct RetryCase {
  const char* name;
  sim::Faults faults;
  Request request;
  int retries;
  bool ok;
  const char* reason;      // of the failure
  unsigned requests;       // that reached the unit
};

sim::Faults faults(void (*set)(sim::Faults&)) {
  sim::Faults f;
  set(f);
  return f;
}

TEST_P(LinkTest, RetriesTimeoutsAndDamagedRepliesButNeverAnExceptionReply) {
  const RetryCase cases[] = {
      {"drop, no retries", faults([](sim::Faults& f) { f.drop.first = 1; }), read(0, 4), 0, false,
       "timeout", 1},
      {"drop, one retry", faults([](sim::Faults& f) { f.drop.first = 1; }), read(0, 4), 1, true, "", 2},
      {"never answers", faults([](sim::Faults& f) { f.drop.every = 1; }), read(0, 4), 2, false,
       "timeout", 3},
      {"damaged, one retry",
       faults([](sim::Faults& f) { f.bad.first = 1, f.bad_mode = sim::Bad::bad_count; }), read(32, 36),
       1, true, "", 2},
      {"exception", faults([](sim::Faults& f) { f.exception.first = 1; }), read(0, 4), 3, false,
       "exception 4 (slave device failure)", 1},
      {"outside the map", {}, read(2000, 4), 3, false, "exception 2 (illegal data address)", 1},
      {"write outside the map", {}, write(5000, {1}), 3, false, "exception 2 (illegal data address)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unit unit(GetParam(), c.faults, c.retries);
    std::vector<std::uint16_t> regs;
    std::string reason;
    EXPECT_EQ(unit.link->exchange(1, c.request, regs, reason), c.ok) << reason;
    if (!c.ok) {
      EXPECT_EQ(reason, c.reason);
    }
    EXPECT_EQ(unit.server->requests(), c.requests);
  }
}

// The unit answers the first request after the link has given up on it. The retry may meet that
// late reply, its own, or (if the unit is still busy) nothing; whatever an exchange hands over
// must be the registers it asked for, and the requests after it must get theirs.
TEST_P(LinkTest, ALateReplyIsNeverTakenForTheAnswerToALaterRequest) {
  for (int delay : {300, 450}) {
    SCOPED_TRACE("reply late by " + std::to_string(delay) + " ms, timeout 200 ms");
    sim::Faults f;
    f.delay.first = 1;
    f.delay_ms = static_cast<unsigned>(e2e::scaled(delay));
    Unit unit(GetParam(), f, 1);
    std::vector<std::uint16_t> regs;
    std::string reason;
    for (int block = 0; block < 4; ++block) {
      const int first = 32 + 36 * block;
      const bool ok = unit.link->exchange(1, read(first, 36), regs, reason);
      EXPECT_TRUE(ok || block == 0) << "block " << block << ": " << reason;
      EXPECT_TRUE(!ok || regs == image_words(static_cast<unsigned>(first), 36)) << "block " << block;
    }
  }
}

std::string link_name(const ::testing::TestParamInfo<sim::Link::Kind>& p) {
  return p.param == sim::Link::Kind::pty ? "Pty" : "Tcp";
}

INSTANTIATE_TEST_SUITE_P(Links, LinkTest,
                         ::testing::Values(sim::Link::Kind::pty, sim::Link::Kind::tcp), link_name);

}  // namespace
