// The server driven by a real libmodbus master over a pseudo-terminal and
// over TCP on loopback.
#include <gtest/gtest.h>

#include <modbus.h>

#include <arpa/inet.h>
#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "sim.h"
#include "temp_dir.h"

namespace kaldrix::sim {
namespace {

using Words = std::vector<std::uint16_t>;

// Image::get throws outside the map, so the whole span must lie inside one range.
Words words(const Image& img, unsigned first, unsigned count) {
  Words w;
  for (unsigned a = first; a < first + count; ++a) w.push_back(img.get(a));
  return w;
}

// A libmodbus master with timeouts short enough for tests.
class Master {
 public:
  // settle() sleeps for this same time, so a failed read followed by settle() covers about 400 ms
  // from the request. The delays chosen in the fault tests rely on that.
  static constexpr std::uint32_t kResponseTimeoutUs = 200000;

  // rc is what libmodbus returned: the number of registers, or -1. error is 0 after a success, so
  // it can be compared without looking at rc first.
  struct Result {
    int rc;
    int error;  // errno after a failure
  };

  static std::unique_ptr<Master> rtu(const std::string& device) {
    return connect(modbus_new_rtu(device.c_str(), 9600, 'N', 8, 1));
  }
  static std::unique_ptr<Master> tcp(std::uint16_t port) {
    return connect(modbus_new_tcp("127.0.0.1", port));
  }
  ~Master() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }

