// kaldrix-sim core: the unit's register image, its Modbus request handling with
// fault injection, and a server for RTU (pseudo-terminal or serial device) and
// Modbus TCP. The kaldrix-sim program is a thin command line around it; other
// tools run a Server in their own process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace kaldrix::sim {

// The unit answers two address ranges and nothing between or beyond them.
constexpr unsigned kLowFirst = 0;
constexpr unsigned kLowCount = 1184;  // 0-1183: identity, lines A/B, branches
constexpr unsigned kHighFirst = 4096;
constexpr unsigned kHighCount = 103;  // 4096-4198: alarm and switch states, climate

class Image {
 public:
  static bool in_map(unsigned address);
  // True when all of [first, first + count) lies inside one range; false for count 0.
  static bool range_in_map(unsigned first, unsigned count);

  // Outside the map these throw std::out_of_range.
  std::uint16_t get(unsigned address) const;
  void set(unsigned address, std::uint16_t value);
  // 32-bit quantities occupy two registers, high word first.
  std::uint32_t get32(unsigned address) const;
  void set32(unsigned address, std::uint32_t value);

  bool operator==(const Image& other) const { return regs_ == other.regs_; }
  bool operator!=(const Image& other) const { return regs_ != other.regs_; }

 private:
  static std::size_t index(unsigned address);
  std::array<std::uint16_t, kLowCount + kHighCount> regs_{};
};

// A healthy unit, the same on every call: 53.5 V on both lines and every branch
// in use, currents, powers, energies, insulation and load ratios that add up,
// branches 24, 48, 72 and 96 not enabled, no alarms, 25.3 degrees, 65.0 percent.
Image default_image();

// Image text: one "ADDRESS VALUE" per line, each decimal or 0x hex; blank lines
// and lines whose first non-blank character is '#' are skipped. The registers
// named are set in `image`, the others keep their values. On a bad line, an
// address outside the map or a value above 65535 the result is false, `image`
// is unchanged and `error` reads "NAME:LINE: what is wrong".
bool load_image(const std::string& path, Image& image, std::string& error);
bool parse_image(std::istream& in, const std::string& name, Image& image,
                 std::string& error);
// Every register of the map in the text form above, with comment lines between groups.
void write_image(std::ostream& out, const Image& image);

// ---- Requests and replies -------------------------------------------------

std::uint16_t crc16(const std::uint8_t* data, std::size_t length);

// Carries out one request PDU (function code first) on the image and returns
// the reply PDU: function codes 3 and 4 read, 6 and 16 write; a quantity out of
// range gives exception 3, an address outside the map exception 2, any other
// function exception 1. A refused write changes nothing.
std::vector<std::uint8_t> execute(Image& image, const std::uint8_t* pdu, std::size_t length);
std::vector<std::uint8_t> exception_pdu(std::uint8_t function, std::uint8_t code);

// Damaged replies a master must survive.
enum class Bad {
  none,
  short_reply,     // cut inside its header (RTU: address and function only)
  bad_count,       // a read reply one register short, byte count to match, valid CRC
  huge_count,      // a read reply claiming and carrying 254 data bytes (127 registers)
  wrong_slave,     // another slave address / unit id
  wrong_function,  // 3<->4, 6<->16, exception bit kept
  bad_crc,         // RTU only
  split,           // sent in two writes with a pause between them (the frame is good)
  garbage_before,  // a few bytes of line noise, then the frame
  garbage_after,   // the frame, then a few bytes of line noise
};
// Names as the command line spells them: "short", "bad-count", "huge-count",
// "wrong-slave", "wrong-function", "bad-crc", "split", "garbage-before", "garbage-after".
const char* bad_name(Bad mode);
bool parse_bad(const std::string& name, Bad& mode);
std::string bad_names();  // the list above, comma separated

enum class Framing { rtu, tcp };
// The bytes of one reply as they go to the link, one element per write; only
// Bad::split gives two. `transaction` is used by TCP only. The count modes leave
// replies other than reads as they are.
std::vector<std::vector<std::uint8_t>> reply_writes(Framing framing, std::uint8_t unit,
                                                    std::uint16_t transaction,
                                                    const std::vector<std::uint8_t>& pdu,
                                                    Bad mode);

// ---- Fault injection ------------------------------------------------------

// Which requests a fault hits, counting the requests addressed to this unit
// from 1: `first`, then every `every` requests after it. With only `every` set
// that is N, 2N, 3N ...; with only `first` set, that one request.
struct Trigger {
  unsigned every = 0;
  unsigned first = 0;
  bool active() const { return every != 0 || first != 0; }
  bool hits(std::uint64_t request) const;
};

