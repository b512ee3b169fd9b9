/*
 * Turns the latest sample of each unit into Prometheus text. The constructor builds the label
 * strings once per unit name, and render() pairs labels_[u] with samples[u] by position, so both
 * must keep the same order. render() writes one family after another: header() first, then the
 * series through sample(), keyed() or a line put together in place. Readings stay whole integers
 * from record to text: raw() or word() decodes, base_scale() gives the factor to the base unit,
 * and Out::fixed() places the decimal point. Out gathers a line between begin() and end() before
 * it reaches the caller's string.
 */
#include "metrics.h"

#include <kaldrix/record.h>
#include <kaldrix/version.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kaldrix::agent {
namespace {

// The offsets of the driver's table are applied directly to r.data(), so a record of another size
// has to stop the build.
static_assert(sizeof(Record) == kaldrix::kRecordSize, "the agent keeps the driver's record");

// The raw value of a signal of the record's table, `at` bytes into the record.
std::int64_t raw(const Record& r, std::size_t at, const kaldrix::Signal& s) {
  return kaldrix::raw_value(r.data(), at, s);
}
// For words of the whole unit, whose table offset already counts from the start of the record.
// Line and branch signals need a base offset added and go through raw() instead.
std::int64_t word(const Record& r, kaldrix::RecordWord w) {
  const kaldrix::Signal& s = kaldrix::kRecordWords[w];
  return raw(r, s.offset, s);
}

// The factor from a signal's raw number to the base unit of its metric, as (multiplier,
// decimals): raw × multiplier / 10^decimals, in whole numbers so that the text is exact.
struct BaseScale {
  std::int64_t multiplier;
  int decimals;
};
// Worked cases: a kilowatt signal with 3 decimals gives {1, 0}, so raw 1234 is 1234 W. A
// kilowatt-hour signal with 1 decimal gives {360000, 0}, so raw 5 is 1800000 J. A percent signal
// with 2 decimals gives {1, 4}, so raw 5000 is 0.5.
constexpr BaseScale base_scale(const kaldrix::Signal& s) {
  std::int64_t m = 1;
  int d = s.decimals;
  switch (s.unit) {
    case kaldrix::SignalUnit::kilowatt:  // watts
    case kaldrix::SignalUnit::kilohm:    // ohms
      m = 1000;
      break;
    case kaldrix::SignalUnit::kilowatt_hour:  // joules
      m = 3600000;
      break;
    case kaldrix::SignalUnit::percent:  // a ratio, 1 = 100 percent
      // Dividing by 100 is two more decimal places, which keeps the multiplier at 1.
      d += 2;
      break;
    // Units not named above are already base units here, so only their decimals count.
    default:
      break;
  }
  // Cancels tens found on both sides. This keeps the product raw × multiplier small and the
  // decimals low, as fixed() has a table of limited length. For kilohms with 2 decimals, 1000 /
  // 10^2 becomes 10 / 10^0.
  while (d > 0 && m % 10 == 0) {
    m /= 10;
    --d;
  }
  return {m, d};
}

// Builds each line in a small buffer and appends it whole to text reserved once, so that a
// sample costs a few short copies and the text is never zero-filled or moved.
class Out {
 public:
  // Keeps a reference, so the string must outlive this object. Whatever it held is dropped, and
  // the bound is only a reservation: longer text still fits, at the price of a move.
  Out(std::string& s, std::size_t bound) : s_(s) {
    s_.clear();
    s_.reserve(bound);
  }
  // Every line starts here. end() does not rewind the buffer, so a line begun without this call
  // would carry the previous one in front of it.
  void begin() { p_ = line_; }
  void end() { s_.append(line_, static_cast<std::size_t>(p_ - line_)); }
  void put(const std::string& t) { put(t.data(), t.size()); }
  // A line is a HELP text or a name, labels (unit names have at most 64 characters) and a
  // number: far shorter than the buffer.
  void put(const char* t, std::size_t n) {
    std::memcpy(p_, t, n);
    p_ += n;
  }
  void put(char c) { *p_++ = c; }