  // On failure `out` is left as it was. With `input` the request uses function 4 instead of 3.
  Result read(unsigned first, unsigned count, Words* out = nullptr, bool input = false) {
    // At least one element, so that data() points at real storage even for a count of 0.
    Words w(count > 0 ? count : 1);
    errno = 0;
    const int rc = input ? modbus_read_input_registers(ctx_, static_cast<int>(first), static_cast<int>(count), w.data())
                         : modbus_read_registers(ctx_, static_cast<int>(first), static_cast<int>(count), w.data());
    // Saved at once, because the vector copy below may allocate and change errno.
    const int e = errno;
    if (out != nullptr && rc >= 0) *out = Words(w.begin(), w.begin() + rc);
    return {rc, rc < 0 ? e : 0};
  }
  Result write(unsigned address, std::uint16_t value) {
    errno = 0;
    const int rc = modbus_write_register(ctx_, static_cast<int>(address), value);
    return {rc, rc < 0 ? errno : 0};
  }
  // Sends function 16, while the overload for a single value sends function 6. Passing Words{...}
  // picks this one.
  Result write(unsigned first, const Words& values) {
    errno = 0;
    const int rc = modbus_write_registers(ctx_, static_cast<int>(first), static_cast<int>(values.size()), values.data());
    return {rc, rc < 0 ? errno : 0};
  }
  // Writes straight to the descriptor, so libmodbus neither frames nor checks the bytes. It
  // returns void because ASSERT_EQ leaves the function with a bare return.
  void send_raw(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::write(modbus_get_socket(ctx_), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void flush() { modbus_flush(ctx_); }
  void set_slave(int slave) { modbus_set_slave(ctx_, slave); }
  // What arrives until `want` bytes have come (or `wait_ms` have passed), and anything that
  // follows them closely.
  std::vector<std::uint8_t> receive_raw(std::size_t want, int wait_ms = 5000) {
    std::vector<std::uint8_t> got;
    pollfd p{modbus_get_socket(ctx_), POLLIN, 0};
    // Until `want` bytes are there, each wait may use what is left of the allowance. After that a
    // wait of 100 ms looks for surplus bytes, which is how a reply sent once too often shows up in
    // a comparison. A timeout or a poll error ends the loop.
    for (int left = wait_ms; ::poll(&p, 1, got.size() < want ? left : 100) > 0;) {
      std::uint8_t buf[512];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      // 0 means that the other end closed the stream; what came before it is still returned.
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
      // The allowance shrinks by 10 per chunk and stops at 1, so a steady trickle of bytes cannot
      // turn the timeout negative, which poll() takes as waiting without limit.
      left = std::max(left - 10, 1);
    }
    return got;
  }
  // After a failed exchange: let what is still on its way arrive, then drop
  // it. Flushing at once would leave the next request reading the reply to
  // the one before.
  void settle() {
    ::usleep(kResponseTimeoutUs);
    flush();
  }
  // As a master gets back in step after abuse of the line: ask, settle, ask again.
  bool recovers(const Image& expected) {
    // An attempt that times out costs about 400 ms, 200 for the read and 200 for settle(), so ten
    // of them give the server roughly 4 s to get back in step.
    for (int attempt = 0; attempt < 10; ++attempt) {
      Words w;
      // The contents are compared as well as the count, so a leftover reply of the right length
      // but with other values does not pass as recovery.
      if (read(0, 4, &w).rc == 4 && w == words(expected, 0, 4)) return true;
      settle();
    }
    return false;
  }

 private:
  explicit Master(modbus_t* ctx) : ctx_(ctx) {}
  // Takes over `ctx`: it is freed when the connection fails and otherwise belongs to the returned
  // Master. A null context, libmodbus's sign of a failed creation, is passed on as a null pointer.
  static std::unique_ptr<Master> connect(modbus_t* ctx) {
    if (ctx == nullptr) return nullptr;
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 0, kResponseTimeoutUs);
    // The longest gap allowed inside one reply, 100 ms. The default pause of a split reply is 5
    // ms, so both halves still count as one frame.
    modbus_set_byte_timeout(ctx, 0, 100000);
    if (modbus_connect(ctx) != 0) {
      modbus_free(ctx);
      return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Master>(new Master(ctx));
  }
  modbus_t* ctx_;
};

Link link_of(Link::Kind kind, const std::string& path = "") {
  Link l;
  l.kind = kind;
  l.path = path;
  // Port 0 lets the system pick a free one, so tests do not collide with each other or with a
  // Modbus server on 502. Server::port() tells which it was.
  l.port = 0;
  return l;
}

// A server on a background thread for the length of a test.
class Sim {
 public:
  // The image goes to the server and a copy stays in image_, which the tests use as the expected
  // contents.
  explicit Sim(Link link, Faults faults = {}, Image image = default_image())
      : kind_(link.kind), image_(image), server(link, image, 1, faults) {}
  // stop() has to come before join(), which would otherwise wait for a serving thread that has no
  // reason to end. A test may already have called both, as the hook test does, so a second round
  // must also succeed.
  ~Sim() {
    server.stop();
    std::string err;
    EXPECT_TRUE(server.join(err)) << err;
  }
  bool start() {
    std::string err;
    const bool ok = server.start(err);
    EXPECT_TRUE(ok) << err;
    return ok;
  }
  // Call it after start(): the port and the device name are known only once the link is open. It
  // may return null after recording a failure, so callers assert on the result before using it.
  std::unique_ptr<Master> master() {
    auto m = kind_ == Link::Kind::tcp ? Master::tcp(server.port()) : Master::rtu(server.device());
    EXPECT_NE(m, nullptr) << "cannot connect: " << modbus_strerror(errno);
    return m;
  }
  // The image as it was handed over. Writes made by a master do not show here; server.image()
  // returns the current registers.
  const Image& served() const { return image_; }

 private:
  Link::Kind kind_;
  Image image_;

 public:
  // Declared after image_ and therefore destroyed before it. It is public so that tests can set
  // the hook, read the counters and stop the server themselves.
  Server server;
};

}  // namespace

// GoogleTest finds this by argument-dependent lookup in the namespace that holds Link. Inside the
// unnamed namespace it would not be found, which is why that namespace is closed before it and
// opened again after it.
void PrintTo(Link::Kind kind, std::ostream* os) {
  *os << (kind == Link::Kind::tcp ? "tcp" : kind == Link::Kind::pty ? "pty" : "serial");
}

namespace {

// Each TEST_P below runs once per link kind, so what it expects must hold for both RTU and TCP or
// be chosen by GetParam().
class OverLink : public ::testing::TestWithParam<Link::Kind> {};

std::string link_name(const ::testing::TestParamInfo<Link::Kind>& info) {
  return info.param == Link::Kind::tcp ? "tcp" : "pty";
}

INSTANTIATE_TEST_SUITE_P(Links, OverLink, ::testing::Values(Link::Kind::pty, Link::Kind::tcp), link_name);

TEST_P(OverLink, ReadsTheImageWithBothReadFunctions) {
  Sim sim(link_of(GetParam()));
  ASSERT_TRUE(sim.start());
  auto m = sim.master();
  ASSERT_NE(m, nullptr);
  struct Block { unsigned first, count; };
  // The blocks include the edges: 1148 + 36 and 1059 + 125 both end at 1183, the last low
  // register, 125 is the most that one read may ask for, and 4096 with 103 is the whole high
  // range.
  for (const Block b : {Block{0, 4}, Block{4, 14}, Block{1148, 36}, Block{1059, 125}, Block{4096, 103}, Block{4197, 2}}) {
    for (const bool input : {false, true}) {
      Words got;
      const auto r = m->read(b.first, b.count, &got, input);
      ASSERT_EQ(r.rc, static_cast<int>(b.count)) << b.first << ": " << modbus_strerror(r.error);
      EXPECT_EQ(got, words(sim.served(), b.first, b.count)) << b.first << (input ? " input" : " holding");
    }
  }
}

TEST_P(OverLink, WritesChangeTheImageAndReadBack) {
  Sim sim(link_of(GetParam()));
  ASSERT_TRUE(sim.start());
  auto m = sim.master();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->write(4097, 1).rc, 1);
  // 1182 and 1183 are the last pair of the low range; read as one quantity below, they give
  // 0x1234FFFE.
  ASSERT_EQ(m->write(1182, Words{0x1234, 0xFFFE}).rc, 2);
  ASSERT_EQ(m->write(4196, Words{1, 0x00FA, 0x0320}).rc, 3);  // up to the last register
  Words got;
  // The block starts at 4096, so got[i] is register 4096 + i: got[1] is the single write to 4097,
  // and got[100] to got[102] are the three written from 4196 on.
  ASSERT_EQ(m->read(4096, 103, &got).rc, 103);
  EXPECT_EQ(got[1], 1);
  EXPECT_EQ(got[100], 1);
  EXPECT_EQ(got[101], 0x00FA);
  EXPECT_EQ(got[102], 0x0320);
  const Image now = sim.server.image();
  EXPECT_EQ(now.get32(1182), 0x1234FFFEu);
  EXPECT_EQ(now.get(4198), 0x0320);
}

TEST_P(OverLink, AnswersIllegalAddressOutsideTheMap) {
  Sim sim(link_of(GetParam()));
  ASSERT_TRUE(sim.start());
  auto m = sim.master();
  ASSERT_NE(m, nullptr);
  struct Case { unsigned first, count; bool inside; };
  // EMBXILADD is exception 2 as libmodbus reports it. A block that starts inside a range but runs
  // out of it is refused as a whole: 1100 with 125 would end at 1224, past 1183.
  const Case reads[] = {
      {1183, 1, true}, {1184, 1, false}, {4095, 1, false}, {4096, 1, true},
      {4198, 1, true}, {4199, 1, false}, {1183, 2, false}, {1100, 125, false},
      {4095, 2, false}, {4197, 3, false}, {2000, 10, false}, {65535, 1, false},
  };
  for (const Case& c : reads) {
    const auto r = m->read(c.first, c.count);
    if (c.inside) {
      EXPECT_EQ(r.rc, static_cast<int>(c.count)) << c.first << ": " << modbus_strerror(r.error);
    } else {
      EXPECT_EQ(r.rc, -1) << c.first << " +" << c.count;
      EXPECT_EQ(r.error, EMBXILADD) << c.first << " +" << c.count << ": " << modbus_strerror(r.error);
    }
  }
  EXPECT_EQ(m->write(1184, 1).error, EMBXILADD);
  EXPECT_EQ(m->write(4095, 1).error, EMBXILADD);
  // Register 1183 exists and 1184 does not, so this write must be refused before its first value
  // is stored; the image comparison below would show a half-done one.
  EXPECT_EQ(m->write(1183, Words{1, 2}).error, EMBXILADD);
  EXPECT_EQ(sim.server.image(), sim.served());  // refused writes changed nothing
}

TEST_P(OverLink, InjectedFaultsReachTheMasterAndTheNextRequestSucceeds) {
  constexpr int kAnyError = -1;  // fails, for a reason libmodbus picks
  // Both markers are negative, so they cannot be mistaken for 0 or for an errno value.
  constexpr int kNotOnThisLink = -2;
  struct Case {
    const char* what;
    Faults faults;
    int rtu;  // errno the master sees, 0 for success
    int tcp;
  };
  // The fault hits request 1 only, which leaves request 2 to show that the link works again.
  auto bad = [](Bad mode) {
    Faults f;
    f.bad.first = 1;
    f.bad_mode = mode;
    return f;
  };
  Faults drop, refuse, refuse_2, late, slightly_late, drop_over_refuse;
  drop.drop.first = 1;
  refuse.exception.first = 1;
  refuse_2.exception.first = 1;
  refuse_2.exception_code = 2;
  late.delay.first = 1;
  // The read gives up at 200 ms, the reply comes at about 300 and settle() flushes at about 400. A
  // delay beyond that would put the old reply into the next exchange.
  late.delay_ms = 300;  // past the master's 200 ms, and over before it flushes
  slightly_late.delay.first = 1;
  // A quarter of the response timeout: the reply is late but still accepted.
  slightly_late.delay_ms = 50;
  drop_over_refuse.drop.first = 1;
  drop_over_refuse.exception.first = 1;
  const Case cases[] = {
      {"dropped reply", drop, ETIMEDOUT, ETIMEDOUT},
      {"exception, default code", refuse, EMBXSFAIL, EMBXSFAIL},
      {"exception, code 2", refuse_2, EMBXILADD, EMBXILADD},
      {"drop wins over exception", drop_over_refuse, ETIMEDOUT, ETIMEDOUT},
      {"delay past the timeout", late, ETIMEDOUT, ETIMEDOUT},
      {"delay within the timeout", slightly_late, 0, 0},
      {"short reply", bad(Bad::short_reply), ETIMEDOUT, ETIMEDOUT},
      {"byte count one register short", bad(Bad::bad_count), EMBBADDATA, EMBBADDATA},
      {"byte count past any buffer", bad(Bad::huge_count), EMBBADDATA, EMBBADDATA},
      // libmodbus leaves the unit id of a TCP reply unchecked.
      {"wrong slave", bad(Bad::wrong_slave), EMBBADSLAVE, 0},
      {"wrong function", bad(Bad::wrong_function), EMBBADDATA, EMBBADDATA},
      {"bad CRC", bad(Bad::bad_crc), EMBBADCRC, kNotOnThisLink},
      {"split in two writes", bad(Bad::split), 0, 0},
      {"garbage before the frame", bad(Bad::garbage_before), kAnyError, kAnyError},
      {"garbage after the frame", bad(Bad::garbage_after), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int expected = GetParam() == Link::Kind::tcp ? c.tcp : c.rtu;
    if (expected == kNotOnThisLink) continue;
    // A new server for each case, because triggers count requests from 1 and these faults hit the
    // first one.
    Sim sim(link_of(GetParam()), c.faults);
    ASSERT_TRUE(sim.start());
    auto m = sim.master();
    ASSERT_NE(m, nullptr);
    Words got;
    const auto r = m->read(0, 4, &got);
    if (expected == 0) {
      EXPECT_EQ(r.rc, 4) << modbus_strerror(r.error);
      EXPECT_EQ(got, words(sim.served(), 0, 4));
    } else {
      EXPECT_EQ(r.rc, -1);
      if (expected != kAnyError) {
        EXPECT_EQ(r.error, expected) << modbus_strerror(r.error);
      }
      m->settle();
    }
    // The unit is back in step: the very next exchange succeeds.
    m->flush();
    // Cleared so that the words compared below can come only from the second read. The flush
    // before it also matters after a success: garbage behind a good frame may still be waiting in
    // the input.
    got.clear();
    EXPECT_EQ(m->read(0, 4, &got).rc, 4);
    EXPECT_EQ(got, words(sim.served(), 0, 4));
  }
}

TEST_P(OverLink, FaultsRecurAsTheTriggerSays) {
  Faults f;
  // First 2, then every 3 after it: requests 2, 5 and 8 of the eight sent, hence ".x..x..x".
  f.exception.every = 3;
  f.exception.first = 2;
  Sim sim(link_of(GetParam()), f);
  ASSERT_TRUE(sim.start());
  auto m = sim.master();
  ASSERT_NE(m, nullptr);
  std::string outcomes;
  // No settling is needed between the reads, because an exception is a complete reply and leaves
  // nothing behind on the line.
  for (int i = 0; i < 8; ++i) outcomes += m->read(4197, 2).rc == 2 ? '.' : 'x';
  EXPECT_EQ(outcomes, ".x..x..x");
  // Refused requests count as well; the trigger works on this same numbering.
  EXPECT_EQ(sim.server.requests(), 8u);
}

TEST_P(OverLink, HookSeesEachRequestBeforeItIsCarriedOut) {
  Sim sim(link_of(GetParam()));
  std::vector<Request> seen;
  // Set before start(), as the server requires. It runs on the serving thread, so `seen` is read
  // only after join() below.
  sim.server.on_request([&seen](const Request& r, Image& img) {
    seen.push_back(r);
    // Register 0 takes the request number before the request is carried out, so the first read
    // already returns 1. The write is number 2, and the second read returns 3.
    img.set(0, static_cast<std::uint16_t>(r.number));
  });
  ASSERT_TRUE(sim.start());
  auto m = sim.master();
  ASSERT_NE(m, nullptr);
  Words got;
  ASSERT_EQ(m->read(0, 1, &got).rc, 1);
  EXPECT_EQ(got[0], 1);
  ASSERT_EQ(m->write(4101, Words{2, 2}).rc, 2);
  ASSERT_EQ(m->read(0, 4, &got).rc, 4);
  EXPECT_EQ(got[0], 3);
  sim.server.stop();
  std::string err;
  ASSERT_TRUE(sim.server.join(err)) << err;
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].function, 16);
  EXPECT_EQ(seen[1].address, 4101);
  EXPECT_EQ(seen[1].count, 2);
}

// Appends the CRC low byte first, as RTU sends it: 01 03 00 00 00 0A becomes 01 03 00 00 00 0A C5
// CD. The body starts with the slave address.
std::vector<std::uint8_t> rtu_frame(std::vector<std::uint8_t> body) {
  const std::uint16_t crc = crc16(body.data(), body.size());
  body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  body.push_back(static_cast<std::uint8_t>(crc >> 8));
  return body;
}

// Three units on one link, as on one RS-485 line or behind one gateway: no two images alike.
std::vector<Unit> three_units(Faults faults_of_2 = {}) {
  std::vector<Unit> units;
  for (int slave : {1, 2, 5}) {
    Image img = default_image();
    // Register 0 identifies the unit: 1001, 1002 or 1005. Registers 2 and 3 differ too; for slave
    // 1 the value 111111 is stored as 1 and 45575, so both words are non-zero.
    img.set(0, static_cast<std::uint16_t>(1000 + slave));
    img.set32(2, static_cast<std::uint32_t>(slave) * 111111u);
    units.push_back({slave, img, slave == 2 ? faults_of_2 : Faults{}});
  }
  return units;
}

TEST_P(OverLink, SeveralUnitsAnswerEachWithItsOwnImageAndFaults) {
  Faults drop_all;
  drop_all.drop.every = 1;
  const std::vector<Unit> units = three_units();
  Server server(link_of(GetParam()), units);
  std::string err;
  ASSERT_TRUE(server.start(err)) << err;
  auto m = GetParam() == Link::Kind::tcp ? Master::tcp(server.port()) : Master::rtu(server.device());
  ASSERT_NE(m, nullptr);
  // Two rounds, so that each unit is also asked again after the others have answered, which would
  // show a mix-up of state between them.
  for (int round = 0; round < 2; ++round) {
    for (const Unit& u : units) {
      m->set_slave(u.slave);
      Words got;
      ASSERT_EQ(m->read(0, 4, &got).rc, 4) << "slave " << u.slave;
      EXPECT_EQ(got, words(u.image, 0, 4)) << "slave " << u.slave;
    }
  }
  // A write reaches its own unit only.
  m->set_slave(2);
  ASSERT_EQ(m->write(4097, 1).rc, 1);
  // The reply to the write has already arrived, so the image holds the new value by now; no wait
  // is needed.
  EXPECT_EQ(server.image(2).get(4097), 1);
  EXPECT_EQ(server.image(1).get(4097), 0);
  EXPECT_EQ(server.image(5).get(4097), 0);
  // Nobody at address 3 (nor, with several units, at TCP's 255).
  m->set_slave(3);
  EXPECT_EQ(m->read(0, 4).error, ETIMEDOUT);
  if (GetParam() == Link::Kind::tcp) {
    m->set_slave(255);
    EXPECT_EQ(m->read(0, 4).error, ETIMEDOUT);
  }
  // Two rounds of reads make 2 for each unit, and slave 2 has the write on top. The unanswered
  // reads for 3 and 255 are counted for no unit.
  EXPECT_EQ(server.requests(1), 2u);
  EXPECT_EQ(server.requests(2), 3u);
  EXPECT_EQ(server.requests(5), 2u);
  EXPECT_EQ(server.slaves(), (std::vector<int>{1, 2, 5}));
  EXPECT_THROW(server.image(3), std::out_of_range);
  server.stop();
  ASSERT_TRUE(server.join(err)) << err;

  // Faults belong to their unit: the others answer while it is silent.
  Server faulty(link_of(GetParam()), three_units(drop_all));
  ASSERT_TRUE(faulty.start(err)) << err;
  // Assigning closes the master of the first server, which has already been stopped.
  m = GetParam() == Link::Kind::tcp ? Master::tcp(faulty.port()) : Master::rtu(faulty.device());
  ASSERT_NE(m, nullptr);
  std::string outcomes;
  // Slave 2 is asked second and fourth, giving ".x.x.". Its silence costs a timeout, but its reply
  // never comes, so the next unit's answer cannot be confused with it.
  for (int slave : {1, 2, 5, 2, 1}) {
    m->set_slave(slave);
    outcomes += m->read(4197, 2).rc == 2 ? '.' : 'x';
  }
  EXPECT_EQ(outcomes, ".x.x.");
}

// A read of register 4197 by slave 1 and the unit's reply, framed for the link.
struct Framed {
  std::vector<std::uint8_t> request, reply;
};
// Register 4197 is 0x1065. In the TCP header the length counts the unit id and the PDU: 6 for the
// request, and 5 for the reply with its function, byte count and two data bytes. RTU carries no
// transaction number, so there all requests look the same and only order and number tell the
// replies apart.
Framed read_4197(Link::Kind kind, std::uint16_t transaction, const Image& img) {
  const std::uint16_t v = img.get(4197);
  const auto hi = [](unsigned w) { return static_cast<std::uint8_t>(w >> 8); };
  const auto lo = [](unsigned w) { return static_cast<std::uint8_t>(w & 0xFF); };
  if (kind != Link::Kind::tcp)
    return {rtu_frame({1, 3, 0x10, 0x65, 0, 1}), rtu_frame({1, 3, 2, hi(v), lo(v)})};
  return {{hi(transaction), lo(transaction), 0, 0, 0, 6, 1, 3, 0x10, 0x65, 0, 1},
          {hi(transaction), lo(transaction), 0, 0, 0, 5, 1, 3, 2, hi(v), lo(v)}};
}

// Lets an expected byte stream be written as one reply followed by another.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_P(OverLink, DuplicateAndLateRepliesGoOutAsTheFaultsSay) {
  Faults f;
  f.duplicate.first = 1;
  f.late.first = 3;
  Sim sim(link_of(GetParam()), f);
  ASSERT_TRUE(sim.start());
  auto m = sim.master();
  ASSERT_NE(m, nullptr);
  std::vector<Framed> x;
  // x[0] is request 1, so the faults hit x[0] (sent twice) and x[2] (held).
  for (std::uint16_t t = 1; t <= 4; ++t) x.push_back(read_4197(GetParam(), t, sim.served()));
  m->send_raw(x[0].request);
  // Waiting for two replies and then a little longer also rules out a third copy.
  EXPECT_EQ(m->receive_raw(2 * x[0].reply.size()), x[0].reply + x[0].reply) << "duplicate";
  m->send_raw(x[1].request);
  EXPECT_EQ(m->receive_raw(x[1].reply.size()), x[1].reply) << "plain";
  m->send_raw(x[2].request);
  // An empty result after 300 ms means that the reply is being held, not merely slow: no delay is
  // set here.
  EXPECT_EQ(m->receive_raw(1, 300), std::vector<std::uint8_t>{}) << "held";
  // The held reply comes ahead of the next request's own.
  m->send_raw(x[3].request);
  EXPECT_EQ(m->receive_raw(x[2].reply.size() + x[3].reply.size()), x[2].reply + x[3].reply) << "late";
  // The held request was counted and carried out when it arrived; only its reply waited.
  EXPECT_EQ(sim.server.requests(), 4u);
}

