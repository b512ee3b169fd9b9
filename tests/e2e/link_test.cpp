// The probe's libmodbus link against a simulated unit in this process: the register words it hands
// the host, which failures it retries, and that a reply that comes late is never taken for the
// answer to a later request.
#include "harness.h"
#include "modbus_link.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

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

// An independent Modbus peer, written here from the protocol rather than from the sim: it answers
// reads of the distinct image, and at one request misbehaves as a unit or gateway in the field
// does.
class Peer {
 public:
  enum class Mode {
    stale_ahead,   // the next request gets the reply to this one again, then its own
    repeat_later,  // this reply goes out twice, the second time a little later
    late,          // this reply goes out 1.5 response timeouts late
    noisy_stale,   // as stale_ahead, with line noise between the two frames (RTU)
  };

  Peer(sim::Link::Kind kind, Mode mode, int at, int timeout_ms)
      : tcp_(kind == sim::Link::Kind::tcp), mode_(mode), at_(at), timeout_ms_(timeout_ms) {
    if (tcp_) {
      listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(listen_, 4);
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      termios t;
      ::tcgetattr(pty_.master(), &t);
      ::cfmakeraw(&t);
      ::tcsetattr(pty_.master(), TCSANOW, &t);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }

  ModbusLinkOptions options() const {
    ModbusLinkOptions o;
    o.timeout_ms = timeout_ms_;
    if (tcp_) {
      o.kind = ModbusLinkOptions::Kind::tcp;
      o.port = port_;
    } else {
      o.device = pty_.device();
    }
    return o;
  }

 private:
  static std::uint16_t crc(const std::vector<std::uint8_t>& b) {
    std::uint16_t c = 0xFFFF;
    for (std::uint8_t byte : b) {
      c ^= byte;
      for (int i = 0; i < 8; ++i) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
    }
    return c;
  }

  // Reads exactly n bytes, giving up when told to stop or the other side goes.
  bool read_n(int fd, std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t got = ::read(fd, out + done, n - done);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return done == n;
  }

  void send(int fd, const std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty()) [[maybe_unused]] ssize_t n = ::write(fd, bytes.data(), bytes.size());
  }

  // The reply to a read of `count` registers from `first`, framed for the link.
  std::vector<std::uint8_t> reply(std::uint16_t transaction, unsigned first, unsigned count) const {
    std::vector<std::uint8_t> pdu{3, static_cast<std::uint8_t>(2 * count)};
    for (unsigned a = first; a < first + count; ++a) {
      const std::uint16_t v = e2e::DistinctImage::value(a);
      pdu.push_back(static_cast<std::uint8_t>(v >> 8));
      pdu.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    std::vector<std::uint8_t> frame;
    if (tcp_) {
      const std::size_t length = pdu.size() + 1;
      frame = {static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction & 0xFF),
               0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF), 1};
      frame.insert(frame.end(), pdu.begin(), pdu.end());
    } else {
      frame.push_back(1);
      frame.insert(frame.end(), pdu.begin(), pdu.end());
      const std::uint16_t c = crc(frame);
      frame.push_back(static_cast<std::uint8_t>(c & 0xFF));
      frame.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return frame;
  }

  void serve() {
    int fd = tcp_ ? -1 : pty_.master();
    int number = 0;
    std::vector<std::uint8_t> stale;
    while (!stop_) {
      if (fd < 0) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      // Requests are reads: function 3, first register and count.
      std::uint8_t req[12];
      const std::size_t size = tcp_ ? 12 : 8;
      if (!read_n(fd, req, size)) {
        if (tcp_ && fd >= 0 && !stop_) ::close(fd), fd = -1;
        continue;
      }
      const std::uint8_t* pdu = tcp_ ? req + 7 : req + 1;
      const auto transaction = static_cast<std::uint16_t>(req[0] << 8 | req[1]);
      const unsigned first = pdu[1] << 8 | pdu[2], count = pdu[3] << 8 | pdu[4];
      std::vector<std::uint8_t> out = stale;
      if (!stale.empty() && mode_ == Mode::noisy_stale) out.insert(out.end(), {0x00, 0xFF, 0xA5});
      stale.clear();
      const std::vector<std::uint8_t> mine = reply(transaction, first, count);
      if (++number == at_) {
        switch (mode_) {
          case Mode::stale_ahead:
          case Mode::noisy_stale:
            stale = mine;
            break;
          case Mode::repeat_later:
            send(fd, mine);
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms_ / 8));
            break;
          case Mode::late:
            send(fd, out);
            out.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms_ * 3 / 2));
            break;
        }
      }
      out.insert(out.end(), mine.begin(), mine.end());
      send(fd, out);
    }
    if (tcp_ && fd >= 0) ::close(fd);
  }

  e2e::Pty pty_;
  bool tcp_;
  Mode mode_;
  int at_;
  int timeout_ms_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Six reads of the same size in turn, so that a reply taken for the wrong request cannot be told
// by its length: every exchange that succeeds hands over exactly its own registers, and the ones
// after the misbehaving request succeed.
TEST_P(LinkTest, EachExchangeTakesOnlyTheReplyToItsOwnRequest) {
  const bool tcp = GetParam() == sim::Link::Kind::tcp;
  struct Case {
    const char* name;
    Peer::Mode mode;
    bool here;
  };
  const Case cases[] = {
      {"the reply to the request before, ahead of its own", Peer::Mode::stale_ahead, true},
      // Over RTU a frame that comes on its own after a pause is the reply as far as any master
      // can tell; only the transaction id tells it.
      {"a reply repeated a little later", Peer::Mode::repeat_later, tcp},
      {"a reply 1.5 timeouts late", Peer::Mode::late, true},
      // A TCP stream with noise in it is out of step, which other tests cover.
      {"a stale reply, noise, then its own", Peer::Mode::noisy_stale, !tcp},
  };
  const int timeout = e2e::scaled(200);
  for (const Case& c : cases) {
    if (!c.here) continue;
    for (int retries : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", retries " + std::to_string(retries));
      Peer peer(GetParam(), c.mode, 2, timeout);
      ModbusLinkOptions o = peer.options();
      o.retries = retries;
      ModbusLink link(o);
      std::string error;
      ASSERT_TRUE(link.open(error)) << error;
      for (int block = 0; block < 6; ++block) {
        const int first = 32 + 36 * block;
        std::vector<std::uint16_t> regs;
        std::string reason;
        const bool ok = link.exchange(1, read(first, 36), regs, reason);
        const bool may_fail = block == 1 && retries == 0 && c.mode == Peer::Mode::late;
        EXPECT_TRUE(ok || may_fail) << "block " << block << ": " << reason;
        if (ok) {
          EXPECT_EQ(regs, image_words(static_cast<unsigned>(first), 36)) << "block " << block;
        }
      }
    }
  }
}

std::string link_name(const ::testing::TestParamInfo<sim::Link::Kind>& p) {
  return p.param == sim::Link::Kind::pty ? "Pty" : "Tcp";
}

INSTANTIATE_TEST_SUITE_P(Links, LinkTest,
                         ::testing::Values(sim::Link::Kind::pty, sim::Link::Kind::tcp), link_name);

}  // namespace