  // v / 10^decimals, exactly, without trailing zeros.
  void fixed(std::int64_t v, int decimals) {
    // Negating in unsigned arithmetic gives the right magnitude for the smallest int64 too, where
    // a signed negation would overflow.
    std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    if (v < 0) *p_++ = '-';
    if (decimals > 0) {
      // Seven entries, so decimals must not exceed 6, the microseconds of the round duration.
      static const std::uint64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
      const std::uint64_t scale = kScale[decimals];
      std::uint64_t frac = u % scale;
      digits(u / scale);
      // A zero fraction prints no point at all: 5000 with 3 decimals is "5".
      if (frac != 0) {
        int n = decimals;
        // Each trailing zero dropped shortens the fraction by one place. For -2350 with 3
        // decimals, the fraction 350 becomes 35 with n = 2, and the text is "-2.35".
        while (frac % 10 == 0) {
          frac /= 10;
          --n;
        }
        *p_++ = '.';
        char* end = p_ + n;
        // Filling exactly n places from the back supplies the leading zeros of the fraction: 1005
        // with 3 decimals has fraction 5 and n = 3, which gives "1.005".
        for (char* q = end; q != p_;) {
          *--q = static_cast<char>('0' + frac % 10);
          frac /= 10;
        }
        p_ = end;
      }
    } else {
      digits(u);
    }
  }
  // Decimal digits, two at a time.
  void digits(std::uint64_t u) {
    // The two characters of the number k, from 00 to 99, stand at index 2k.
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    // The largest uint64 has 20 digits, and no terminator is stored.
    char tmp[20];
    char* q = tmp + sizeof tmp;
    // Peels off the two lowest digits per pass and fills tmp from its end. 12345 yields "45", then
    // "23", and leaves 1 for the single-digit case below.
    while (u >= 100) {
      const unsigned pair = static_cast<unsigned>(u % 100) * 2;
      u /= 100;
      q -= 2;
      q[0] = kPairs[pair];
      q[1] = kPairs[pair + 1];
    }
    // At most 99 is left. One digit is written alone so that no leading zero appears, and this is
    // also how 0 becomes "0".
    if (u >= 10) {
      q -= 2;
      q[0] = kPairs[u * 2];
      q[1] = kPairs[u * 2 + 1];
    } else {
      *--q = static_cast<char>('0' + u);
    }
    const std::size_t n = static_cast<std::size_t>(tmp + sizeof tmp - q);
    std::memcpy(p_, q, n);
    p_ += n;
  }
  void integer(std::int64_t v) { fixed(v, 0); }