// A held reply due ahead of a delayed one goes out once, before the delay; the delayed one after
// it, once.
TEST_P(OverLink, AHeldReplyAheadOfADelayedOneIsSentOnce) {
  Faults f;
  f.late.first = 3;
  f.delay.first = 4;
  f.delay_ms = 50;
  Sim sim(link_of(GetParam()), f);
  ASSERT_TRUE(sim.start());
  auto m = sim.master();
  ASSERT_NE(m, nullptr);
  std::vector<Framed> x;
  for (std::uint16_t t = 1; t <= 5; ++t) x.push_back(read_4197(GetParam(), t, sim.served()));
  // Requests 1 and 2 are plain and move the count on, so that the next two meet the held and the
  // delayed reply.
  for (int i : {0, 1}) {
    m->send_raw(x[i].request);
    EXPECT_EQ(m->receive_raw(x[i].reply.size()), x[i].reply) << "request " << i + 1;
  }
  // Both are sent without reading in between, because reply 3 leaves only when request 4 arrives.
  // Reply 4 then follows after its own 50 ms.
  m->send_raw(x[2].request);
  m->send_raw(x[3].request);
  EXPECT_EQ(m->receive_raw(x[2].reply.size() + x[3].reply.size()), x[2].reply + x[3].reply);
  // 300 ms is six times the delay, so a second copy sent when the delay ends would be seen here.
  EXPECT_EQ(m->receive_raw(1, 300), std::vector<std::uint8_t>{}) << "nothing sent twice";
  // Request 5 meets no fault; its single reply shows that neither the held nor the delayed one is
  // still queued.
  m->send_raw(x[4].request);
  EXPECT_EQ(m->receive_raw(x[4].reply.size()), x[4].reply);
  EXPECT_EQ(sim.server.requests(), 5u);
}

