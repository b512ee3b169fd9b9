/*
 * Builds the devices the figures run on and works out which report members their tables can name.
 * A telecom-mode device runs one round, and its report, kept for the life of the process, supplies
 * the numeric names and the string count. make_device turns a convention and an entry count into a
 * data id, a JSON config and, for unicom and mobile, an ini file, then hands these to new_device.
 * The ini files are written by relative path, so enter_workdir has to come before such a device is
 * made.
 */
#include "scenario.h"

#include "bench_host.h"
#include "meter.h"
#include "standin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kxbench {
namespace {

// Read by remove_workdir at exit. That handler is registered later than this string's destructor,
// so it runs first and still finds the path.
std::string g_workdir;

void remove_workdir() {
  if (g_workdir.empty()) return;
  const std::string cmd = "rm -rf '" + g_workdir + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", g_workdir.c_str());
}

std::string nine_digit_id(int prefix, std::size_t i) {
  char buf[16];
  // Prefix 10 and i = 1 give "100000001". The length stays at nine for a two-digit prefix and i
  // below 10,000,000.
  std::snprintf(buf, sizeof buf, "%02d%07zu", prefix, i);
  return buf;
}

// Clamping to the list size lets kAllEntries stand for the whole list.
std::vector<std::string> first_names(std::size_t entries) {
  const auto& all = numeric_report_names();
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(entries, all.size()))};
}

// Gives each convention and table size its own ini file name: mobile with 10 entries is 10000 * 3
// + 10 = 30010. The ranges stay apart while a report has fewer than 10,000 numeric members.
unsigned data_id_of(Convention c, std::size_t entries) {
  const std::size_t n = std::min(entries, numeric_report_names().size());
  return 10000u * (static_cast<unsigned>(c) + 1) + static_cast<unsigned>(n);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// unicom: AI names every chosen member; every id has a host report-on-change setting.
void configure_unicom(unsigned data_id, std::size_t entries, Json::Value& config) {
  std::string ini = "[AI]\n";
  Json::Value& ao = config["host"]["aoReport"];
  std::size_t i = 0;
  for (const auto& name : first_names(entries)) {
    // Ids count from 1, and the same id must appear in the ini line and under aoReport, as it is
    // what ties the two together.
    const std::string id = nine_digit_id(10, ++i);
    ini += name + " = " + id + "," + name + "\n";
    Json::Value& s = ao[id];
    s["absEnable"] = true;
    s["absBand"] = 1.0;
    s["lastValue"] = 0.0;
  }
  // Prefix 19 keeps the alarm's id apart from the AI ids, which start with 10.
  ini += "[ALARM]\n系统总告警状态 = " + nine_digit_id(19, 1) + ",总告警\n";
  write_file("ini/" + std::to_string(data_id) + ".ini", ini);
  config["appSetting"]["b_mode"] = 1;
}

// mobile: an ALARM comparison for every chosen member, with its host level and threshold.
void configure_mobile(unsigned data_id, std::size_t entries, Json::Value& config) {
  std::string ini = "[ALARM]\n";
  Json::Value& ts = config["thresholdSetting"];
  std::size_t i = 0;
  for (const auto& name : first_names(entries)) {
    const std::string id = nine_digit_id(30, ++i);
    // The suffix keeps the ini keys distinct. Odd entries compare upper and even ones lower, so
    // the first is "<name>_1 = 300000001,upper".
    ini += name + "_" + std::to_string(i) + " = " + id + "," + (i % 2 ? "upper" : "lower") + "\n";
    Json::Value& e = ts[id];
    e["SignalName"] = name;
    e["NMAlarmID"] = "0" + id;
    e["ID"] = id;
    e["SignalNumber"] = "001";
    config["host"]["thresholdLevel"][id] = 2;
    config["host"]["thresholdValue"][id] = 100.0;
  }
  write_file("ini/" + std::to_string(data_id) + ".ini", ini);
  config["appSetting"]["b_mode"] = 3;
}

// mode 5: all four thresholds on every chosen member; the first upper one is active every round.
void configure_mode5(std::size_t entries, Json::Value& config) {
  Json::Value& ts = config["thresholdSetting"];
  std::size_t i = 0;
  for (const auto& name : first_names(entries)) {
    const std::string id = nine_digit_id(50, ++i);
    Json::Value& e = ts["t" + id];
    e["ID"] = id;
    e["SignalName"] = name;
    // An ordinary reading such as 25 lies above -1e9 and never falls to the recovery value of
    // -2e9, so this alarm holds. The other three limits, at 1e9 and -1e9, stay out of its reach.
    e["UpValue"] = -1e9;
    e["UpReconverValue"] = -2e9;
    e["UpAlarmLevel"] = 2;
    e["Up2Value"] = 1e9;
    e["Up2ReconverValue"] = 9e8;
    e["Up2AlarmLevel"] = 1;
    e["LowValue"] = -1e9;
    e["LowReconverValue"] = -9e8;
    e["LowAlarmLevel"] = 2;
    e["Low2Value"] = "-1e9";
    e["Low2ReconverValue"] = "-9e8";
    e["Low2AlarmLevel"] = "1";
  }
  config["appSetting"]["b_mode"] = 5;
}

// Every device here is made in this order: quiet first, then Init with the data id, then
// InitSetting with the config.
std::unique_ptr<KALDRIX> new_device(unsigned data_id, const Json::Value& config) {
  auto dev = std::make_unique<KALDRIX>();
  smdhost::set_quiet(*dev, true);
  dev->Init(nullptr, data_id, Json::Value());
  dev->InitSetting(config);
  return dev;
}

}  // namespace

