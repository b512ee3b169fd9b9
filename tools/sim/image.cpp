// The register image: storage, the built-in healthy unit, and the text format.
#include "sim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace kaldrix::sim {

bool Image::in_map(unsigned address) {
  static_assert(kLowFirst == 0, "the low range starts at register 0");
  return address < kLowCount || (address >= kHighFirst && address < kHighFirst + kHighCount);
}

bool Image::range_in_map(unsigned first, unsigned count) {
  if (count == 0) return false;
  // Widened so that first + count cannot wrap.
  const std::uint64_t end = std::uint64_t{first} + count;
  return end <= kLowCount || (first >= kHighFirst && end <= kHighFirst + kHighCount);
}

std::size_t Image::index(unsigned address) {
  if (address < kLowCount) return address;
  if (address >= kHighFirst && address < kHighFirst + kHighCount)
    return kLowCount + (address - kHighFirst);
  throw std::out_of_range("register " + std::to_string(address) + " is outside the register map");
}

std::uint16_t Image::get(unsigned address) const { return regs_[index(address)]; }
void Image::set(unsigned address, std::uint16_t value) { regs_[index(address)] = value; }

std::uint32_t Image::get32(unsigned address) const {
  return (std::uint32_t{get(address)} << 16) | get(address + 1);
}

void Image::set32(unsigned address, std::uint32_t value) {
  index(address + 1);  // both halves or neither
  set(address, static_cast<std::uint16_t>(value >> 16));
  set(address + 1, static_cast<std::uint16_t>(value & 0xFFFF));
}

namespace {

// Register layout of the unit.
constexpr unsigned kIdentity = 0;  // hardware code, software version, serial (2 words)
constexpr unsigned kLineA = 4;
constexpr unsigned kLineB = 18;
// Offsets of the register pairs within a line block.
enum LinePair : unsigned {
  kLineVoltage = 0, kLineCurrent = 2, kLinePower = 4, kLineEnergy = 6,
  kLinePosInsulation = 8, kLineNegInsulation = 10, kLineLoad = 12,
};
// Quantities of a branch; each block of three branches groups them by quantity.
enum BranchQuantity : unsigned {
  kVoltage = 0, kCurrent, kInsulation, kPower, kEnergy, kLoad,
};
constexpr unsigned kBranches = 96;
constexpr unsigned kFeederFirst = 32;
constexpr unsigned kSysAlarm = 4096;
constexpr unsigned kLineStates = 4097;  // A switch, A surge protector, B switch, B surge protector
constexpr unsigned kSwitchFirst = 4101;  // branch n at 4100 + n
constexpr unsigned kTemperature = 4197;
constexpr unsigned kHumidity = 4198;

constexpr std::uint16_t kStateNotEnabled = 2;

unsigned branch_register(unsigned branch, BranchQuantity quantity) {
  const unsigned k = (branch - 1) / 3;
  const unsigned j = (branch - 1) % 3;
  return kFeederFirst + 36 * k + 6 * quantity + 2 * j;
}

bool branch_in_use(unsigned branch) { return branch % 24 != 0; }

}  // namespace

Image default_image() {
  Image img;
  img.set(kIdentity + 0, 3001);     // hardware code
  img.set(kIdentity + 1, 212);      // software version
  img.set32(kIdentity + 2, 123456); // serial number

  // Branches 1-48 hang off line A, 49-96 off line B; the lines carry their sums.
  struct Sum { std::uint32_t current = 0, energy = 0; } line_sum[2];
  for (unsigned n = 1; n <= kBranches; ++n) {
    if (!branch_in_use(n)) {
      img.set(kSwitchFirst + n - 1, kStateNotEnabled);
      continue;  // an unused branch reads all zero
    }
    const std::uint32_t volts = 5350 - n % 4;            // hundredths of a volt
    const std::uint32_t amps = 150 + (n * 37) % 400;     // hundredths of an ampere
    const std::uint32_t energy = 5000 + n * 1237;        // tenths of a kWh
    img.set32(branch_register(n, kVoltage), volts);
    img.set32(branch_register(n, kCurrent), amps);
    img.set32(branch_register(n, kInsulation), 100000 + n * 250);  // hundredths of a kOhm
    img.set32(branch_register(n, kPower), volts * amps / 10000);   // watts, i.e. kW in thousandths
    img.set32(branch_register(n, kEnergy), energy);
    img.set32(branch_register(n, kLoad), amps * 100 / 32);         // percent of a 32 A breaker
    Sum& s = line_sum[n <= kBranches / 2 ? 0 : 1];
    s.current += amps;
    s.energy += energy;
  }

  struct Line { unsigned base; std::uint32_t volts, pos_ins, neg_ins; } lines[2] = {
      {kLineA, 5352, 120000, 118500},
      {kLineB, 5349, 121000, 119500},
  };
  for (int i = 0; i < 2; ++i) {
    const Line& l = lines[i];
    const std::uint32_t amps = line_sum[i].current;
    img.set32(l.base + kLineVoltage, l.volts);
    img.set32(l.base + kLineCurrent, amps);
    img.set32(l.base + kLinePower, l.volts * amps / 10000);
    img.set32(l.base + kLineEnergy, line_sum[i].energy + 250000);  // includes retired branches
    img.set32(l.base + kLinePosInsulation, l.pos_ins);
    img.set32(l.base + kLineNegInsulation, l.neg_ins);
    img.set32(l.base + kLineLoad, amps * 100 / 250);                // percent of a 250 A feed
  }

  img.set(kSysAlarm, 0);
  for (unsigned r = kLineStates; r < kLineStates + 4; ++r) img.set(r, 0);
  img.set(kTemperature, 253);  // tenths of a degree
  img.set(kHumidity, 650);     // tenths of a percent
  return img;
}