TEST(Pty, ABroadcastWriteReachesEveryUnit) {
  Server server(link_of(Link::Kind::pty), three_units());
  std::string err;
  ASSERT_TRUE(server.start(err)) << err;
  auto m = Master::rtu(server.device());
  ASSERT_NE(m, nullptr);
  // Slave 0, function 6, register 0x1001 (4097), value 1. It goes out raw because a broadcast has
  // no reply to wait for.
  m->send_raw(rtu_frame({0, 6, 0x10, 0x01, 0x00, 0x01}));
  for (int slave : {1, 2, 5}) {
    m->set_slave(slave);
    Words got;
    ASSERT_EQ(m->read(4097, 1, &got).rc, 1) << slave;  // an answer to the broadcast would spoil it
    EXPECT_EQ(got[0], 1) << slave;
  }
}

TEST(UnitList, RefusedWhenEmptyOrAnAddressRepeats) {
  struct Case {
    std::vector<Unit> units;
    const char* error;
  };
  const Case cases[] = {
      {{}, "no unit to serve"},
      {{{1, Image{}, {}}, {4, Image{}, {}}, {1, Image{}, {}}}, "slave address 1 is given twice"},
      {{{248, Image{}, {}}}, "slave address 248 is not 1-247"},
  };
  for (const Case& c : cases) {
    // The constructor takes any list; the refusal comes from open(), so a caller has to check its
    // result before serving.
    Server server(link_of(Link::Kind::tcp), c.units);
    std::string err;
    EXPECT_FALSE(server.open(err));
    EXPECT_EQ(err, c.error);
  }
}

