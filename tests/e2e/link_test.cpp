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
#include <regex>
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
  Unit(sim::Link::Kind kind, const sim::Faults& faults, int retries, unsigned turnaround_ms = 0) {
    sim::Link where;
    where.kind = kind;
    where.port = 0;
    where.turnaround_ms = turnaround_ms;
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
// must be the registers it asked for, and the requests after it must get theirs. With a
// turnaround, the retry goes out while the unit still waits out the delay, takes the late reply,
// and the retry's own reply follows 15 ms later, apart from it: only a line left to settle after
// the retry keeps it from answering the next block.
TEST_P(LinkTest, ALateReplyIsNeverTakenForTheAnswerToALaterRequest) {
  struct Case {
    int delay;
    unsigned turnaround_ms;
  };
  for (const Case c : {Case{300, 0}, Case{450, 0}, Case{500, 15}}) {
    SCOPED_TRACE("reply late by " + std::to_string(c.delay) + " ms, timeout 200 ms, turnaround " +
                 std::to_string(c.turnaround_ms) + " ms");
    sim::Faults f;
    f.delay.first = 1;
    f.delay_ms = static_cast<unsigned>(e2e::scaled(c.delay));
    Unit unit(GetParam(), f, 1, c.turnaround_ms);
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
// reads of the distinct image and acknowledges writes, and at one request misbehaves as a unit or
// gateway in the field does.
class Peer {
 public:
  enum class Mode {
    stale_ahead,      // the next request gets the reply to this one again, then its own
    repeat_later,     // this reply goes out twice, the second time a little later
    repeat_now,       // this reply goes out twice, back to back
    late,             // this reply goes out 1.5 response timeouts late
    noisy_stale,      // as stale_ahead, with line noise between the two frames (RTU)
    differing_after,  // this reply, then right behind it one of the same size with other words
    next_early,       // this reply, then one for the next transaction id before that request
    padded,           // the MBAP length says two bytes more than the byte count, and they come
    others_stream,    // replies to other transactions for 2.5 timeouts, then this one's
    trickle_slow,     // the first six bytes 0.4 timeouts apart, then the rest
    trickle_fast,     // every byte 1/40 of a timeout after the one before: twice the timeout
    pause_inside,     // half the frame, a pause past the line's frame gap, then the rest
    rest_late,        // half the frame 0.5 timeouts after the request, the rest at 1.25
    wrong_echo,       // a write's echo names the register after the one written
    other_slave,      // the same reply as from slave 2, then this one, back to back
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
  using Bytes = std::vector<std::uint8_t>;

  static std::uint16_t crc(const Bytes& b) {
    std::uint16_t c = 0xFFFF;
    for (std::uint8_t byte : b) {
      c ^= byte;
      for (int i = 0; i < 8; ++i) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
    }
    return c;
  }
  static void put(Bytes& b, unsigned word) {
    b.push_back(static_cast<std::uint8_t>(word >> 8));
    b.push_back(static_cast<std::uint8_t>(word & 0xFF));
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

  // One request, framed as the link sends it: TCP by its MBAP length, RTU by its function.
  bool read_request(int fd, Bytes& req) {
    req.assign(tcp_ ? 7 : 2, 0);
    if (!read_n(fd, req.data(), req.size())) return false;
    std::size_t more = 0;
    if (tcp_) {
      more = static_cast<std::size_t>(req[4] << 8 | req[5]) - 1;
    } else {
      more = 6;  // address and count or value, CRC
      if (req[1] == 16) {
        req.resize(7);
        if (!read_n(fd, req.data() + 2, 5)) return false;
        more = req[6] + 2u;
      }
    }
    const std::size_t at = req.size();
    req.resize(at + more);
    return read_n(fd, req.data() + at, more);
  }

  void send(int fd, const Bytes& bytes) {
    if (bytes.empty()) return;
    // A link that gave up may have gone: no SIGPIPE for the test.
    if (tcp_)
      [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    else
      [[maybe_unused]] ssize_t n = ::write(fd, bytes.data(), bytes.size());
  }

  // Waits, ending early when told to stop.
  void pause(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
  }

  // A reply PDU framed for the link.
  Bytes frame(std::uint16_t transaction, const Bytes& pdu, std::size_t padding = 0,
              std::uint8_t unit = 1) const {
    Bytes out;
    if (tcp_) {
      put(out, transaction);
      put(out, 0);
      put(out, static_cast<unsigned>(pdu.size() + 1 + padding));
      out.push_back(unit);
      out.insert(out.end(), pdu.begin(), pdu.end());
      out.insert(out.end(), padding, 0);
    } else {
      out.push_back(unit);
      out.insert(out.end(), pdu.begin(), pdu.end());
      const std::uint16_t c = crc(out);
      out.push_back(static_cast<std::uint8_t>(c & 0xFF));
      out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
  }

  // The answer to a request PDU: a read of the distinct image from `first` (as the request asks
  // unless told otherwise), or a write's echo naming `address`.
  static Bytes answer(const std::uint8_t* pdu, unsigned first, unsigned address) {
    const unsigned count = pdu[3] << 8 | pdu[4];
    Bytes out{pdu[0]};
    if (pdu[0] == 3) {
      out.push_back(static_cast<std::uint8_t>(2 * count));
      for (unsigned a = first; a < first + count; ++a) put(out, e2e::DistinctImage::value(a));
    } else {
      put(out, address);
      out.insert(out.end(), pdu + 3, pdu + 5);  // value (6) or quantity (16)
    }
    return out;
  }

  void serve() {
    int fd = tcp_ ? -1 : pty_.master();
    int number = 0;
    Bytes stale;
    while (!stop_) {
      if (fd < 0) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      Bytes req;
      if (!read_request(fd, req)) {
        if (tcp_ && fd >= 0 && !stop_) ::close(fd), fd = -1;
        continue;
      }
      const std::uint8_t* pdu = req.data() + (tcp_ ? 7 : 1);
      const auto transaction = static_cast<std::uint16_t>(req[0] << 8 | req[1]);
      const unsigned first = pdu[1] << 8 | pdu[2];
      Bytes out = stale;
      if (!stale.empty() && mode_ == Mode::noisy_stale) out.insert(out.end(), {0x00, 0xFF, 0xA5});
      stale.clear();
      const Bytes mine = frame(transaction, answer(pdu, first, first));
      if (++number != at_) {
        out.insert(out.end(), mine.begin(), mine.end());
        send(fd, out);
        continue;
      }
      auto after = [&](const Bytes& more) {
        out.insert(out.end(), mine.begin(), mine.end());
        out.insert(out.end(), more.begin(), more.end());
        send(fd, out);
      };
      auto bytewise = [&](std::size_t slow, int gap_ms) {
        for (std::size_t i = 0; i < mine.size() && !stop_; ++i) {
          if (i < slow) pause(gap_ms);
          send(fd, Bytes{mine[i]});
        }
      };
      switch (mode_) {
        case Mode::stale_ahead:
        case Mode::noisy_stale:
          stale = mine;
          after({});
          break;
        case Mode::repeat_later:
          after({});
          pause(timeout_ms_ / 8);
          send(fd, mine);
          break;
        case Mode::repeat_now: after(mine); break;
        case Mode::late:
          send(fd, out);
          pause(timeout_ms_ * 3 / 2);
          send(fd, mine);
          break;
        case Mode::differing_after:
          after(frame(transaction, answer(pdu, first + 1, first)));
          break;
        case Mode::next_early:
          // After the link has taken this reply and sent its next request, ahead of that
          // request's reply.
          after({});
          pause(timeout_ms_ / 8);
          send(fd, frame(static_cast<std::uint16_t>(transaction + 1),
                         answer(pdu, first + 1, first)));
          break;
        case Mode::padded:
          send(fd, frame(transaction, answer(pdu, first, first), 2));
          break;
        case Mode::others_stream: {
          const auto until = std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(timeout_ms_ * 5 / 2);
          // As fast as the link takes them, so that one is always waiting.
          std::uint16_t other = transaction;
          while (!stop_ && std::chrono::steady_clock::now() < until) {
            if (++other == transaction) continue;
            send(fd, frame(other, answer(pdu, first, first)));
          }
          send(fd, mine);
          break;
        }
        case Mode::trickle_slow: bytewise(6, timeout_ms_ * 2 / 5); break;
        case Mode::trickle_fast: bytewise(mine.size(), std::max(1, timeout_ms_ / 40)); break;
        case Mode::pause_inside: {
          const auto half = mine.begin() + static_cast<std::ptrdiff_t>(mine.size() / 2);
          send(fd, Bytes(mine.begin(), half));
          pause(kPauseInsideMs);
          send(fd, Bytes(half, mine.end()));
          break;
        }
        case Mode::rest_late: {
          const auto half = mine.begin() + static_cast<std::ptrdiff_t>(mine.size() / 2);
          pause(timeout_ms_ / 2);
          send(fd, Bytes(mine.begin(), half));
          pause(timeout_ms_ * 3 / 4);
          send(fd, Bytes(half, mine.end()));
          break;
        }
        case Mode::wrong_echo:
          send(fd, frame(transaction, answer(pdu, first, first + 1)));
          break;
        case Mode::other_slave: {
          Bytes both = frame(transaction, answer(pdu, first, first), 0, 2);
          both.insert(both.end(), mine.begin(), mine.end());
          send(fd, both);
          break;
        }
      }
    }
    if (tcp_ && fd >= 0) ::close(fd);
  }

 public:
  // Far past the longest pause an RTU frame may hold (a few character times, tens of ms for USB
  // adapters), yet well inside the response timeout.
  static constexpr int kPauseInsideMs = 120;

 private:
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

// A link to `peer` that gives up after `retries`, opened; null when it cannot be opened.
std::unique_ptr<ModbusLink> open_link(const Peer& peer, int retries) {
  ModbusLinkOptions o = peer.options();
  o.retries = retries;
  auto link = std::make_unique<ModbusLink>(o);
  std::string error;
  if (!link->open(error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return link;
}

// Six reads of the same size in turn, so that a reply taken for the wrong request cannot be told
// by its length: every exchange that succeeds hands over exactly its own registers, and the ones
// after the misbehaving request succeed. Where the link cannot tell which of two replies is the
// answer, or the reply is malformed, that exchange fails when it has no retry and recovers on
// its retry.
TEST_P(LinkTest, EachExchangeTakesOnlyTheReplyToItsOwnRequest) {
  const bool tcp = GetParam() == sim::Link::Kind::tcp;
  struct Case {
    const char* name;
    Peer::Mode mode;
    bool here;
    int fails;           // the block that fails without a retry, -1 none
    const char* reason;  // its reason
  };
  // The peer misbehaves at its second request, block 1.
  const Case cases[] = {
      // Over RTU the two frames come back to back and look alike but for their words: which is
      // the answer cannot be told. Over TCP the transaction id tells.
      {"the reply to the request before, ahead of its own", Peer::Mode::stale_ahead, true,
       tcp ? -1 : 2, "two different replies"},
      // Over RTU a frame that comes on its own after a pause is the reply as far as any master
      // can tell; only the transaction id tells it.
      {"a reply repeated a little later", Peer::Mode::repeat_later, tcp, -1, ""},
      {"a reply repeated back to back", Peer::Mode::repeat_now, true, -1, ""},
      {"a reply 1.5 timeouts late", Peer::Mode::late, true, 1, "timeout"},
      // A TCP stream with noise in it is out of step, which other tests cover.
      {"a stale reply, noise, then its own", Peer::Mode::noisy_stale, !tcp, 2,
       "two different replies"},
      {"the reply, then one of the same size with other words", Peer::Mode::differing_after, !tcp,
       1, "two different replies"},
      {"a reply for the next transaction id, sent before that request", Peer::Mode::next_early, tcp,
       -1, ""},
      {"an MBAP length two bytes past the byte count", Peer::Mode::padded, tcp, 1, "bad length"},
      // Dropped, and the reply right behind it, read with it, is still taken.
      {"the same reply as from another slave, then its own", Peer::Mode::other_slave, true, -1,
       ""},
  };
  const int timeout = e2e::scaled(200);
  for (const Case& c : cases) {
    if (!c.here) continue;
    for (int retries : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", retries " + std::to_string(retries));
      Peer peer(GetParam(), c.mode, 2, timeout);
      const auto link = open_link(peer, retries);
      ASSERT_NE(link, nullptr);
      for (int block = 0; block < 6; ++block) {
        const int first = 32 + 36 * block;
        std::vector<std::uint16_t> regs;
        std::string reason;
        const bool ok = link->exchange(1, read(first, 36), regs, reason);
        if (block == c.fails && retries == 0) {
          EXPECT_FALSE(ok) << "block " << block;
          EXPECT_EQ(reason, c.reason) << "block " << block;
        } else {
          EXPECT_TRUE(ok) << "block " << block << ": " << reason;
        }
        if (ok) {
          EXPECT_EQ(regs, image_words(static_cast<unsigned>(first), 36)) << "block " << block;
        }
      }
    }
  }
}

// The response timeout bounds the whole reply, however the peer spreads it out or whatever it
// sends before it; over RTU a pause inside a frame longer than the line's frame gap ends it.
TEST_P(LinkTest, EveryExchangeEndsByItsTimeout) {
  const bool tcp = GetParam() == sim::Link::Kind::tcp;
  struct Case {
    const char* name;
    Peer::Mode mode;
    bool here;
    const char* reason;  // a pattern
  };
  const Case cases[] = {
      {"six bytes 0.4 timeouts apart", Peer::Mode::trickle_slow, true, "incomplete reply"},
      {"every byte 1/40 timeout apart", Peer::Mode::trickle_fast, true, "incomplete reply"},
      // The time is up between two of them, or inside one.
      {"replies to other transactions for 2.5 timeouts", Peer::Mode::others_stream, tcp,
       R"(reply to another request \(transaction \d+, expected \d+\)|incomplete reply)"},
      {"a pause inside the frame", Peer::Mode::pause_inside, !tcp, "incomplete reply"},
      // The wait for the rest is held to the request's deadline, not given a time-out of its own
      // from the first half: the reply is whole only after the deadline.
      {"half at 0.5 timeouts, the rest at 1.25", Peer::Mode::rest_late, true, "incomplete reply"},
  };
  const int timeout = e2e::scaled(200);
  ASSERT_GT(timeout / 2, Peer::kPauseInsideMs);
  for (const Case& c : cases) {
    if (!c.here) continue;
    SCOPED_TRACE(c.name);
    Peer peer(GetParam(), c.mode, 1, timeout);
    const auto link = open_link(peer, 0);
    ASSERT_NE(link, nullptr);
    std::vector<std::uint16_t> regs;
    std::string reason;
    EXPECT_FALSE(link->exchange(1, read(32, 36), regs, reason));
    EXPECT_TRUE(std::regex_match(reason, std::regex(c.reason))) << reason;
    EXPECT_TRUE(regs.empty());
  }
}

// A write is acknowledged only by the echo of what was written: a peer that names the next
// register fails the write (a bad frame, never an acknowledgement), and the write after it,
// echoed as written, succeeds.
TEST_P(LinkTest, AWriteIsAcknowledgedOnlyByItsOwnEcho) {
  struct Case {
    Request request;
    const char* reason;
    std::vector<std::uint16_t> acknowledged;
  };
  const Case cases[] = {
      {write(4197, {300}), "wrong echo 4198=300 (wrote 4197=300)", {300, 4197}},
      {write(4197, {301, 702}), "wrong echo 2 from 4198 (wrote 2 from 4197)", {16, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Peer peer(GetParam(), Peer::Mode::wrong_echo, 1, e2e::scaled(200));
    const auto link = open_link(peer, 0);
    ASSERT_NE(link, nullptr);
    std::vector<std::uint16_t> regs;
    std::string reason;
    EXPECT_FALSE(link->exchange(1, c.request, regs, reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_TRUE(regs.empty());
    EXPECT_EQ(link->counters().dropped, 1u);
    ASSERT_TRUE(link->exchange(1, c.request, regs, reason)) << reason;
    EXPECT_EQ(regs, c.acknowledged);
  }
}

std::string link_name(const ::testing::TestParamInfo<sim::Link::Kind>& p) {
  return p.param == sim::Link::Kind::pty ? "Pty" : "Tcp";
}

INSTANTIATE_TEST_SUITE_P(Links, LinkTest,
                         ::testing::Values(sim::Link::Kind::pty, sim::Link::Kind::tcp), link_name);

}  // namespace
