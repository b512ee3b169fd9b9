/*
 * Turns a JSON report and a small run context into one page of aligned plain text. summary_page
 * writes the heading and, when there is a report, hands one output string to the section functions
 * in page order, then strips the padding left at line ends. Values become text through number or
 * word, and left or right pad them by terminal columns, since the labels are Chinese. Many report
 * keys are put together at run time from a line letter or branch number and a quantity name, so
 * the name tables serve both as labels and as parts of keys.
 */
#include "summary.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace kaldrix::probe {

// Counts terminal columns, not bytes, by decoding UTF-8: "电压" is 6 bytes but 4 columns.
std::size_t display_width(const std::string& s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    unsigned cp = c;
    std::size_t len = 1;
    // The lead byte gives the length and the top bits, tested from the highest threshold down
    // because each test is only a lower bound. For 电 (E7 94 B5) cp starts at 7, and the two
    // continuation bytes make it 0x1D4, then 0x7535.
    if (c >= 0xF0) cp = c & 0x07, len = 4;
    else if (c >= 0xE0) cp = c & 0x0F, len = 3;
    else if (c >= 0xC0) cp = c & 0x1F, len = 2;
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    // A sequence cut off by the end of the string moves i past the end, which ends the loop after
    // counting it once.
    i += len;
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6);
    width += wide ? 2 : 1;
  }
  return width;
}

namespace {

// Pads but never cuts: text wider than its cell is kept whole and pushes the rest of the row to
// the right.
std::string left(const std::string& s, std::size_t width) {
  const std::size_t w = display_width(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string right(const std::string& s, std::size_t width) {
  const std::size_t w = display_width(s);
  return w >= width ? s : std::string(width - w, ' ') + s;
}

// A report number with as many decimals as its divisor gives it; "-" where the report has none.
std::string number(const Json::Value& v, int decimals) {
  if (!v.isNumeric()) return "-";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v.asDouble());
  return buf;
}

std::string word(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isNull()) return "-";
  if (v.isBool()) return v.asBool() ? "true" : "false";
  // Integral values print bare and others with two decimals, so 2.5 becomes "2.50". Arrays and
  // objects fall through to "?".
  if (v.isNumeric()) return number(v, v.isIntegral() ? 0 : 2);
  return "?";
}

// The two-digit padding is part of the report key: 7 gives 出线支路07.
std::string branch_name(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "出线支路%02d", n);
  return buf;
}

// Readings of a line or branch: name after the line or branch name, decimals of its divisor.
struct Quantity {
  const char* name;
  int decimals;
};

const Quantity kLineQuantities[] = {
    {"电压", 2},         {"电流", 2},         {"有功功率", 3},   {"有功电能", 1},
    {"正极绝缘电阻", 2}, {"负极绝缘电阻", 2}, {"电流负载比", 2},
};
// The order here must match widths in branches(), which is indexed in step with this table.
const Quantity kBranchQuantities[] = {
    {"电压", 2}, {"电流", 2}, {"绝缘电阻", 2}, {"有功功率", 3}, {"有功电能", 1}, {"电流负载比", 2},
};
const char* const kLineStates[] = {"进线开关告警状态", "进线防雷器告警状态"};
const char* const kSwitchState = "开关告警状态";

void identity(std::string& out, const Json::Value& r) {
  out += "Identity\n";
  for (const char* name : {"系统硬件编码", "系统软件版本号", "系统序列号1", "系统序列号2"})
    out += "  " + left(name, 20) + right(number(r[name], 0), 8) + "\n";
}

void lines(std::string& out, const Json::Value& r) {
  const std::size_t label = 24, column = 14;
  out += left("Incoming lines", label) + right("A路进线", column) + right("B路进线", column) + "\n";
  for (const auto& q : kLineQuantities) {
    out += "  " + left(q.name, label - 2);
    // Readings have a hyphen in their key, as in "A路进线-电压"; the states below do not, as in
    // "A路进线开关告警状态". A missing key reads as null and prints "-".
    for (const char* line : {"A", "B"})
      out += right(number(r[std::string(line) + "路进线-" + q.name], q.decimals), column);
    out += "\n";
  }
  for (const char* state : kLineStates) {
    out += "  " + left(state, label - 2);
    for (const char* line : {"A", "B"}) out += right(word(r[std::string(line) + "路" + state]), column);
    out += "\n";
  }
}

void branches(std::string& out, const Json::Value& r) {
  static const std::size_t widths[] = {9, 9, 10, 10, 11, 12};
  out += "Outgoing branches, 出线支路01 to 出线支路96\n";
  std::string head = "  " + left("支路", 4);
  for (std::size_t i = 0; i < 6; ++i) head += right(kBranchQuantities[i].name, widths[i]);
  out += head + "  " + kSwitchState + "\n";
  for (int n = 1; n <= 96; ++n) {
    const std::string name = branch_name(n);
    char num[8];
    std::snprintf(num, sizeof num, "%02d", n);
    std::string row = "  " + left(num, 4);
    for (std::size_t i = 0; i < 6; ++i)
      row += right(number(r[name + kBranchQuantities[i].name], kBranchQuantities[i].decimals),
                   widths[i]);
    out += row + "  " + word(r[name + kSwitchState]) + "\n";
  }
}