TEST(Pty, LinkPointsAtTheDeviceUntilTheServerEnds) {
  testing::TempDir dir;
  const std::string link = dir.file("unit.pty");
  // The target does not exist, so the link dangles. The server may replace it because it is a
  // symbolic link; a regular file in its place is refused, as the next test shows.
  ASSERT_EQ(::symlink("/nonexistent/stale", link.c_str()), 0);  // left by an earlier run
  {
    // The inner block ends the Sim, and with it the server, before the check that the link is
    // gone.
    Sim sim(link_of(Link::Kind::pty, link));
    ASSERT_TRUE(sim.start());
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), sim.server.device());
    auto m = Master::rtu(link);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->read(0, 4).rc, 4);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(Pty, DoesNotReplaceAFileWithTheLink) {
  testing::TempDir dir;
  const std::string path = dir.write("notes.txt", "keep me\n");
  // Only open() is called, without a thread, so there is nothing to stop or join.
  Server server(link_of(Link::Kind::pty, path), default_image());
  std::string err;
  EXPECT_FALSE(server.open(err));
  EXPECT_EQ(err, path + ": exists and is not a symbolic link, not replacing it");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
}

TEST(Pty, ServesOneMasterAfterAnother) {
  Sim sim(link_of(Link::Kind::pty));
  ASSERT_TRUE(sim.start());
  for (int i = 0; i < 3; ++i) {
    // Each master closes the device at the end of its turn. On Linux the other side of a
    // pseudo-terminal reads EIO once the last descriptor of the slave device is closed, and the
    // server must not take that as a failed link.
    auto m = sim.master();
    ASSERT_NE(m, nullptr);
    Words got;
    ASSERT_EQ(m->read(4197, 2, &got).rc, 2) << "master " << i;
    EXPECT_EQ(got, (Words{253, 650}));
  }
}