void enter_workdir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kaldrix-bench.XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  g_workdir = buf.data();
  // Registered before chdir and mkdir, so a failure in either still leaves the directory to be
  // removed at a normal exit.
  std::atexit(remove_workdir);
  if (chdir(g_workdir.c_str()) != 0 || mkdir("ini", 0755) != 0)
    throw std::runtime_error("cannot prepare " + g_workdir);
}

// The report of one round of the bench's unit image, built once for the scenario figures below.
static const Json::Value& reference_report() {
  static const Json::Value report = [] {
    // Calls new_device directly: make_device needs numeric_report_names for its data id, which
    // would enter this initializer again while it is still running.
    auto dev = new_device(1, Json::Value());
    dev->b_mode_ = 2;
    Meter idle(false);
    advance_clock();
    run_round(*dev, unit_image(), idle);
    dev->GenJsonData();
    // Anything but an object becomes an empty one, which gives no names and a string count of 0.
    return dev->json_data_.isObject() ? dev->json_data_ : Json::Value(Json::objectValue);
  }();
  return report;
}

const std::vector<std::string>& numeric_report_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    const Json::Value& report = reference_report();
    // jsoncpp walks members in sorted key order, so for one report a shorter choice of names is
    // always the start of a longer one.
    for (auto it = report.begin(); it != report.end(); ++it)
      if (it->isNumeric()) out.push_back(it.name());
    return out;
  }();
  return names;
}

// Counts strings at the top level and one object level down; arrays are not entered. {"a": "x",
// "b": {"c": "y", "d": 1}} gives 2.
std::size_t report_string_values() {
  static const std::size_t count = [] {
    std::size_t n = 0;
    for (const auto& v : reference_report()) {
      if (v.isString()) ++n;
      if (v.isObject())
        for (const auto& inner : v) n += inner.isString() ? 1 : 0;
    }
    return n;
  }();
  return count;
}

std::unique_ptr<KALDRIX> make_device(Convention convention, std::size_t entries) {
  const unsigned data_id = data_id_of(convention, entries);
  Json::Value config(Json::objectValue);
  switch (convention) {
    case Convention::Unicom:
      // With no entries the config stays empty and no ini file is written. Mobile and mode 5 set
      // their mode even then.
      if (entries > 0) configure_unicom(data_id, entries, config);
      break;
    case Convention::Telecom: config["appSetting"]["b_mode"] = 2; break;
    case Convention::Mobile: configure_mobile(data_id, entries, config); break;
    case Convention::Mode5: configure_mode5(entries, config); break;
  }
  return new_device(data_id, config);
}

const char* convention_word(Convention convention) {
  switch (convention) {
    case Convention::Unicom: return "unicom";
    case Convention::Telecom: return "telecom";
    case Convention::Mobile: return "mobile";
    case Convention::Mode5: return "mode 5";
  }
  return "?";
}

}  // namespace kxbench