// When several faults hit one request: a dropped reply wins over everything;
// an exception replaces the normal reply; delay, bad traffic and duplicate
// shape whatever reply is sent, and late holds that back.
struct Faults {
  Trigger drop;        // the request is carried out, its reply is never sent
  Trigger exception;   // the request is refused with exception_code instead
  std::uint8_t exception_code = 4;  // slave device failure: distinct from the map's own 2
  Trigger delay;       // the reply goes out delay_ms late
  unsigned delay_ms = 2000;
  Trigger bad;         // the reply is sent damaged as bad_mode says
  Bad bad_mode = Bad::none;
  unsigned split_pause_ms = 5;
  Trigger duplicate;   // the reply is sent twice, back to back
  Trigger late;        // the reply is held until the next request arrives on the link,
                       // then sent ahead of that request's own reply
};

// ---- The server -----------------------------------------------------------

struct Link {
  enum class Kind { pty, serial, tcp };
  Kind kind = Kind::pty;
  // pty: a symbolic link to create to the slave device (empty: none);
  // serial: the device to open.
  std::string path;
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int stop_bits = 1;
  std::string host = "127.0.0.1";  // tcp
  std::uint16_t port = 502;        // tcp; 0 picks a free port, see Server::port()
  // How long a unit takes to answer: every reply goes out this long after its request was read
  // (0: at once). Real units need 5 to 50 ms; masters that settle the line must allow for it.
  unsigned turnaround_ms = 0;
};

// One unit served on a link: its slave address (1-247; over TCP its unit id),
// its registers and its faults.
struct Unit {
  int slave = 1;
  Image image;
  Faults faults;
};

struct Request {
  std::uint64_t number;  // 1 for the first request addressed to this unit
  int slave;             // the unit it is addressed to
  std::uint8_t function;
  std::uint16_t address;  // 0 when the PDU is too short to carry one
  std::uint16_t count;    // registers for 3, 4 and 16; 1 for 6
};

// Units on one link, each with its own slave address, image and faults, as
// several units share an RS-485 line or sit behind one gateway. The link is
// made ready by open() (or start()), served by run() on the calling thread or
// by start() on a background thread, until stop(). RTU serves one master at a time as a bus does; TCP accepts several
// connections. A request that cannot be parsed is dropped and the line
// flushed (RTU) or its connection closed (TCP, whose stream cannot be brought
// back in step); nothing a master sends stops the server. Over RTU a request
// to slave 0 is a broadcast: every unit carries out a write, nothing is answered. Over
// TCP each unit answers its own id; a lone unit answers 0 and 255 as well.
// Requests for an address that no unit has go unanswered. A Server is used
// once.
struct UnitState;
class Server {
 public:
  Server(Link link, Image image, int slave = 1, Faults faults = {});
  // Several units; open() refuses an empty list, a bad or repeated address.
  Server(Link link, const std::vector<Unit>& units);
  ~Server();  // stops, joins and closes; removes the pty link it made
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the pty and its link, opens the device or listens. False with
  // `error` saying what and where when the link cannot be made.
  bool open(std::string& error);
  // Serves until stop(); false with `error` when the link fails while serving.
  bool run(std::string& error);
  // open() if not yet done, then run() on a background thread.
  bool start(std::string& error);
  // Ends run() promptly, on any thread; safe in a signal handler.
  void stop();
  // Waits for the background thread of start(); true unless the link failed,
  // then `error` says why.
  bool join(std::string& error);

  // After open(): the pty slave device (such as /dev/pts/3) or the serial
  // device, for a master to open; the TCP port actually bound.
  const std::string& device() const;
  std::uint16_t port() const;

  // Per unit; `slave` 0 is the first unit given. A slave not served throws
  // std::out_of_range.
  std::uint64_t requests(int slave = 0) const;
  Image image(int slave = 0) const;
  void set_image(const Image& image, int slave = 0);
  void set_register(unsigned address, std::uint16_t value, int slave = 0);
  std::vector<int> slaves() const;  // in the order given

  // Set before serving. The hook sees each request addressed to a unit before
  // it is carried out and may change that unit's image (it runs on the serving
  // thread with the images locked). The log receives one line per event:
  // connections, ignored frames, injected faults.
  void on_request(std::function<void(const Request&, Image&)> hook);
  void set_log(std::function<void(const std::string&)> log);

 private:
  UnitState& unit(int slave) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kaldrix::sim