namespace {

// A token as it may be shown in a one-line message.
std::string shown(const std::string& token) {
  std::string out;
  for (const char ch : token.substr(0, 24)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  if (token.size() > 24) out += "...";
  return out;
}

// Decimal or 0x hex. Saturates instead of wrapping, so that a huge number is
// still reported as out of range rather than accepted as its remainder.
bool parse_number(const std::string& s, std::uint64_t& value) {
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const std::size_t start = hex ? 2 : 0;
  if (s.size() == start) return false;
  const std::uint64_t cap = 0xFFFFFFFFu;
  std::uint64_t v = 0;
  for (std::size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    v = v * (hex ? 16 : 10) + digit;
    if (v > cap) v = cap;
  }
  value = v;
  return true;
}

}  // namespace

bool parse_image(std::istream& in, const std::string& name, Image& image, std::string& error) {
  Image result = image;
  std::string line;
  unsigned number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = name + ":" + std::to_string(number) + ": ";
    std::istringstream words(line);
    std::string address_text, value_text, extra;
    if (!(words >> address_text) || address_text[0] == '#') continue;
    if (!(words >> value_text)) {
      error = where + "expected ADDRESS VALUE, found only '" + shown(address_text) + "'";
      return false;
    }
    if (words >> extra) {
      error = where + "unexpected '" + shown(extra) + "' after the value";
      return false;
    }
    std::uint64_t address, value;
    if (!parse_number(address_text, address)) {
      error = where + "address '" + shown(address_text) + "' is not a number";
      return false;
    }
    if (!parse_number(value_text, value)) {
      error = where + "value '" + shown(value_text) + "' is not a number";
      return false;
    }
    if (address > 0xFFFF || !Image::in_map(static_cast<unsigned>(address))) {
      error = where + "address " + address_text + " is outside the register map";
      return false;
    }
    if (value > 0xFFFF) {
      error = where + "value " + value_text + " is outside 0-65535";
      return false;
    }
    result.set(static_cast<unsigned>(address), static_cast<std::uint16_t>(value));
  }
  if (in.bad()) {
    error = name + ": read error after line " + std::to_string(number);
    return false;
  }
  image = result;
  return true;
}

constexpr off_t kMaxImageBytes = 1024 * 1024;

bool load_image(const std::string& path, Image& image, std::string& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = path + ": is a directory, not an image file";
    return false;
  }
  // A FIFO would block for ever and a device such as /dev/zero never ends; a whole image in
  // text is some 15 KB.
  if (!S_ISREG(st.st_mode)) {
    error = path + ": is not a regular file";
    return false;
  }
  if (st.st_size > kMaxImageBytes) {
    error = path + ": is larger than " + std::to_string(kMaxImageBytes) + " bytes";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  return parse_image(in, path, image, error);
}

void write_image(std::ostream& out, const Image& image) {
  auto rows = [&](unsigned first, unsigned count) {
    for (unsigned a = first; a < first + count; ++a) out << a << ' ' << image.get(a) << '\n';
  };
  out << "# kaldrix-sim register image: ADDRESS VALUE per line; 32-bit pairs high word first\n";
  out << "# identity: hardware code, software version, serial number (pair)\n";
  rows(kIdentity, 4);
  out << "# line A: voltage, current, active power, active energy, insulation +, insulation -, load ratio (pairs)\n";
  rows(kLineA, 14);
  out << "# line B: as line A\n";
  rows(kLineB, 14);
  for (unsigned k = 0; k < kBranches / 3; ++k) {
    out << "# branches " << 3 * k + 1 << "-" << 3 * k + 3
        << ": voltages, currents, insulation, active power, active energy, load ratio (pairs)\n";
    rows(kFeederFirst + 36 * k, 36);
  }
  out << "# system alarm (1 alarm), line A switch, line A surge protector, line B switch, line B surge protector\n";
  rows(kSysAlarm, 5);
  out << "# switch state of branches 1-96: 0 normal, 1 alarm, 2 not enabled\n";
  rows(kSwitchFirst, kBranches);
  out << "# temperature, humidity (tenths)\n";
  rows(kTemperature, 2);
}

}  // namespace kaldrix::sim