void alarms(std::string& out, const Json::Value& r) {
  out += "Alarm states\n";
  const Json::Value& flags = r["AlertArray"];
  out += "  " + left("系统总告警状态", 24) + left(word(r["系统总告警状态"]), 8);
  // The flag is printed beside the state only if AlertArray is an object that holds the same key;
  // the type test comes first because isMember needs an object.
  if (flags.isObject() && flags.isMember("系统总告警状态"))
    out += "AlertArray " + word(flags["系统总告警状态"]);
  out += "\n";
  for (const char* line : {"A", "B"})
    for (const char* state : kLineStates) {
      const std::string name = std::string(line) + "路" + state;
      out += "  " + left(name, 24) + left(word(r[name]), 8);
      if (flags.isObject() && flags.isMember(name)) out += "AlertArray " + word(flags[name]);
      out += "\n";
    }
  // Branch switches by state, naming the branches that are not normal.
  // The four state words first, in the unit's order, then anything else the report holds.
  std::vector<std::pair<std::string, std::vector<int>>> by_state = {
      {"正常", {}}, {"告警", {}}, {"未启用", {}}, {"无效值", {}}};
  for (int n = 1; n <= 96; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "出线支路%02d%s", n, kSwitchState);
    const std::string state = word(r[name]);
    auto it = by_state.begin();
    while (it != by_state.end() && it->first != state) ++it;
    // An unknown word gets a group of its own at the end, in order of first appearance. A branch
    // with no state is grouped under "-", so the counts always add up to 96.
    if (it == by_state.end()) it = by_state.insert(it, {state, {}});
    it->second.push_back(n);
  }
  std::string counts;
  // With branches 3 and 17 in alarm and the rest normal, this gives "94 正常, 2 告警", and the loop
  // below adds "告警: 3 17".
  for (const auto& [state, list] : by_state)
    if (!list.empty())
      counts += (counts.empty() ? "" : ", ") + std::to_string(list.size()) + " " + state;
  out += "  " + left("出线支路开关告警状态", 24) + counts + "\n";
  for (const auto& [state, list] : by_state) {
    if (state == "正常" || list.empty()) continue;
    std::string numbers;
    for (int n : list) numbers += (numbers.empty() ? "" : " ") + std::to_string(n);
    out += "  " + left("", 24) + state + ": " + numbers + "\n";
  }
}

void environment(std::string& out, const Json::Value& r) {
  out += "Environment\n";
  out += "  " + left("环境温度", 20) + right(number(r["环境温度"], 1), 8) + "\n";
  out += "  " + left("环境湿度", 20) + right(number(r["环境湿度"], 1), 8) + "\n";
}

void host_alarms(std::string& out, const SummaryContext& c) {
  out += "Alarms held by the host\n";
  if (c.host_alarms.empty()) out += "  none\n";
  for (const auto& [id, active] : c.host_alarms)
    out += "  " + left(id, 24) + (active ? "active" : "clear") + "\n";
}

// Columns padded for the next cell leave blanks at the ends of lines.
std::string without_trailing_blanks(const std::string& page) {
  std::string out;
  std::size_t start = 0;
  while (start < page.size()) {
    // A last line without a line end is handled as well, and gets none added.
    std::size_t end = page.find('\n', start);
    if (end == std::string::npos) end = page.size();
    std::size_t last = end;
    while (last > start && page[last - 1] == ' ') --last;
    out.append(page, start, last - start);
    if (end < page.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string summary_page(const Json::Value& report, const SummaryContext& c) {
  std::string out = "KALDRIX DC power-distribution unit, data id " + std::to_string(c.data_id) + "\n";
  out += "Polled over " + c.link + ": " + std::to_string(c.completed) + " of " +
         std::to_string(c.rounds) + (c.rounds == 1 ? " round" : " rounds") + " completed";
  if (c.restored) out += ", after a record restored from the cache";
  out += "\n";
  // The sections look up members by name, which jsoncpp allows only on an object or null, so
  // anything else has to stop here.
  if (!report.isObject()) {
    out += "\nNo round has completed: the driver has no report yet.\n";
    return out;
  }
  out += left("更新时间", 22) + word(report["更新时间"]) + "\n\n";
  identity(out, report);
  out += "\n";
  lines(out, report);
  out += "\n";
  branches(out, report);
  out += "\n";
  alarms(out, report);
  out += "\n";
  environment(out, report);
  out += "\n";
  host_alarms(out, c);
  return without_trailing_blanks(out);
}

}  // namespace kaldrix::probe
