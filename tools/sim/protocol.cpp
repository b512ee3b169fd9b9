// Request handling and reply framing, free of any link so that it can be
// checked byte for byte.
#include "sim.h"

namespace kaldrix::sim {

namespace {

constexpr std::uint8_t kReadHolding = 3;
constexpr std::uint8_t kReadInput = 4;
constexpr std::uint8_t kWriteSingle = 6;
constexpr std::uint8_t kWriteMultiple = 16;

constexpr std::uint8_t kIllegalFunction = 1;
constexpr std::uint8_t kIllegalAddress = 2;
constexpr std::uint8_t kIllegalValue = 3;

// A full read reply takes address 1, function 1, byte count 1, data 250 and CRC 2, together 255
// bytes; 126 registers would need 257.
constexpr unsigned kMaxRead = 125;   // what fits a 256-byte RTU frame
// A write request has 7 bytes ahead of its data: 7 + 246 + 2 = 255, and 124 registers would need
// 257.
constexpr unsigned kMaxWrite = 123;

unsigned word(const std::uint8_t* p) { return (unsigned{p[0]} << 8) | p[1]; }

void put_word(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Line noise as a disturbed RS-485 pair produces it: idle-state zeros and ones.
const std::vector<std::uint8_t> kGarbage = {0x00, 0xFF, 0xA5};

struct BadName { Bad mode; const char* name; };
// The one list behind bad_name, parse_bad and bad_names, and so behind the --bad values and the
// help text; a mode left out of it cannot be chosen by name.
constexpr BadName kBadNames[] = {
    {Bad::short_reply, "short"},
    {Bad::bad_count, "bad-count"},
    {Bad::huge_count, "huge-count"},
    {Bad::wrong_slave, "wrong-slave"},
    {Bad::wrong_function, "wrong-function"},
    {Bad::bad_crc, "bad-crc"},
    {Bad::split, "split"},
    {Bad::garbage_before, "garbage-before"},
    {Bad::garbage_after, "garbage-after"},
};

// Gives a code that always differs from the one passed and keeps the exception bit: 0x83 becomes
// 0x84. 0x7F goes to 1, since adding 1 would spill into that bit.
std::uint8_t other_function(std::uint8_t function) {
  const std::uint8_t exception_bit = function & 0x80;
  std::uint8_t f = function & 0x7F;
  switch (f) {
    case kReadHolding: f = kReadInput; break;
    case kReadInput: f = kReadHolding; break;
    case kWriteSingle: f = kWriteMultiple; break;
    case kWriteMultiple: f = kWriteSingle; break;
    default: f = static_cast<std::uint8_t>(f == 0x7F ? 1 : f + 1); break;
  }
  return static_cast<std::uint8_t>(f | exception_bit);
}

bool is_read_reply(const std::vector<std::uint8_t>& pdu) {
  return pdu.size() >= 2 && (pdu[0] == kReadHolding || pdu[0] == kReadInput);
}

}  // namespace

// Works bit by bit, low bit first; for no data the result is the starting value 0xFFFF.
std::uint16_t crc16(const std::uint8_t* data, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                      : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

std::vector<std::uint8_t> exception_pdu(std::uint8_t function, std::uint8_t code) {
  return {static_cast<std::uint8_t>(function | 0x80), code};
}

// Takes the PDU without slave address or CRC. The read and write cases finish their length, count
// and address checks before they touch the image, so a refused write changes nothing and
// Image::get and set are not called outside the map, where they throw.
std::vector<std::uint8_t> execute(Image& image, const std::uint8_t* pdu, std::size_t length) {
  if (length == 0) return exception_pdu(0, kIllegalFunction);
  const std::uint8_t fc = pdu[0];
  std::vector<std::uint8_t> reply;
  switch (fc) {
    case kReadHolding:
    case kReadInput: {
      if (length != 5) return exception_pdu(fc, kIllegalValue);
      const unsigned first = word(pdu + 1), count = word(pdu + 3);
      // A count of 0 must be caught here as a bad value, because range_in_map would make it a bad
      // address. The upper limit also keeps 2 * count, at most 250, within one byte.
      if (count < 1 || count > kMaxRead) return exception_pdu(fc, kIllegalValue);
      if (!Image::range_in_map(first, count)) return exception_pdu(fc, kIllegalAddress);
      reply.push_back(fc);
      reply.push_back(static_cast<std::uint8_t>(2 * count));
      for (unsigned a = first; a < first + count; ++a) put_word(reply, image.get(a));
      return reply;
    }
    case kWriteSingle: {
      if (length != 5) return exception_pdu(fc, kIllegalValue);
      const unsigned address = word(pdu + 1);
      if (!Image::in_map(address)) return exception_pdu(fc, kIllegalAddress);
      image.set(address, static_cast<std::uint16_t>(word(pdu + 3)));
      return std::vector<std::uint8_t>(pdu, pdu + 5);
    }
    case kWriteMultiple: {
      if (length < 6) return exception_pdu(fc, kIllegalValue);
      const unsigned first = word(pdu + 1), count = word(pdu + 3), bytes = pdu[5];
      // The write loop reads as far as pdu[5 + 2 * count], so the sizes have to agree: two
      // registers mean a byte count of 4 and a length of 10.
      if (count < 1 || count > kMaxWrite || bytes != 2 * count || length != 6 + bytes)
        return exception_pdu(fc, kIllegalValue);
      if (!Image::range_in_map(first, count)) return exception_pdu(fc, kIllegalAddress);
      for (unsigned i = 0; i < count; ++i)
        image.set(first + i, static_cast<std::uint16_t>(word(pdu + 6 + 2 * i)));
      return std::vector<std::uint8_t>(pdu, pdu + 5);
    }
    default:
      return exception_pdu(fc, kIllegalFunction);
  }
}

const char* bad_name(Bad mode) {
  for (const BadName& b : kBadNames)
    if (b.mode == mode) return b.name;
  return "none";
}

bool parse_bad(const std::string& name, Bad& mode) {
  for (const BadName& b : kBadNames) {
    if (name == b.name) {
      mode = b.mode;
      return true;
    }
  }
  return false;
}

std::string bad_names() {
  std::string out;
  for (const BadName& b : kBadNames) {
    if (!out.empty()) out += ", ";
    out += b.name;
  }
  return out;
}

bool Trigger::hits(std::uint64_t request) const {
  // Without first, counting starts at every: every 5 hits 5, 10, 15, and with first 3 it hits 3,
  // 8, 13. The test request < start also keeps the unsigned subtraction from wrapping, and the
  // every == 0 line keeps % from dividing by zero.
  const std::uint64_t start = first != 0 ? first : every;
  if (start == 0 || request < start) return false;
  if (every == 0) return request == start;
  return (request - start) % every == 0;
}

std::vector<std::vector<std::uint8_t>> reply_writes(Framing framing, std::uint8_t unit,
                                                    std::uint16_t transaction,
                                                    const std::vector<std::uint8_t>& pdu,
                                                    Bad mode) {
  // The body is damaged before it is framed, so the length field and CRC fit the damaged body and
  // do not give the fault away. A count mode leaves a reply that is not a read reply as it is.
  std::vector<std::uint8_t> body = pdu;
  // Drops the last register and lowers the count with it: 03 04 with four data bytes becomes 03 02
  // with two, consistent in itself but one register short.
  if (mode == Bad::bad_count && is_read_reply(pdu) && pdu[1] >= 2) {
    body.resize(body.size() - 2);
    body[1] = static_cast<std::uint8_t>(pdu[1] - 2);
  } else if (mode == Bad::huge_count && is_read_reply(pdu)) {
    // More than any master may accept (125 registers) and more than an RTU frame holds.
    body.resize(2 + 254);
    body[1] = 254;
    for (std::size_t i = pdu.size(); i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
  } else if (mode == Bad::wrong_function && !body.empty()) {
    body[0] = other_function(body[0]);
  }
  std::uint8_t address = unit;
  // Units 247 and 255 go to 1, any other to the next address, so the result differs from unit.
  if (mode == Bad::wrong_slave) address = static_cast<std::uint8_t>(unit == 247 || unit == 255 ? 1 : unit + 1);

  std::vector<std::uint8_t> frame;
  if (framing == Framing::rtu) {
    frame.push_back(address);
    frame.insert(frame.end(), body.begin(), body.end());
    std::uint16_t crc = crc16(frame.data(), frame.size());
    if (mode == Bad::bad_crc) crc = static_cast<std::uint16_t>(crc ^ 0xFFFF);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));  // low byte first on the wire
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  } else {
    put_word(frame, transaction);
    put_word(frame, 0);  // protocol: Modbus
    // Counts the address byte as well: a body of five bytes gives 6.
    put_word(frame, static_cast<unsigned>(body.size() + 1));
    frame.push_back(address);
    frame.insert(frame.end(), body.begin(), body.end());
  }

  switch (mode) {
    case Bad::short_reply:
      // RTU: address and function, no byte count; TCP: inside the 7-byte header.
      frame.resize(framing == Framing::rtu ? 2 : 5);
      break;
    case Bad::garbage_before:
      frame.insert(frame.begin(), kGarbage.begin(), kGarbage.end());
      break;
    case Bad::garbage_after:
      frame.insert(frame.end(), kGarbage.begin(), kGarbage.end());
      break;
    case Bad::split: {
      // Rounds down, so nine bytes go out as four and then five.
      const auto half = frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2);
      return {std::vector<std::uint8_t>(frame.begin(), half),
              std::vector<std::uint8_t>(half, frame.end())};
    }
    default:
      break;
  }
  return {frame};
}

}  // namespace kaldrix::sim