 private:
  std::string& s_;
  char line_[1024];
  char* p_ = line_;
};

// Holds bare pointers, so the texts must live as long as the Family does. Most are literals; where
// a help text is joined at run time, render() keeps the std::string in the same scope.
struct Family {
  const char* name;
  const char* type;
  const char* help;
};

// Call it once per family, before its samples: the exposition format wants the lines of a family
// in one group under their HELP and TYPE. The lengths given to put() are those of the literals and
// must change with them.
void header(Out& o, const Family& f, std::size_t, std::size_t) {
  o.begin();
  o.put("# HELP ", 7);
  o.put(f.name, std::strlen(f.name));
  o.put(' ');
  o.put(f.help, std::strlen(f.help));
  o.put("\n# TYPE ", 8);
  o.put(f.name, std::strlen(f.name));
  o.put(' ');
  o.put(f.type, std::strlen(f.type));
  o.put('\n');
  o.end();
}

// name{unit="x",key="value"} count; name{key="value"} count when `unit` (its label text) is empty.
void keyed(Out& o, const char* name, const std::string& unit, const char* key, const char* value,
           std::uint64_t count) {
  o.begin();
  o.put(name, std::strlen(name));
  if (unit.empty()) {
    o.put('{');
  } else {
    // Leaves out the closing brace of the ready-made label text so that another label can follow:
    // {unit="x"} becomes {unit="x",result="ok"}.
    o.put(unit.data(), unit.size() - 1);
    o.put(',');
  }
  o.put(key, std::strlen(key));
  o.put("=\"", 2);
  o.put(value, std::strlen(value));
  o.put("\"} ", 3);
  o.integer(static_cast<std::int64_t>(count));
  o.put('\n');
  o.end();
}

// The labels come with their braces. The name's length is passed in so that loops over many units
// and branches measure it only once.
void sample(Out& o, const Family& f, std::size_t name_len, const std::string& labels, std::int64_t v,
            int decimals) {
  o.begin();
  o.put(f.name, name_len);
  o.put(labels);
  o.put(' ');
  o.fixed(v, decimals);
  o.put('\n');
  o.end();
}

// Per reading: its family and its signal in the record's table.
struct Reading {
  Family family;
  // Refers to the driver's own table entry, which supplies offset, unit and decimals. The offset
  // is relative to the line or branch, not to the record.
  const kaldrix::Signal& signal;
};

// The families appear in the output in this order. The factor to the base unit is not stored here
// but derived from the signal by base_scale(), so the wording of a help text has no effect on the
// numbers.
const Reading kLineReadings[] = {
    {{"kaldrix_line_voltage_volts", "gauge",
      "Voltage of an incoming line in volts (the unit reports hundredths of a volt)."},
     kaldrix::kLineReadings[kaldrix::kLineVoltage]},
    {{"kaldrix_line_current_amperes", "gauge",
      "Current of an incoming line in amperes (the unit reports hundredths of an ampere)."},
     kaldrix::kLineReadings[kaldrix::kLineCurrent]},
    {{"kaldrix_line_active_power_watts", "gauge",
      "Active power of an incoming line in watts (the unit reports thousandths of a kilowatt)."},
     kaldrix::kLineReadings[kaldrix::kLineActivePower]},
    {{"kaldrix_line_active_energy_joules", "gauge",
      "Active energy of an incoming line in joules (the unit reports tenths of a kilowatt-hour)."},
     kaldrix::kLineReadings[kaldrix::kLineActiveEnergy]},
    {{"kaldrix_line_current_load_ratio", "gauge",
      "Current load ratio of an incoming line, 1 = full load (the unit reports hundredths of a "
      "percent)."},
     kaldrix::kLineReadings[kaldrix::kLineLoadRatio]},
};
// Kept apart from the table above because its series carry a pole label and each pole has a signal
// of its own.
const Family kLineInsulation = {
    "kaldrix_line_insulation_resistance_ohms", "gauge",
    "Insulation resistance of an incoming line's pole in ohms (the unit reports hundredths of a kilohm)."};
// Positive first, then negative: the index is the same p that selects Labels::pole, so this order
// must match kPoles in the constructor.
const kaldrix::Signal* const kPoleSignals[2] = {
    &kaldrix::kLineReadings[kaldrix::kLinePosInsulation],
    &kaldrix::kLineReadings[kaldrix::kLineNegInsulation]};

// The same scheme for outgoing branches, with offsets that branch_offset() turns into record
// positions.
const Reading kBranchReadings[] = {
    {{"kaldrix_branch_voltage_volts", "gauge",
      "Voltage of an outgoing branch in volts (the unit reports hundredths of a volt)."},
     kaldrix::kBranchReadings[kaldrix::kBranchVoltage]},
    {{"kaldrix_branch_current_amperes", "gauge",
      "Current of an outgoing branch in amperes (the unit reports hundredths of an ampere)."},
     kaldrix::kBranchReadings[kaldrix::kBranchCurrent]},
    {{"kaldrix_branch_insulation_resistance_ohms", "gauge",
      "Insulation resistance of an outgoing branch in ohms (the unit reports hundredths of a "
      "kilohm)."},
     kaldrix::kBranchReadings[kaldrix::kBranchInsulation]},
    {{"kaldrix_branch_active_power_watts", "gauge",
      "Active power of an outgoing branch in watts (the unit reports thousandths of a kilowatt)."},
     kaldrix::kBranchReadings[kaldrix::kBranchActivePower]},
    {{"kaldrix_branch_active_energy_joules", "gauge",
      "Active energy of an outgoing branch in joules (the unit reports tenths of a kilowatt-hour)."},
     kaldrix::kBranchReadings[kaldrix::kBranchActiveEnergy]},
    {{"kaldrix_branch_current_load_ratio", "gauge",
      "Current load ratio of an outgoing branch, 1 = full load (the unit reports hundredths of a "
      "percent)."},
     kaldrix::kBranchReadings[kaldrix::kBranchLoadRatio]},
};

// Starts with a space because it is joined to the end of a sentence about the switch or surge
// protector.
constexpr const char* kStateHelp = " (0 normal, 1 alarm, 2 not enabled, other values invalid).";

// The cast cuts towards zero, so half a unit is added away from zero first: 12.3456 s gives 12346,
// and -1.0006 s gives -1001.
std::int64_t ms(double seconds) { return static_cast<std::int64_t>(seconds * 1000.0 + (seconds < 0 ? -0.5 : 0.5)); }

}  // namespace