TEST(Pty, IgnoresWhatItCannotParseAndKeepsServing) {
  std::vector<std::uint8_t> noise;
  // A fixed seed gives the same 300 bytes on every run, so a failure can be repeated. The product
  // wraps at 32 bits, which is well defined for unsigned numbers.
  for (std::uint32_t x = 12345, i = 0; i < 300; ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<std::uint8_t>(x >> 16));
  }
  std::vector<std::uint8_t> bad_crc = rtu_frame({1, 3, 0, 0, 0, 4});
  // Flipping every bit of the last byte guarantees a wrong CRC while the length stays right.
  bad_crc.back() ^= 0xFF;
  // Five of the eight bytes of a read request; only the silence after them can tell the server
  // that the frame has ended.
  const std::vector<std::uint8_t> truncated = {1, 3, 0, 0, 0};
  // 127 registers would need 7 + 254 + 2 = 263 bytes, more than the 256 of an RTU frame. Only 40
  // are sent, so the server must not wait for the rest.
  std::vector<std::uint8_t> oversized = {1, 16, 0, 0, 0, 127, 254};  // more than a frame holds
  oversized.resize(40, 0x55);
  const struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"line noise", noise},
      {"a request with a bad CRC", bad_crc},
      {"half a request, then silence", truncated},
      {"a write longer than any frame", oversized},
      {"a request for another slave", rtu_frame({2, 3, 0, 0, 0, 4})},
      {"an unknown function", rtu_frame({1, 0x2B, 0x0E, 0x01, 0x00})},
      {"a zero-length write", rtu_frame({1, 16, 0, 0, 0, 0, 0})},
  };
  Sim sim(link_of(Link::Kind::pty));
  ASSERT_TRUE(sim.start());
  auto m = sim.master();
  ASSERT_NE(m, nullptr);
  // One server and one master take all the cases in turn, so whatever a case leaves behind would
  // also disturb the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m->send_raw(c.bytes);
    EXPECT_TRUE(m->recovers(sim.served()));
  }
  // None of the noise may have been carried out as a write.
  EXPECT_EQ(sim.server.image(), sim.served());
}

