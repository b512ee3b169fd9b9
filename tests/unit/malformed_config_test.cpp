// Malformed configurations and per-model files through InitSetting, each on a thread with the
// stack a host thread has on the box (256 KiB): every one ends in its documented result or in
// the reading library's own exception, never in a crash. What a configuration leaves behind must
// then carry a round and a report request too.
#include "device_fixture.h"
#include "yaml_guard.h"

#include <boost/property_tree/ptree.hpp>
#include <json/reader.h>
#include <yaml-cpp/exceptions.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

namespace kaldrix_test {
namespace {

// Runs tables of hostile configurations through the driver. Each row of a table names a
// configuration, an optional model file, the outcomes allowed and sometimes a check; run() takes a
// new driver through Init, and init() then calls InitSetting, one round and request 801 on a
// thread with a small stack. Reader exceptions become Outcome bits inside that thread, and
// anything else travels back through on_small_stack() and fails the row. The fixture changes the
// working directory of the whole process to a temporary one, because the model files are found
// under the relative path ini/. The last test needs no table of files and sends JSON text straight
// to DeviceIoControl.
constexpr std::size_t kHostStack = 256 * 1024;

// The driver logs every step; these tables would flood the test's output.
struct QuietStdout {
  // With failbit set, insertions into std::cout do nothing, on the worker threads as well, since
  // the stream is shared by the process. Progress lines must therefore go to std::cerr, as run()
  // does.
  QuietStdout() : saved(std::cout.rdstate()) { std::cout.setstate(std::ios::failbit); }
  // clear(saved) sets the whole state instead of adding bits, so failbit goes away again unless it
  // was already set before.
  ~QuietStdout() { std::cout.clear(saved); }
  std::ios::iostate saved;
};

// Runs `fn` on a thread with a host-sized stack; an exception comes back to the caller.
void on_small_stack(const std::function<void()>& fn, std::size_t stack = kHostStack) {
  // Lives on the caller's stack and is used by the new thread, which works only because the caller
  // joins before it leaves the function.
  struct Job {
    const std::function<void()>* fn;
    std::exception_ptr error;
  } job{&fn, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The stack size is the point of the helper: recursion that the test's own large stack would
  // absorb overflows here.
  pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        // An exception that left a thread's start routine would end the program through
        // std::terminate, so whatever is thrown is kept for the caller.
        try {
          (*j->fn)();
        } catch (...) {
          j->error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  // The attributes matter only while the thread is created; destroying them does not touch the
  // running thread.
  pthread_attr_destroy(&attr);
  // On failure this returns from the helper without having run fn, so callers find their result
  // variables as they initialised them.
  ASSERT_EQ(rc, 0);
  pthread_join(thread, nullptr);
  // Rethrown only after the join, when nothing uses job any more; the exception_ptr keeps the
  // exception object alive past the end of its thread.
  if (job.error) std::rethrow_exception(job.error);
}

// How InitSetting ended. Any exception other than the three readers' fails the test.
enum Outcome : unsigned { Returned = 1, JsonError = 2, YamlError = 4, IniError = 8 };

// Expects a single outcome, not a mask: Returned | JsonError is 3 and gives "?".
const char* name_of(unsigned o) {
  switch (o) {
    case Returned: return "returned";
    case JsonError: return "JSON error";
    case YamlError: return "YAML error";
    case IniError: return "INI error";
  }
  return "?";
}

// Builds nesting iteratively: building or destroying it recursively is the library's business,
// and happens on the test's own large stack.
Json::Value deep_json(int depth, bool arrays) {
  // Starts at the innermost value and wraps it from the inside out: depth 2 gives [["x"]] for
  // arrays and {"a":{"a":"x"}} for objects.
  Json::Value v = "x";
  for (int i = 0; i < depth; ++i) {
    Json::Value outer(arrays ? Json::arrayValue : Json::objectValue);
    if (arrays)
      outer.append(std::move(v));
    else
      outer["a"] = std::move(v);
    // Moving keeps each step cheap; copying would duplicate the whole nest at every level, and
    // recursively.
    v = std::move(outer);
  }
  return v;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Contents that make the per-model path a directory instead of a file.
const std::string kDirectory = "<directory>";
// Contents that make it a named pipe with no writer: opening it would wait for ever.
const std::string kPipe = "<pipe>";

Json::Value mode(int m) {
  Json::Value c;
  c["appSetting"]["b_mode"] = m;
  return c;
}

// Gives each test a private directory holding an ini/ folder. Since the working directory belongs
// to the process, tests of this fixture cannot run side by side in one process.
class MalformedConfig : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    old_cwd_ = std::filesystem::current_path();
    std::string templ = (std::filesystem::temp_directory_path() / "kaldrix-config.XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so templ holds the real path
    // only after this call.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    std::filesystem::current_path(dir_);
    std::filesystem::create_directory("ini");
    // init() copies this image into a link of its own for every case, so all the rounds start from
    // the same register values.
    fill_distinct(link.image);
  }
  void TearDown() override {
    // Step out of the directory before deleting it, so that the process is not left with a working
    // directory that no longer exists.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
    DeviceTest::TearDown();
  }

  // Rebuilds ini/ from nothing, so the file, directory or pipe of the preceding row cannot answer
  // for this one. An empty name leaves the folder empty, which is the case of a model without a
  // file.
  void write_model_file(const std::string& name, const std::string& contents) {
    std::filesystem::remove_all("ini");
    std::filesystem::create_directory("ini");
    if (name.empty()) return;
    if (contents == kDirectory) {
      std::filesystem::create_directory("ini/" + name);
      return;
    }
    if (contents == kPipe) {
      ASSERT_EQ(mkfifo(("ini/" + name).c_str(), 0600), 0);
      return;
    }
    // Binary mode and an explicit length keep NUL bytes and UTF-16 text exactly as the row gives
    // them. The stream closes at the end of the function, before the driver opens the file.
    std::ofstream out("ini/" + name, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }

  // InitSetting on a host-sized stack, then, if it returned, a round and a report request there.
  unsigned init(KALDRIX& d, const Json::Value& config, std::string& what,
                std::size_t stack = kHostStack) {
    // Stays Returned unless one of the three handlers below changes it; what receives the message
    // of the reader's exception.
    unsigned outcome = Returned;
    on_small_stack([&] {
      // Only InitSetting stands inside this try. The errors thrown further down, for a failed
      // round or a refused report, lie outside it, so they reach run() as unexpected exceptions
      // and cannot pass for an allowed outcome.
      try {
        d.InitSetting(config);
      } catch (const Json::Exception& e) {
        outcome = JsonError, what = e.what();
      } catch (const YAML::Exception& e) {
        outcome = YamlError, what = e.what();
      } catch (const boost::property_tree::ptree_error& e) {
        outcome = IniError, what = e.what();
      }
      if (outcome != Returned) return;
      // A new link for each case, so nothing an earlier round left in a link carries over.
      smdhost::ScriptedLink unit;
      unit.image = link.image;
      TestClock::advance(1);
      if (!smdhost::run_round(d, unit).completed) throw std::runtime_error("round failed");
      std::string text(1 << 16, '\0');
      int len = 0;
      if (d.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), len) != 0)
        throw std::runtime_error("801 refused");
      // The buffer is 64 KiB of NULs; only the length the driver reported is text, and the parser
      // below must see no more than that.
      text.resize(static_cast<std::size_t>(len));
      Json::Value report;
      std::string errors;
      std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
      if (!reader->parse(text.data(), text.data() + text.size(), &report, &errors))
        throw std::runtime_error("801 text is not JSON: " + errors);
    }, stack);
    return outcome;
  }

  // One row of a table. check and stack come last with defaults, so most rows leave them out.
  struct Case {
    std::string name;
    std::function<Json::Value()> config;  // built and destroyed on the test's own stack
    std::string file;                     // under ./ini/, empty for none
    std::string contents;
    // A mask, because some inputs may end in more than one way: Returned | YamlError accepts
    // either, while a plain YamlError demands the exception.
    unsigned allowed;                     // Outcome bits
    // Called only when InitSetting returned, and after the round and the report, so it sees the
    // driver as they left it.
    std::function<void(const KALDRIX&)> check = nullptr;
    std::size_t stack = kHostStack;
  };

  void run(const std::vector<Case>& cases) {
    QuietStdout quiet;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      write_model_file(c.file, c.contents);
      // A new driver per row: maps filled or a mode set by one configuration would otherwise show
      // up in the checks of the next.
      KALDRIX d;
      d.Init(nullptr, 7, Json::Value());
      std::string what;
      unsigned outcome;
      // Covers the building of the configuration too. The handler moves on to the next row, so
      // outcome is not read without having been set, and one bad row does not hide those after it.
      try {
        const Json::Value config = c.config();
        outcome = init(d, config, what, c.stack);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        continue;
      }
      // outcome holds one bit, so the test is whether that bit is in the row's mask.
      EXPECT_TRUE(outcome & c.allowed) << name_of(outcome) << ": " << what;
      if (outcome == Returned && c.check) c.check(d);
      std::cerr << "  " << c.name << ": " << name_of(outcome) << (what.empty() ? "" : ": ")
                << what.substr(0, 100) << "\n";
    }
  }

  std::filesystem::path old_cwd_, dir_;
};

TEST_F(MalformedConfig, DeepJsonConfiguration) {
  std::vector<Case> cases;
  for (int depth : {300, 1000, 3000}) {
    // The lambdas below copy depth, because run() calls them after this loop has ended.
    const std::string d = std::to_string(depth);
    cases.push_back({"b_mode nested " + d, [=] {
                       Json::Value c;
                       c["appSetting"]["b_mode"] = deep_json(depth, true);
                       return c;
                     }, "", "", JsonError});
    // Nesting in places mode 2 has no use for must not disturb the load: the call returns and the
    // mode is still taken.
    cases.push_back({"unread member nested " + d, [=] {
                       Json::Value c = mode(2);
                       c["extra"] = deep_json(depth, false);
                       c["host"]["thresholdLevel"] = deep_json(depth, false);
                       return c;
                     }, "", "", Returned, [](const KALDRIX& k) { EXPECT_EQ(k.b_mode_, 2); }});
    cases.push_back({"configuration itself nested " + d, [=] { return deep_json(depth, true); },
                     "", "", Returned | JsonError});
    cases.push_back({"mode 3 SignalName nested " + d, [=] {
                       Json::Value c = mode(3);
                       c["thresholdSetting"]["T1"]["SignalName"] = deep_json(depth, false);
                       return c;
                     }, "", "", JsonError});
    cases.push_back({"mode 3 thresholdSetting nested " + d, [=] {
                       Json::Value c = mode(3);
                       c["thresholdSetting"] = deep_json(depth, true);
                       return c;
                     }, "", "", JsonError});
    // The other members are well formed, so the error can only come from the nested UpValue.
    cases.push_back({"mode 5 UpValue nested " + d, [=] {
                       Json::Value c = mode(5);
                       Json::Value& e = c["thresholdSetting"]["a"];
                       e["ID"] = "T";
                       e["SignalName"] = "环境温度";
                       e["UpValue"] = deep_json(depth, true);
                       e["UpReconverValue"] = 1;
                       e["UpAlarmLevel"] = 1;
                       return c;
                     }, "", "", JsonError});
    // The entry has a single member "a" and none of the names filled in above. It is passed over
    // without an error and adds no threshold.
    cases.push_back({"mode 5 entry nested " + d, [=] {
                       Json::Value c = mode(5);
                       c["thresholdSetting"]["a"] = deep_json(depth, false);
                       return c;
                     }, "", "", Returned,
                     [](const KALDRIX& k) { EXPECT_TRUE(k.up_threshold_map_.empty()); }});
  }
  run(cases);
}

TEST_F(MalformedConfig, DeepAndBrokenYamlFiles) {
  const auto unicom = [] { return mode(1); };
  std::vector<Case> cases;
  for (int depth : {300, 1000, 3000}) {
    const std::string d = std::to_string(depth);
    cases.push_back({"flow sequences " + d, unicom, "kaldrix.yaml",
                     "AI:\n  a: " + repeat("[", depth) + repeat("]", depth) + "\n", YamlError});
    cases.push_back({"flow mappings " + d, unicom, "kaldrix.yaml",
                     "AI: " + repeat("{a: ", depth) + "x" + repeat("}", depth) + "\n", YamlError});
    cases.push_back({"block sequences " + d, unicom, "kaldrix.yaml", repeat("- ", depth) + "x\n",
                     YamlError});
    std::string block;
    // Line i is indented by i blanks, so depth 3 gives "a:", " a:", "  a:". The text grows with
    // the square of the depth, to about 4.5 MB at 3000.
    for (int i = 0; i < depth; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
    cases.push_back({"block mappings " + d, unicom, "kaldrix.yaml", block + "x\n", YamlError});
    // The quote stands inside the plain scalar x 'y and opens nothing, so the brackets after it
    // are real nesting. A count that took it for an opening quote would miss them.
    cases.push_back({"brackets behind a stray quote " + d, unicom, "kaldrix.yaml",
                     "AI: [x 'y, " + repeat("[", depth) + repeat("]", depth) + "]\n", YamlError});
  }
  cases.push_back({"modest nesting still reads", unicom, "kaldrix.yaml",
                   "AI: {A路进线-电压: '012345678,A路进线电压'}\nOTHER: [[[[[[[[1]]]]]]]]\n", Returned,
                   [](const KALDRIX& k) {
                     // The entry is split at its comma: the id goes into first and the name into
                     // second.
                     ASSERT_EQ(k.ai_map_.count("A路进线-电压"), 1u);
                     EXPECT_EQ(k.ai_map_.at("A路进线-电压").second, "A路进线电压");
                   }});
  cases.push_back({"invalid UTF-8", unicom, "kaldrix.yaml",
                   "AI:\n  \xff\xfe: \xc3\x28,\xa0\xa1\n  A路进线-电压: 012345678,x\n",
                   Returned | YamlError});
  cases.push_back({"NUL bytes", unicom, "kaldrix.yaml", std::string(4096, '\0'), Returned | YamlError});
  cases.push_back({"truncated", unicom, "kaldrix.yaml", "AI:\n  A路进线-电压: \"012345678,A路", YamlError});
  // Either ending is allowed, but if the file reads, the check insists that the second entry
  // replaced the first.
  cases.push_back({"duplicate keys: the later wins", unicom, "kaldrix.yaml",
                   "AI:\n  a: 012345678,first\n  a: 012345679,second\n", Returned | YamlError,
                   [](const KALDRIX& k) {
                     ASSERT_EQ(k.ai_map_.count("a"), 1u);
                     EXPECT_EQ(k.ai_map_.at("a").second, "second");
                   }});
  cases.push_back({"entry that is not a scalar", unicom, "kaldrix.yaml", "AI:\n  a: [1, 2]\n",
                   YamlError});
  cases.push_back({"document that is a sequence", unicom, "kaldrix.yaml", "- AI\n- ALARM\n",
                   Returned | YamlError});
  cases.push_back({"tables that are scalars", unicom, "kaldrix.yaml", "AI: 5\nALARM: x\n",
                   Returned | YamlError});
  cases.push_back({"a directory in the file's place", unicom, "kaldrix.yaml", kDirectory,
                   YamlError});
  // The join in on_small_stack() has no time limit, so a driver that waited for a writer here
  // would hang the program instead of failing the row.
  cases.push_back({"a pipe in the file's place", unicom, "kaldrix.yaml", kPipe, YamlError});
  // The ids are "01" and empty, and the last entry is empty altogether. Reading them is the easy
  // half; the round that init() runs afterwards must cope with them too.
  cases.push_back({"short alarm ids in the AI table", unicom, "kaldrix.yaml",
                   "AI:\n  A路进线-电压: 01,x\n  环境温度: ',y'\n  环境湿度: ''\n", Returned});
  cases.push_back({"AI names a status word", unicom, "kaldrix.yaml",
                   "AI:\n  A路进线开关告警状态: 012345678,x\n  系统总告警状态: 012345679,y\n", Returned});
  run(cases);
}

// The same text in UTF-16, as yaml-cpp reads it from its byte order mark.
std::string utf16(const std::string& ascii, bool big_endian) {
  // For ASCII only, as each character becomes one unit with a zero byte beside it: 'a' is 61 00 in
  // little endian and 00 61 in big endian. Bytes of a UTF-8 character would each become a
  // character of their own.
  std::string out = big_endian ? "\xfe\xff" : "\xff\xfe";
  for (char c : ascii) {
    out += big_endian ? '\0' : c;
    out += big_endian ? c : '\0';
  }
  return out;
}

// The guard measures the nesting yaml-cpp builds: blanks, comments and scalar text never count,
// and nesting hidden behind a tag, an anchor, a multi-line quote, a quoted '#', a '#' inside a
// plain scalar or another encoding still does. The deep files run on a smaller stack than a host
// thread's, where yaml-cpp's own depth limit comes too late.
TEST_F(MalformedConfig, YamlNestingIsMeasuredAsTheReaderNestsIt) {
  const auto unicom = [] { return mode(1); };
  const auto reads_a = [](const KALDRIX& k) {
    ASSERT_EQ(k.ai_map_.count("a"), 1u);
    EXPECT_EQ(k.ai_map_.at("a").second, "A");
  };
  // OTHER and eighteen k keys make 19 levels, yet the last line is indented by 76 columns. A guard
  // that took columns for levels would refuse this file at its limit of 64.
  std::string ignored_deep_key = "AI:\n  a: 1,A\nOTHER:\n";
  for (int i = 1; i < 19; ++i) ignored_deep_key += std::string(4 * i, ' ') + "k:\n";
  ignored_deep_key += std::string(4 * 19, ' ') + "v\n";
  // Seventy sequences opened and closed side by side, none inside another: counting the openings
  // on a line would give more than 64, while the real nesting stays at a few levels.
  std::string one_line = "{\"AI\": {\"a\": \"1,A\"}, \"OTHER\": {";
  for (int i = 0; i < 70; ++i) one_line += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": [1]";
  one_line += "}}\n";
  std::string block_lines = "AI:\n  a: 1,A\nTEXT: |\n";
  for (int i = 0; i < 5; ++i) block_lines += "  " + std::string(70, ' ') + "line\n";
  const std::string table = "AI: {a: '1,A'}\n";
  // In the two rows around the limit the root mapping is a level as well, so 63 brackets make 64
  // levels and 64 brackets make 65.
  std::vector<Case> cases = {
      {"a blank line of 70 spaces", unicom, "kaldrix.yaml",
       "AI:\n" + std::string(70, ' ') + "\n  a: 1,A\n", Returned, reads_a},
      {"a comment indented 70 columns", unicom, "kaldrix.yaml",
       "AI:\n" + std::string(70, ' ') + "# note [[[[\n  a: 1,A\n", Returned, reads_a},
      {"block scalar lines indented 70 columns", unicom, "kaldrix.yaml", block_lines, Returned,
       reads_a},
      {"an ignored key 19 levels deep", unicom, "kaldrix.yaml", ignored_deep_key, Returned,
       reads_a},
      {"depth 2 written on one line", unicom, "kaldrix.yaml", one_line, Returned, reads_a},
      {"64 levels read", unicom, "kaldrix.yaml",
       table + "X: " + repeat("[", 63) + repeat("]", 63) + "\n", Returned, reads_a},
      {"65 levels do not", unicom, "kaldrix.yaml",
       table + "X: " + repeat("[", 64) + repeat("]", 64) + "\n", YamlError},
      {"64 levels in UTF-16 read", unicom, "kaldrix.yaml",
       utf16(table + "X: " + repeat("[", 63) + repeat("]", 63) + "\n", false), Returned, reads_a},
  };
  constexpr std::size_t kSmallStack = 96 * 1024;
  // A row that puts this into a sequence under the root mapping reaches 499 levels, far above the
  // 64 that are read.
  const std::string deep = repeat("[", 497) + repeat("]", 497);
  // In YAML a '#' opens a comment only at the start of a line or after white space, and not inside
  // quotes. A guard that took one of these for a comment would skip the rest of the line, where
  // the brackets are.
  const std::pair<const char*, std::string> hidden[] = {
      {"behind a tag", "AI: [!!str \"x #\", " + deep + "]\n"},
      {"behind an anchor", "AI: [&x \"x #\", " + deep + "]\n"},
      {"behind a multi-line quote", "AI: [\"x\n  #\", " + deep + "]\n"},
      {"behind a quoted '#' in JSON", "{\"k\":\"v #\", \"AI\":" + deep + "}\n"},
      {"behind a block scalar", "T: |\n  x\nAI: " + deep + "\n"},
      {"behind a plain 'x#'", "AI: [x#, " + deep + "]\n"},
      {"behind a plain 'a#b'", "AI: [a#b, " + deep + "]\n"},
      {"behind a block key 'a#b'", "a#b: x#\nAI: " + deep + "\n"},
      {"in UTF-16LE", utf16("AI: [x, " + deep + "]\n", false)},
      {"in UTF-16BE", utf16("AI: [x, " + deep + "]\n", true)},
      {"in UTF-16BE behind 'x#'", utf16("AI: [x#, " + deep + "]\n", true)},
  };
  // The nullptr fills the place of check so that the stack size can follow; run() tests for an
  // empty function before calling it.
  for (const auto& [name, text] : hidden)
    cases.push_back({std::string("497 levels ") + name, unicom, "kaldrix.yaml", text, YamlError,
                     nullptr, kSmallStack});
  // Far deeper than the limit, the parser must still stop at it.
  const std::pair<const char*, std::string> far[] = {
      {"100000 '['", "AI: " + repeat("[", 100000) + "\n"},
      {"30000 '[' (under the count of flow indicators)", "AI: " + repeat("[", 30000) + "\n"},
      {"100000 '- '", repeat("- ", 100000) + "x\n"},
      {"100000 '? '", repeat("? ", 100000) + "x\n"},
      {"10000 '{a: '", "AI: " + repeat("{a: ", 10000) + "\n"},
  };
  // Recursion per bracket has no chance here: the small stack is 98304 bytes, less than one byte
  // for each of the 100000 '[' in the first row.
  for (const auto& [name, text] : far)
    cases.push_back({name, unicom, "kaldrix.yaml", text, YamlError, nullptr, kSmallStack});
  run(cases);
}

// The node and flow indicator limits bound what yaml-cpp's scanner and tree may hold; at the
// limit a file still reads. Quoted text counts towards the indicators as well: the count is
// taken before any parse, so that nothing the scanner sees as an indicator escapes it.
TEST_F(MalformedConfig, YamlNodeAndIndicatorLimits) {
  const auto unicom = [] { return mode(1); };
  const auto reads_a = [](const KALDRIX& k) {
    ASSERT_EQ(k.ai_map_.count("a"), 1u);
    EXPECT_EQ(k.ai_map_.at("a").second, "A");
  };
  const std::string table = "AI: {a: '1,A'}\n";
  // The root, four nodes of the table, the key X and its sequence: 7 nodes besides the entries.
  const int entries = static_cast<int>(kaldrix::kMaxYamlNodes) - 7;
  // n - 1 times "0," and a last "0" give n entries: n = 3 writes [0,0,0].
  const auto sequence = [&](int n) { return table + "X: [" + repeat("0,", n - 1) + "0]\n"; };
  // The table and "X: ''" hold 10 indicator bytes.
  const int commas = static_cast<int>(kaldrix::kMaxYamlTokenBytes) - 10;
  // The 10 bytes are three ':', one '{', one '}', one ',' and four quotes. All n commas sit in one
  // scalar, so this text stays at 7 nodes however large n is, and only the indicator limit is
  // tested.
  const auto quoted = [&](int n) { return table + "X: '" + repeat(",", n) + "'\n"; };
  std::string block;
  // Each line is a key and a value, thus two nodes, so one copy of block holds about as many nodes
  // as entries allows and the row that writes it twice is well over.
  for (int i = 0; i < entries / 2; ++i) block += "  k" + std::to_string(i) + ": v\n";
  run({
      {"nodes at the limit", unicom, "kaldrix.yaml", sequence(entries), Returned, reads_a},
      {"one node more", unicom, "kaldrix.yaml", sequence(entries + 1), YamlError},
      {"a block table of too many nodes", unicom, "kaldrix.yaml",
       table + "X:\n" + block + block + "  more: v\n", YamlError},
      {"quoted indicators at the limit", unicom, "kaldrix.yaml", quoted(commas), Returned,
       reads_a},
      {"one more", unicom, "kaldrix.yaml", quoted(commas + 1), YamlError},
      {"one more in a comment", unicom, "kaldrix.yaml", quoted(commas) + "# ,\n", YamlError},
  });
}

// On a ':' that ends a plain scalar in a flow collection right before its ']', or at the end of
// the text, yaml-cpp 0.6 scans empty tokens without end and without reading on, taking memory
// until the host's process dies. Such texts are refused before any parse, in any encoding; a
// block table that ends in a key still reads.
TEST_F(MalformedConfig, YamlTextsThatNeverEndInTheOlderReader) {
  const auto unicom = [] { return mode(1); };
  const std::string table = "AI: {a: '1,A'}\n";
  // The table in front is well formed, so a refusal is due to what follows it. With the older
  // reader, a text that got past the check would make the program grow without end, not merely
  // fail an expectation.
  run({
      {"':' before ']'", unicom, "kaldrix.yaml", table + "X: [a:]\n", YamlError},
      {"':' before ']' in a flow mapping", unicom, "kaldrix.yaml", table + "X: {a:]}\n",
       YamlError},
      {"':' before ']' in UTF-16LE", unicom, "kaldrix.yaml", utf16(table + "X: [a:]\n", false),
       YamlError},
      {"':' before ']' in UTF-16BE", unicom, "kaldrix.yaml", utf16(table + "X: [:]\n", true),
       YamlError},
      {"':' at the end in a flow collection", unicom, "kaldrix.yaml", table + "X: [b:",
       YamlError},
      {"':' at the end in UTF-16LE", unicom, "kaldrix.yaml", utf16(table + "X: {t[]:", false),
       YamlError},
      {"a block table that ends in a key", unicom, "kaldrix.yaml", "AI:\n  a: 1,A\nALARM:",
       Returned,
       [](const KALDRIX& k) {
         ASSERT_EQ(k.ai_map_.count("a"), 1u);
         EXPECT_EQ(k.ai_map_.at("a").second, "A");
       }},
  });
}

TEST_F(MalformedConfig, DeepAndBrokenIniFiles) {
  const auto unicom = [] { return mode(1); };
  std::vector<Case> cases;
  for (int depth : {300, 1000, 3000}) {
    const std::string d = std::to_string(depth);
    // The reader ends a section name at the first ']', so three brackets give a section called
    // "[[AI" and none called AI.
    cases.push_back({"bracketed section name " + d, unicom, "kaldrix.ini",
                     repeat("[", depth) + "AI" + repeat("]", depth) + "\na=1\n", IniError});
    // The reader takes the key as one name and does not split it at its dots, so the depth adds no
    // nesting and the table has one entry.
    cases.push_back({"dotted key " + d, unicom, "kaldrix.ini",
                     "[AI]\n" + repeat("a.", depth) + "b=012345678,x\n[ALARM]\n系统总告警状态=099999999\n",
                     Returned,
                     [](const KALDRIX& k) { EXPECT_EQ(k.ai_map_.size(), 1u); }});
  }
  cases.push_back({"invalid UTF-8", unicom, "kaldrix.ini",
                   "[AI]\n\xff\xfe=\xc3\x28,\xa0\xa1\n[ALARM]\n\xc0\xaf=x\n", Returned,
                   [](const KALDRIX& k) {
                     ASSERT_EQ(k.ai_map_.count("\xff\xfe"), 1u);
                     EXPECT_EQ(k.ai_map_.at("\xff\xfe").first, "\xc3\x28");
                   }});
  cases.push_back({"NUL bytes", unicom, "kaldrix.ini", std::string(4096, '\0'), IniError});
  cases.push_back({"truncated", unicom, "kaldrix.ini", "[AI]\na=012345678,x\n[ALA", IniError});
  // Unlike the YAML row with a repeated key, which may also read, a repeated name in a section has
  // to be an error here.
  cases.push_back({"duplicate keys", unicom, "kaldrix.ini", "[AI]\na=1\na=2\n[ALARM]\n", IniError});
  cases.push_back({"duplicate sections", unicom, "kaldrix.ini", "[AI]\na=1\n[ALARM]\nb=2\n[AI]\nc=3\n",
                   IniError});
  // ';' and '#' start a comment only at the beginning of a line; the blanks around '=' are
  // trimmed. The id ends at the comma, and the rest, note included, becomes the name.
  cases.push_back({"inline comment is part of the value", unicom, "kaldrix.ini",
                   "[AI]\na = 012345678,name ; note\n[ALARM]\n系统总告警状态 = 099999999 # note\n",
                   Returned, [](const KALDRIX& k) {
                     ASSERT_EQ(k.ai_map_.count("a"), 1u);
                     EXPECT_EQ(k.ai_map_.at("a").first, "012345678");
                     EXPECT_EQ(k.ai_map_.at("a").second, "name ; note");
                     ASSERT_EQ(k.alarm_map_.count("系统总告警状态"), 1u);
                     EXPECT_EQ(k.alarm_map_.at("系统总告警状态"), "099999999 # note");
                   }});
  cases.push_back({"a directory in the file's place", unicom, "kaldrix.ini", kDirectory, IniError});
  cases.push_back({"a pipe in the file's place", unicom, "kaldrix.ini", kPipe, IniError});
  // The INI form needs the ALARM section in mode 1, whereas YAML files with only an AI table are
  // read in the tests above.
  cases.push_back({"mode 1 without ALARM", unicom, "kaldrix.ini", "[AI]\na=012345678,x\n", IniError});
  run(cases);
}

TEST_F(MalformedConfig, WrongJsonTypesWhereTextIsRead) {
  // Makes an entry with valid members for mode 3 and mode 5 alike, then overwrites the one under
  // test, so the result of a row depends on that member alone.
  const auto with = [](int m, const char* key, Json::Value v) {
    // Captures by value, since the returned function is called long after the arguments of with()
    // are gone.
    return [=] {
      Json::Value c = mode(m);
      Json::Value& e = c["thresholdSetting"]["T1"];
      e["SignalName"] = "环境温度";
      e["ID"] = "T";
      e["NMAlarmID"] = "n";
      e["SignalNumber"] = 1;
      e["UpValue"] = 56;
      e["UpReconverValue"] = 54.5;
      e["UpAlarmLevel"] = 2;
      e[key] = v;
      return c;
    };
  };
  const auto b_mode = [](Json::Value v) {
    return [=] {
      Json::Value c;
      c["appSetting"]["b_mode"] = v;
      return c;
    };
  };
  const auto mode_is = [](int m) { return [=](const KALDRIX& k) { EXPECT_EQ(k.b_mode_, m); }; };
  // The b_mode rows follow a reading of leading digits: " 5x" gives 5, 3.7 gives 3, and true or
  // empty text gives 0. Null counts as not set and leaves the default 1. For 1e30 only the return
  // is demanded, not a value.
  std::vector<Case> cases = {
      {"b_mode true", b_mode(true), "", "", Returned, mode_is(0)},
      {"b_mode 3.7", b_mode(3.7), "", "", Returned, mode_is(3)},
      {"b_mode ' 5x'", b_mode(" 5x"), "", "", Returned, mode_is(5)},
      {"b_mode empty text", b_mode(""), "", "", Returned, mode_is(0)},
      {"b_mode null keeps 1", b_mode(Json::Value()), "", "", Returned, mode_is(1)},
      {"b_mode 1e30", b_mode(1e30), "", "", Returned},
      {"b_mode array", b_mode(Json::Value(Json::arrayValue)), "", "", JsonError},
      {"b_mode object", b_mode(Json::Value(Json::objectValue)), "", "", JsonError},
      {"appSetting text", [] {
         Json::Value c;
         c["appSetting"] = "b_mode=3";
         return c;
       }, "", "", Returned, mode_is(1)},
      {"mode 3 SignalName array", with(3, "SignalName", Json::Value(Json::arrayValue)), "", "",
       JsonError},
      {"mode 3 NMAlarmID object", with(3, "NMAlarmID", Json::Value(Json::objectValue)), "", "",
       JsonError},
      {"mode 3 SignalNumber true", with(3, "SignalNumber", true), "", "", Returned,
       [](const KALDRIX& k) { EXPECT_EQ(k.alarm_desc_map_.at("T1"), "n;T;true;"); }},
      {"mode 5 ID object", with(5, "ID", Json::Value(Json::objectValue)), "", "", JsonError},
      {"mode 5 UpValue array", with(5, "UpValue", Json::Value(Json::arrayValue)), "", "",
       JsonError},
      {"mode 5 UpValue text", with(5, "UpValue", "abc"), "", "", Returned,
       [](const KALDRIX& k) {
         // Text without a number does not drop the entry: the threshold is stored under its signal
         // name with the value 0.
         ASSERT_EQ(k.up_threshold_map_.count("环境温度"), 1u);
         EXPECT_EQ(std::get<kaldrix::kThreshold>(k.up_threshold_map_.at("环境温度")), 0.0f);
       }},
      {"mode 5 UpAlarmLevel true", with(5, "UpAlarmLevel", true), "", "", Returned,
       [](const KALDRIX& k) {
         // true gives level 0, not 1, the same as for b_mode.
         ASSERT_EQ(k.up_threshold_map_.count("环境温度"), 1u);
         EXPECT_EQ(std::get<kaldrix::kLevel>(k.up_threshold_map_.at("环境温度")), 0);
       }},
      {"mode 5 thresholdSetting array", [] {
         Json::Value c = mode(5);
         c["thresholdSetting"].append(1);
         return c;
       }, "", "", Returned},
  };
  run(cases);
}

// The signal requests parse their text with the JSON reader, on the host's thread too.
TEST_F(MalformedConfig, DeepJsonTextInSignalRequests) {
  // 5 marks a request the driver passed on to the host, and -1 one it refused itself, so the
  // expected column tells the two apart.
  smdhost::set_ioctl_result(dev, 5);
  struct Row {
    int mode, code;
    std::string text;
    int expected;
  };
  std::vector<Row> rows;
  for (int depth : {300, 1000, 3000}) {
    for (int code : {310, 320}) {
      rows.push_back({3, code, repeat("[", depth) + repeat("]", depth), -1});
      rows.push_back({3, code, repeat("{\"a\":", depth) + "1" + repeat("}", depth), -1});
      rows.push_back({3, code, repeat("[", depth), -1});  // cut short as well
    }
    rows.push_back({1, 320, repeat("[", depth), 5});  // mode 1 passes 320 on unread
  }
  // Nesting a signal request could plausibly have still reads, up to the guard's limit.
  rows.push_back({3, 310, "{\"signal_id\":\"s1\",\"x\":" + repeat("[", 63) + repeat("]", 63) + "}", 5});
  // The object around them is a level too: 63 brackets in the row above make 64 levels and are
  // read, 64 make 65 and are refused.
  rows.push_back({3, 310, "{\"signal_id\":\"s1\",\"x\":" + repeat("[", 64) + repeat("]", 64) + "}", -1});
  // A measure that took the quote in the comment for the start of a string would skip all 3000
  // brackets behind it.
  rows.push_back({3, 310, "/* \" */ " + repeat("[", 3000), -1});  // a quote in a comment
  QuietStdout quiet;
  for (const Row& r : rows) {
    dev.b_mode_ = r.mode;
    // Neither of the expected values, so a row whose thread never ran fails as well.
    int result = 0;
    on_small_stack([&] {
      int out_len = 0;
      char out[8] = {};
      result = dev.DeviceIoControl(r.code, r.text.data(), static_cast<int>(r.text.size()), out,
                                   sizeof out, out_len);
    });
    // Only the first 40 bytes are printed, as the texts run to thousands.
    EXPECT_EQ(result, r.expected) << r.code << " in mode " << r.mode << ": "
                                  << r.text.substr(0, 40) << "... (" << r.text.size() << " bytes)";
  }
}

}  // namespace
}  // namespace kaldrix_test
