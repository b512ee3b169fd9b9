/*
 * Joins three measurements of each figure, callgrind counts, allocation counts and wall times,
 * into rows, grades them against fixed goals, and writes them as aligned text and then as JSON.
 * Figure rows come first, since the goals and the growth lines look them up by id; heap and wire
 * rows are added after that. A value that was not measured stays NaN through all the arithmetic
 * and comes out as "-" or null. A missed goal is reported but does not change the return value,
 * which is 1 only for trouble with the input or output file.
 */
#include "table.h"

#include "callgrind_costs.h"
#include "figures.h"
#include "scenario.h"

#include <json/json.h>

#include <cmath>
#include <fstream>
#include <vector>

namespace kxbench {
namespace {

constexpr double kCoreHz = 1e9;  // a 1 GHz core at one instruction per cycle
constexpr int kBaud = 9600;

struct Row {
  std::string number, id, label;
  // NaN means not measured, which keeps a missing count apart from a true 0.
  double instr = NAN, collected = NAN, allocs = NAN, bytes = NAN, ns = NAN, share = NAN;
  std::string goal, note;
  int met = -1;  // -1 no goal, 0 missed, 1 met
};

std::string grouped(double v, int decimals = 0) {
  if (std::isnan(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  std::size_t dot = s.find('.');
  std::size_t end = dot == std::string::npos ? s.size() : dot;
  std::size_t begin = s[0] == '-' ? 1 : 0;
  // Works from the right, so the positions still to come are not shifted: 1234567 becomes 1234,567
  // and then 1,234,567. Starting after the sign keeps -123456 from turning into "-,123,456".
  for (std::size_t i = end; i > begin + 3; i -= 3) s.insert(i - 3, ",");
  return s;
}

// The unit is chosen from the unrounded value: 1500 gives "1.5 us" and 2500000 gives "2.50 ms".
std::string duration(double ns) {
  if (std::isnan(ns)) return "-";
  char buf[32];
  if (ns < 1e3) std::snprintf(buf, sizeof buf, "%.0f ns", ns);
  else if (ns < 1e6) std::snprintf(buf, sizeof buf, "%.1f us", ns / 1e3);
  else if (ns < 1e9) std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  else std::snprintf(buf, sizeof buf, "%.3f s", ns / 1e9);
  return buf;
}

std::string percent(double v, int decimals) {
  if (std::isnan(v)) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f%%", decimals, v);
  return buf;
}

std::string pad(const std::string& s, std::size_t width, bool right) {
  // Display width: count UTF-8 lead bytes only.
  std::size_t w = 0;
  for (unsigned char c : s) w += (c & 0xC0) != 0x80;
  // A cell that is too long is kept whole and pushes the rest of its line to the right.
  if (w >= width) return s;
  return right ? std::string(width - w, ' ') + s : s + std::string(width - w, ' ');
}

// JSON has no NaN, so an unmeasured value is written as null.
Json::Value num(double v) { return std::isnan(v) ? Json::Value() : Json::Value(v); }

}  // namespace

int print_table(const TableInputs& in, FILE* out, const std::string& json_path) {
  Json::Value allocs;
  {
    std::ifstream f(in.allocs_file);
    Json::Reader reader;
    // A file that cannot be opened and one that does not parse end the same way, before any
    // output.
    if (!f || !reader.parse(f, allocs)) {
      std::fprintf(stderr, "kaldrix-bench: cannot read %s\n", in.allocs_file.c_str());
      return 1;
    }
  }
  const double wire = round_wire_seconds(kBaud);
  const double strings = allocs["report_string_values"].asDouble();

  std::vector<Row> rows;
  std::map<std::string, Row*> by_id;
  // rfind(prefix, 0) == 0 tests for a prefix. round_telecom is matched whole, so the other round
  // figures fall through to "5".
  auto number_of = [](const std::string& id) -> std::string {
    if (id == "poll_reply") return "1";
    if (id == "round_telecom") return "2";
    if (id.rfind("report_rebuild", 0) == 0) return "3";
    if (id.rfind("req801", 0) == 0) return "4";
    return "5";
  };
  rows.reserve(figures().size() + 4);
  for (const auto& f : figures()) {
    Row r;
    r.number = number_of(f.id);
    r.id = f.id;
    r.label = f.label;
    const CallgrindCosts cg = read_callgrind(in.callgrind_dir + "/" + f.id + ".out");
    // The counts cover all repetitions and are divided down to one. If the file could not be read,
    // both stay NaN.
    if (cg.read) {
      r.instr = cg.driver / f.reps;
      r.collected = cg.collected / f.reps;
    }
    const Json::Value& a = allocs["figures"][f.id];
    if (a.isObject()) {
      r.allocs = a["allocs"].asDouble();
      r.bytes = a["bytes"].asDouble();
      r.note = a["note"].asString();
    }
    auto t = in.wall_ns.find(f.id);
    if (t != in.wall_ns.end()) r.ns = t->second;
    // Instructions over kCoreHz are seconds of processor time. With a wire time of 1 s, 500,000
    // instructions are 0.0005 s, a share of 0.05%.
    if (f.id.rfind("round_", 0) == 0) r.share = 100.0 * r.instr / kCoreHz / wire;
    rows.push_back(r);
  }
  for (auto& r : rows) by_id[r.id] = &r;

  // Comparisons with NaN are false, so a goal on an unmeasured value counts as missed.
  auto check = [](Row& r, bool ok, const std::string& goal) {
    r.goal = goal;
    r.met = ok ? 1 : 0;
  };
  // Looking up an id that is not among the figures yields a null pointer, and its goal is then
  // skipped.
  if (Row* r = by_id["poll_reply"]) check(*r, r->instr <= 200 && r->allocs == 0, "<= 200 instr, 0 allocs");
  if (Row* r = by_id["report_rebuild"])
    check(*r, r->instr <= 120000 && r->allocs <= strings,
          "<= 120,000 instr, <= " + grouped(strings) + " allocs");
  if (Row* r = by_id["req801_first_built"]) check(*r, r->instr <= 800000, "<= 800,000 instr");
  if (Row* r = by_id["req801_repeat"]) {
    const Row* first = by_id["req801_first_built"];
    // A first build of 600,000 and a repeat of 12,000 give 2%. Without the first row the ratio is
    // NaN and the goal is missed.
    const double ratio = first ? 100.0 * r->instr / first->instr : NAN;
    check(*r, ratio <= 5.0, "<= 5% of the first (" + percent(ratio, 2) + ")");
  }
  // Only round figures have a share, and none of them was given a goal above, so nothing is
  // overwritten.
  for (auto& r : rows)
    if (!std::isnan(r.share)) check(r, r.share < 0.1, "wire share < 0.1%");

  // Heap rows.
  const Json::Value& heap = allocs["heap"];
  Row h1, h2;
  h1.number = h2.number = "6";
  h1.id = "heap_first_round";
  h1.label = "heap per device, first round (no tables; report, 801 text)";
  h1.bytes = heap["first_round"].asDouble();
  // The limit is 163,840 bytes.
  check(h1, h1.bytes <= 160 * 1024, "<= 160 KB (" + grouped(h1.bytes / 1024, 1) + " KB)");
  h2.id = "heap_after_rounds";
  h2.label = "heap per device after " + grouped(heap["rounds"].asDouble()) + " rounds";
  h2.bytes = heap["after_rounds"].asDouble();
  h2.note = "bytes held";
  // Shrinking by more than 1,024 bytes fails just as growing does: 150,000 and then 150,900 is
  // flat, 148,000 is not.
  check(h2, std::fabs(h2.bytes - h1.bytes) <= 1024,
        "flat (" + grouped(h2.bytes - h1.bytes) + " bytes)");
  h1.note = "bytes held, the device object included";
  rows.push_back(h1);
  rows.push_back(h2);
  for (const auto& t : allocs["table_heap"]) {
    Row r;
    r.number = "6";
    // These rows all share one id, so a reader of the JSON has to tell them apart by label.
    r.id = "heap_tables";
    r.label = t["label"].asString();
    r.bytes = t["bytes"].asDouble();
    r.note = "bytes held, the tables included";
    rows.push_back(r);
  }
  Row w;
  w.number = "7";
  w.id = "wire_round";
  w.label = "wire time of one round at 9600 baud";
  // Stored in nanoseconds so that it prints in the median column, though it is computed and not
  // timed.
  w.ns = wire * 1e9;
  w.note = "share = instr / 1 GHz / wire time";
  rows.push_back(w);

  // Linear growth of the walks: instructions per entry from 10 to 100 and from 100 to all.
  struct Growth { std::string conv; double low, high; };
  std::vector<Growth> growth;
  const double all = static_cast<double>(numeric_report_names().size());
  for (const char* conv : {"unicom", "mobile", "mode5"}) {
    const std::string p = std::string("round_") + conv + "_";
    const Row* a = by_id[p + "10"];
    const Row* b = by_id[p + "100"];
    const Row* c = by_id[p + "all"];
    // The last slope divides by all - 100, so the report needs more than 100 numeric members.
    if (!a || !b || !c || all <= 100) continue;
    // Subtracting two rounds cancels the cost that does not depend on the tables. 20,000
    // instructions at 10 entries and 110,000 at 100 give 90,000 / 90 = 1,000 per entry.
    growth.push_back({conv, (b->instr - a->instr) / 90.0, (c->instr - b->instr) / (all - 100)});
  }

  const char* header[] = {"#", "figure", "instr", "allocs", "alloc bytes", "median", "wire share",
                          "goal", "", "note"};
  // One width per column, indexed by cell, so a line can have at most ten cells. The last is 0
  // because nothing follows the note.
  const std::size_t width[] = {1, 64, 11, 7, 11, 9, 10, 36, 6, 0};
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const bool right = i >= 2 && i <= 6;
      s += pad(cells[i], width[i], right);
      if (i + 1 < cells.size()) s += "  ";
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    std::fprintf(out, "%s\n", s.c_str());
  };
  // The two pointers form an iterator range over the ten headings, not a list of two strings.
  line({header, header + 10});
  // An average that is not whole, such as 2.5 allocations, is shown with one decimal.
  for (const auto& r : rows)
    line({r.number, r.label, grouped(r.instr), grouped(r.allocs, r.allocs == std::floor(r.allocs) ? 0 : 1),
          grouped(r.bytes), duration(r.ns), percent(r.share, 4), r.goal,
          r.met < 0 ? "" : r.met ? "met" : "MISSED", r.note});
  for (const auto& g : growth) {
    // Slopes of 800 and then 1,000 give 1.25, which passes as linear; 800 and then 1,300 give
    // 1.625, which does not. A falling slope passes too.
    const double ratio = g.high / g.low;
    // The mobile and mode 5 walks: at most 2,000 instructions of the driver's own per entry.
    const bool per_entry_goal = g.conv != "unicom";
    const std::string per_entry =
        !per_entry_goal ? "" : g.high <= 2000 ? "; <= 2,000 per entry, met" : "; <= 2,000 per entry, MISSED";
    std::fprintf(out, "5  walk growth, %s: %s instr/entry from 10 to 100, %s from 100 to all: %s%s\n",
                 g.conv.c_str(), grouped(g.low).c_str(), grouped(g.high).c_str(),
                 ratio <= 1.5 ? "linear, met" : "not linear, MISSED", per_entry.c_str());
  }
  // Puts the table out before the JSON file is attempted.
  std::fflush(out);

  Json::Value json(Json::objectValue);
  for (const auto& r : rows) {
    Json::Value e(Json::objectValue);
    e["row"] = r.number;
    e["id"] = r.id;
    e["figure"] = r.label;
    e["instructions"] = num(r.instr);
    e["instructions_collected"] = num(r.collected);
    e["allocations"] = num(r.allocs);
    e["allocated_bytes"] = num(r.bytes);
    e["median_ns"] = num(r.ns);
    e["wire_share_percent"] = num(r.share);
    e["goal"] = r.goal;
    // Null for a row without a goal, so that it is not taken for a missed one.
    e["met"] = r.met < 0 ? Json::Value() : Json::Value(r.met == 1);
    e["note"] = r.note;
    json["rows"].append(e);
  }
  for (const auto& g : growth) {
    Json::Value& e = json["walk_growth"][g.conv];
    e["instr_per_entry_10_to_100"] = g.low;
    e["instr_per_entry_100_to_all"] = g.high;
    e["linear"] = g.high / g.low <= 1.5;
    // Left out for unicom, which has no per-entry goal, just as in the printed line.
    if (g.conv != "unicom") e["per_entry_goal_met"] = g.high <= 2000;
  }
  json["wire_seconds_9600"] = wire;
  json["numeric_members"] = all;
  std::ofstream file(json_path);
  file << json.toStyledString();
  return file ? 0 : 1;
}

}  // namespace kxbench