TEST(Pty, CarriesOutABroadcastWriteWithoutAnswering) {
  Sim sim(link_of(Link::Kind::pty));
  ASSERT_TRUE(sim.start());
  auto m = sim.master();
  ASSERT_NE(m, nullptr);
  m->send_raw(rtu_frame({0, 6, 0x10, 0x01, 0x00, 0x01}));
  // An answer to the broadcast would arrive first and spoil this read.
  Words got;
  // The value 1 also proves that the write was carried out: the default image has 0 in this
  // register.
  ASSERT_EQ(m->read(4097, 1, &got).rc, 1);
  EXPECT_EQ(got[0], 1);
}

TEST(Pty, StopEndsAReplyThatIsStillBeingDelayed) {
  Faults f;
  f.delay.first = 1;
  // One hour, far longer than a test may last, so the server can end in time only if stop()
  // interrupts the wait.
  f.delay_ms = 3600000;
  Sim sim(link_of(Link::Kind::pty), f);
  ASSERT_TRUE(sim.start());
  auto m = sim.master();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->read(0, 4).error, ETIMEDOUT);
  // ~Sim stops and joins; a stop that did not reach the delay would hang here.
}

TEST(Tcp, ServesConnectionsSideBySideWhileOthersMisbehave) {
  Sim sim(link_of(Link::Kind::tcp));
  ASSERT_TRUE(sim.start());
  ASSERT_NE(sim.server.port(), 0);

  // Uses a plain socket because libmodbus would not send such requests. The descriptor belongs to
  // the caller, who closes it. MSG_NOSIGNAL turns a broken connection into an error return instead
  // of SIGPIPE.
  auto raw_client = [&](const std::vector<std::uint8_t>& bytes) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(sim.server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return s;
  };
  // Three of the seven header bytes, so not even the length field has arrived.
  const int half_header = raw_client({0x00, 0x01, 0x00});                          // stays open, silent
  // The length field says 258, more than the 254 that a Modbus TCP frame allows.
  const int huge_write = raw_client({0, 1, 0, 0, 1, 2, 1, 16, 0, 0, 0, 127, 254});  // claims 254 bytes
  // A complete, valid read of four registers; the server has to survive answering a connection
  // that is already closed.
  const int gone = raw_client({0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 4});               // leaves before the reply
  ::close(gone);

  auto a = sim.master();
  auto b = sim.master();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(a->recovers(sim.served()));
  EXPECT_TRUE(b->recovers(sim.served()));
  // One master writes and the other reads the value back, which shows that the connections share
  // one image.
  ASSERT_EQ(a->write(4097, 1).rc, 1);
  Words got;
  ASSERT_EQ(b->read(4097, 1, &got).rc, 1);
  EXPECT_EQ(got[0], 1);

  // A damaged request ends its connection: the stream cannot be resynchronised.
  for (const int s : {half_header, huge_write}) {
    // With this timeout recv() returns -1 if the connection stays open, whereas a close by the
    // server gives the expected 0.
    const timeval guard{30, 0};  // fail rather than hang should it stay open
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    std::uint8_t byte;
    EXPECT_EQ(::recv(s, &byte, 1, 0), 0);
    ::close(s);
  }
}