// Entry u of labels_ belongs to name u, the same index by which render() reads its samples.
MetricsRenderer::MetricsRenderer(const std::vector<std::string>& names) {
  static const char* kPoles[2] = {"positive", "negative"};
  for (const std::string& n : names) {
    Labels l;
    l.name = n;
    // The brace stays open here so that line, pole and branch labels can be added; each finished
    // text closes it itself.
    const std::string u = "{unit=\"" + n + "\"";
    l.unit = u + "}";
    for (int i = 0; i < 2; ++i) {
      const std::string line = u + ",line=\"" + static_cast<char>('A' + i) + "\"";
      l.line[i] = line + "}";
      for (int p = 0; p < 2; ++p) l.pole[i][p] = line + ",pole=\"" + kPoles[p] + "\"}";
    }
    // render() indexes this list up to kBranchCount, so it must hold at least that many entries.
    // The label counts from 1 while the index counts from 0: branch[0] is "01".
    for (int b = 1; b <= 96; ++b) {
      // Two digits with a leading zero, so 7 becomes "07". This form holds up to 99, and the zeros
      // after the digits end the string.
      char num[4] = {static_cast<char>('0' + b / 10), static_cast<char>('0' + b % 10), 0, 0};
      l.branch.push_back(u + ",branch=\"" + num + "\"}");
    }
    labels_.push_back(std::move(l));
  }
}

void MetricsRenderer::render(const std::vector<UnitSample>& samples, double now, double start_time,
                             std::string& text, const HttpRefusals* http) const {
  // Should the two lists differ in length, only the units present in both are rendered, which
  // keeps every index below in range.
  const std::size_t units = samples.size() < labels_.size() ? samples.size() : labels_.size();
  std::vector<char> up(units), readings(units);
  for (std::size_t u = 0; u < units; ++u) {
    // A unit is up only after a good round of this run, not one restored from history, that is
    // less than 61 seconds old: an age of 60.9 counts, 61 does not. A negative last_round_time
    // means there is no time to compare.
    const UnitStatus& s = samples[u].status;
    up[u] = s.last_round_ok && !s.restored && s.last_round_time >= 0 &&
            now - s.last_round_time < 61;
    // Being up is not enough to read the record; has_record must hold as well.
    readings[u] = up[u] && samples[u].has_record;
  }
  // About 700 series a unit, none longer than 160 bytes; the HELP texts on top.
  Out o(text, 16 * 1024 + units * 700 * 100);
  std::size_t widest = 0;
  for (std::size_t u = 0; u < units; ++u) widest = std::max(widest, labels_[u].pole[0][0].size() + 8);
  const std::size_t per = widest + 64 + 24;  // name, labels, value

  {
    const Family f{"kaldrix_build_info", "gauge", "The agent's version; always 1."};
    // With an empty unit text, keyed() writes the version as the only label.
    header(o, f, 1, per);
    keyed(o, f.name, std::string(), "version", KALDRIX_VERSION, 1);
  }
  {
    const Family f{"kaldrix_info", "gauge",
                   "Identity of a unit as it reports it: hardware code, software version, serial number words."};
    header(o, f, units, per + 96);
    for (std::size_t u = 0; u < units; ++u) {
      // Asks only for a record, not for a unit that is up, so the identity stays visible through
      // an outage and for a restored record, unlike the readings below.
      if (!samples[u].has_record) continue;
      const Record& r = samples[u].record;
      o.begin();
      // The numbers are the literals' lengths with each escaped quote counted as one character.
      // Change text and number together, or the line is cut short or runs past the literal.
      o.put("kaldrix_info{unit=\"", 19);
      o.put(labels_[u].name);
      o.put("\",hardware_code=\"", 17);
      o.integer(word(r, kaldrix::kHwCode));
      o.put("\",software_version=\"", 20);
      o.integer(word(r, kaldrix::kSwVersion));
      o.put("\",serial_1=\"", 12);
      o.integer(word(r, kaldrix::kSerial1));
      o.put("\",serial_2=\"", 12);
      o.integer(word(r, kaldrix::kSerial2));
      o.put("\"} 1\n", 5);
      o.end();
    }
  }

  // The family is the outer loop and the unit the inner one, since the lines of one family may not
  // be scattered across units.
  for (const Reading& rd : kLineReadings) {
    header(o, rd.family, units * 2, per);
    const std::size_t len = std::strlen(rd.family.name);
    // The scale depends on the signal alone, so one computation serves every unit and line.
    const BaseScale scale = base_scale(rd.signal);
    for (std::size_t u = 0; u < units; ++u) {
      if (!readings[u]) continue;
      for (int i = 0; i < 2; ++i) {
        // kLineOffset[i] is where line A or B begins in the record, and the signal's offset counts
        // from there.
        const std::size_t at = kaldrix::kLineOffset[i] + rd.signal.offset;
        const std::int64_t v = raw(samples[u].record, at, rd.signal);
        sample(o, rd.family, len, labels_[u].line[i], v * scale.multiplier, scale.decimals);
      }
    }
  }
  {
    header(o, kLineInsulation, units * 4, per);
    const std::size_t len = std::strlen(kLineInsulation.name);
    for (std::size_t u = 0; u < units; ++u) {
      if (!readings[u]) continue;
      for (int i = 0; i < 2; ++i)
        for (int p = 0; p < 2; ++p) {
          const kaldrix::Signal& s = *kPoleSignals[p];
          // Taken per pole, as each pole's signal brings its own unit and decimals.
          const BaseScale scale = base_scale(s);
          const std::int64_t v = raw(samples[u].record, kaldrix::kLineOffset[i] + s.offset, s);
          sample(o, kLineInsulation, len, labels_[u].pole[i][p], v * scale.multiplier,
                 scale.decimals);
        }
    }
  }
  // Both strings must stay in scope until the loop below ends, because line_states keeps only
  // their c_str().
  const std::string switch_help = std::string("State of an incoming line's switch") + kStateHelp;
  const std::string spd_help = std::string("State of an incoming line's surge protector") + kStateHelp;
  const Family line_states[2] = {{"kaldrix_line_switch_state", "gauge", switch_help.c_str()},
                                 {"kaldrix_line_surge_protector_state", "gauge", spd_help.c_str()}};
  // s = 0 is the switch and s = 1 the surge protector. The state word is printed as the unit gave
  // it, invalid values included.
  for (int s = 0; s < 2; ++s) {
    header(o, line_states[s], units * 2, per);
    const std::size_t len = std::strlen(line_states[s].name);
    for (std::size_t u = 0; u < units; ++u) {
      if (!readings[u]) continue;
      for (int i = 0; i < 2; ++i)
        sample(o, line_states[s], len, labels_[u].line[i],
               word(samples[u].record, s == 0 ? kaldrix::kLineSwitch[i] : kaldrix::kLineSpd[i]), 0);
    }
  }

  for (const Reading& rd : kBranchReadings) {
    header(o, rd.family, units * 96, per);
    const std::size_t len = std::strlen(rd.family.name);
    const BaseScale scale = base_scale(rd.signal);
    for (std::size_t u = 0; u < units; ++u) {
      if (!readings[u]) continue;
      const Record& r = samples[u].record;
      for (int b = 0; b < kaldrix::kBranchCount; ++b) {
        // b counts from 0 both for the record position and for the label list, where it selects
        // the text numbered b + 1.
        const std::int64_t v = raw(r, kaldrix::branch_offset(rd.signal, b), rd.signal);
        sample(o, rd.family, len, labels_[u].branch[static_cast<std::size_t>(b)], v * scale.multiplier,
               scale.decimals);
      }
    }
  }
  {
    // Named rather than temporary, because f points into it for the whole block.
    const std::string help = std::string("State of an outgoing branch's switch") + kStateHelp;
    const Family f{"kaldrix_branch_switch_state", "gauge", help.c_str()};
    header(o, f, units * 96, per);
    const std::size_t len = std::strlen(f.name);
    for (std::size_t u = 0; u < units; ++u) {
      if (!readings[u]) continue;
      for (int b = 0; b < kaldrix::kBranchCount; ++b)
        sample(o, f, len, labels_[u].branch[static_cast<std::size_t>(b)],
               raw(samples[u].record, kaldrix::switch_offset(b), kaldrix::kBranchSwitch), 0);
    }
  }

  // Names a word of the record instead of a Signal, since these values exist once per unit and
  // word() finds the signal itself.
  struct UnitReading {
    Family family;
    kaldrix::RecordWord word;
  };
  const UnitReading environment[] = {
      {{"kaldrix_ambient_temperature_celsius", "gauge",
        "Ambient temperature in degrees Celsius (the unit reports tenths of a degree)."},
       kaldrix::kTemperature},
      {{"kaldrix_ambient_humidity_ratio", "gauge",
        "Ambient relative humidity, 1 = 100 percent (the unit reports tenths of a percent)."},
       kaldrix::kHumidity},
  };
  {
    const Family f{"kaldrix_system_alarm", "gauge",
                   "1 while the unit reports its system total alarm (state word 1), else 0."};
    header(o, f, units, per);
    // Only state 1 gives 1. Any other value, such as 2, gives 0 rather than being passed on.
    for (std::size_t u = 0; u < units; ++u)
      if (readings[u])
        sample(o, f, std::strlen(f.name), labels_[u].unit,
               word(samples[u].record, kaldrix::kSysAlarm) == 1 ? 1 : 0, 0);
  }
  for (const UnitReading& e : environment) {
    header(o, e.family, units, per);
    // For humidity, a percent signal with 1 decimal has scale {1, 3}, so raw 456 prints as 0.456.
    const BaseScale scale = base_scale(kaldrix::kRecordWords[e.word]);
    for (std::size_t u = 0; u < units; ++u)
      if (readings[u])
        sample(o, e.family, std::strlen(e.family.name), labels_[u].unit,
               word(samples[u].record, e.word) * scale.multiplier, scale.decimals);
  }

  // The agent's view of each unit, with or without a record.
  {
    const Family f{"kaldrix_up", "gauge",
                   "1 while the unit's last round completed and is less than 61 seconds old, "
                   "else 0 (and its readings are not shown)."};
    header(o, f, units, per);
    // No condition here: a unit that is down must show 0, not vanish.
    for (std::size_t u = 0; u < units; ++u)
      sample(o, f, std::strlen(f.name), labels_[u].unit, up[u] ? 1 : 0, 0);
  }
  {
    const Family f{"kaldrix_restored", "gauge",
                   "1 while the unit's last record is the one restored from history at start "
                   "(its readings are not shown until a round completes)."};
    header(o, f, units, per);
    // While this is 1, kaldrix_up is 0 for the same unit, because restored rules it out above.
    for (std::size_t u = 0; u < units; ++u)
      sample(o, f, std::strlen(f.name), labels_[u].unit, samples[u].status.restored ? 1 : 0, 0);
  }
  {
    const Family f{"kaldrix_last_round_timestamp_seconds", "gauge",
                   "Unix time at which the unit's last round completed (or the restored round's time)."};
    header(o, f, units, per);
    // A negative time leaves the series out; printing it would show a date before 1970.
    for (std::size_t u = 0; u < units; ++u)
      if (samples[u].status.last_round_time >= 0)
        sample(o, f, std::strlen(f.name), labels_[u].unit, ms(samples[u].status.last_round_time), 3);
  }
  {
    const Family f{"kaldrix_round_duration_seconds", "gauge",
                   "How long the unit's last completed round took, from its first request to its record."};
    header(o, f, units, per);
    // Negative means no duration to show. Values that pass are not negative, so adding 0.5 is
    // enough to round to whole microseconds: 0.25 s becomes 250000 and prints as 0.25.
    for (std::size_t u = 0; u < units; ++u)
      if (samples[u].status.round_duration >= 0)
        sample(o, f, std::strlen(f.name), labels_[u].unit, static_cast<std::int64_t>(samples[u].status.round_duration * 1e6 + 0.5), 6);
  }
  {
    const Family f{"kaldrix_rounds_total", "counter",
                   "Poll rounds of the unit since the agent started, by result: ok (record delivered) or failed."};
    header(o, f, units * 2, per + 24);
    for (std::size_t u = 0; u < units; ++u) {
      const std::string& l = labels_[u].unit;
      // Without its last character, the brace, the unit label can take the result label and a new
      // closing brace.
      const std::string base = l.substr(0, l.size() - 1);
      for (int k = 0; k < 2; ++k) {
        o.begin();
        o.put("kaldrix_rounds_total", 20);
        o.put(base);
        o.put(k == 0 ? ",result=\"ok\"} " : ",result=\"failed\"} ");
        o.integer(static_cast<std::int64_t>(k == 0 ? samples[u].status.rounds_ok : samples[u].status.rounds_failed));
        o.put('\n');
        o.end();
      }
    }
  }
  {
    const Family f{"kaldrix_exchanges_total", "counter",
                   "Modbus exchanges with the unit since the agent started, by result: ok, timeout, "
                   "bad_frame (damaged or mismatched reply), exception (the unit refused), link (the "
                   "link could not be opened or broke)."};
    header(o, f, units * 5, per + 24);
    for (std::size_t u = 0; u < units; ++u) {
      const std::string& l = labels_[u].unit;
      const Exchanges& e = samples[u].status.exchanges;
      // Every result is written even at zero, so each series exists from the first scrape and its
      // increase can be computed.
      const std::pair<const char*, std::uint64_t> results[] = {
          {"ok", e.ok}, {"timeout", e.timeout}, {"bad_frame", e.bad_frame},
          {"exception", e.exception}, {"link", e.link}};
      for (const auto& [name, count] : results) keyed(o, f.name, l, "result", name, count);
    }
  }
  {
    const Family f{"kaldrix_exchange_retries_total", "counter",
                   "Attempts of an exchange with the unit that failed and were tried again, by "
                   "cause: timeout, bad_frame, link (each exchange's final result is in "
                   "kaldrix_exchanges_total)."};
    header(o, f, units * 3, per + 24);
    for (std::size_t u = 0; u < units; ++u) {
      const std::string& l = labels_[u].unit;
      // The same Exchanges type as above, but here it counts attempts that were repeated, and only
      // the three causes named in the help text are shown.
      const Exchanges& e = samples[u].status.retried;
      const std::pair<const char*, std::uint64_t> causes[] = {
          {"timeout", e.timeout}, {"bad_frame", e.bad_frame}, {"link", e.link}};
      for (const auto& [name, count] : causes) keyed(o, f.name, l, "cause", name, count);
    }
  }
  {
    const Family f{"kaldrix_rounds_over_budget_total", "counter",
                   "Rounds of the unit cut off at their time budget so that the other units of "
                   "its bus keep their turn (counted in kaldrix_rounds_total{result=\"failed\"} "
                   "too)."};
    header(o, f, units, per);
    for (std::size_t u = 0; u < units; ++u)
      sample(o, f, std::strlen(f.name), labels_[u].unit,
             static_cast<std::int64_t>(samples[u].status.rounds_over_budget), 0);
  }
  {
    // The counter is k = 0 and the gauge k = 1; the choice of value in the loop depends on this
    // order.
    const Family families[2] = {
        {"kaldrix_history_write_errors_total", "counter",
         "Records the agent could not append to the unit's history file (full disk, file made "
         "unwritable)."},
        {"kaldrix_history_failing", "gauge",
         "1 while the unit's last record could not be appended to its history file, else 0."}};
    for (int k = 0; k < 2; ++k) {
      header(o, families[k], units, per);
      for (std::size_t u = 0; u < units; ++u) {
        const HistoryHealth& h = samples[u].history;
        // A unit whose history is not kept has no series in either family, so a 0 here always
        // speaks of a unit with a history.
        if (h.kept)
          sample(o, families[k], std::strlen(families[k].name), labels_[u].unit,
                 k == 0 ? static_cast<std::int64_t>(h.errors) : h.failing ? 1 : 0, 0);
      }
    }
  }
  // A caller that passes no HTTP counters gets neither header nor series for them, here and in the
  // next block.
  if (http != nullptr) {
    const Family f{"kaldrix_http_refused_total", "counter",
                   "HTTP connections and requests the agent turned away, by reason: full "
                   "(every slot busy, answered 503), evicted (an idle connection closed for a "
                   "newcomer), slow (no whole request within the deadline), too_large, "
                   "bad_request, host (a Host name not ours, answered 403)."};
    header(o, f, 6, per);
    const std::pair<const char*, std::uint64_t> reasons[] = {
        {"full", http->full},           {"evicted", http->evicted},
        {"slow", http->slow},           {"too_large", http->too_large},
        {"bad_request", http->bad_request}, {"host", http->host},
    };
    for (const auto& [name, count] : reasons) keyed(o, f.name, std::string(), "reason", name, count);
  }
  if (http != nullptr) {
    const Family f{"kaldrix_http_auth_failures_total", "counter",
                   "Requests refused for their credentials under --web-config basic_auth_users, "
                   "by reason: missing (no user and password, answered 401), wrong (unknown user "
                   "or wrong password, 401), limited (too many failures from the address, 429)."};
    header(o, f, 3, per);
    const std::pair<const char*, std::uint64_t> reasons[] = {
        {"missing", http->auth_missing}, {"wrong", http->auth_wrong},
        {"limited", http->auth_limited}};
    for (const auto& [name, count] : reasons) keyed(o, f.name, std::string(), "reason", name, count);
    const Family t{"kaldrix_tls_handshake_failures_total", "counter",
                   "HTTPS connections that never became a session, by reason: plain_http (plain "
                   "HTTP to the HTTPS port, answered 400), failed (refused by TLS: no common "
                   "version, a client certificate missing or not verified), timeout (not done "
                   "within the request deadline)."};
    header(o, t, 3, per);
    const std::pair<const char*, std::uint64_t> causes[] = {
        {"plain_http", http->tls_plain}, {"failed", http->tls_failed},
        {"timeout", http->tls_timeout}};
    // The label key is "reason", as in the other HTTP families, and not "cause" as for retries.
    for (const auto& [name, count] : causes) keyed(o, t.name, std::string(), "reason", name, count);
  }
  {
    const Family f{"kaldrix_agent_start_time_seconds", "gauge", "Unix time at which the agent started."};
    header(o, f, 1, per);
    o.begin();
    o.put("kaldrix_agent_start_time_seconds ", 33);
    // Milliseconds with 3 decimals: a start at 1000.5 s is 1000500 and prints as 1000.5.
    o.fixed(ms(start_time), 3);
    o.put('\n');
    o.end();
  }
}

}  // namespace kaldrix::agent