TEST(Tcp, OpenFailuresSayWhatAndWhere) {
  Sim first(link_of(Link::Kind::tcp));
  ASSERT_TRUE(first.start());
  Link taken = link_of(Link::Kind::tcp);
  // The first server still listens on this port, so the second cannot bind it. The port was picked
  // by the system and is known only after start().
  taken.port = first.server.port();
  Server second(taken, default_image());
  std::string err;
  EXPECT_FALSE(second.open(err));
  // rfind() with position 0 tests how the message begins; the rest is the system's own text for
  // the error.
  EXPECT_EQ(err.rfind("cannot listen on 127.0.0.1:" + std::to_string(taken.port) + ": ", 0), 0u) << err;

  Faults crc;
  // The fault is set to hit, yet no request is needed: open() compares the fault mode with the
  // kind of link and refuses before it listens.
  crc.bad.every = 1;
  crc.bad_mode = Bad::bad_crc;
  Server no_crc(link_of(Link::Kind::tcp), default_image(), 1, crc);
  EXPECT_FALSE(no_crc.open(err));
  EXPECT_EQ(err, "bad-crc applies to RTU links only: a TCP frame has no CRC");
}

TEST(Serial, AMissingDeviceIsNamed) {
  testing::TempDir dir;
  // A name inside a fresh temporary directory, so no real device can be there by chance.
  const std::string device = dir.file("ttyUSB9");
  Server server(link_of(Link::Kind::serial, device), default_image());
  std::string err;
  EXPECT_FALSE(server.open(err));
  EXPECT_EQ(err, device + ": cannot open: No such file or directory");
}

}  // namespace
}  // namespace kaldrix::sim
