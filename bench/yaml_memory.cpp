// kaldrix-bench-yaml: the peak memory of reading per-model YAML files at the reader's limits.
//   kaldrix-bench-yaml [--max-mb N]
// Each file is written to a scratch directory and read by the driver's own reading path
// (LoadYamlFile: size cap, guard, then YAML::Load) in a child process of its own, whose peak
// resident size is taken before and after. One row per file: bytes, how the read ended, and the
// peak above the process's size before it. With --max-mb the program fails when any row is above.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "model_file.h"
#include "signals.h"

namespace {

namespace fs = std::filesystem;
using kaldrix::kMaxNesting;
using kaldrix::kMaxYamlNodes;
using kaldrix::kMaxYamlTokenBytes;
using kaldrix::settings_detail::kMaxModelFileBytes;

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  return -1;
}

// The names of every signal of the unit, as its tables name them.
std::vector<std::string> signal_names() {
  const kaldrix::SignalNames& n = kaldrix::empty_prefix_names();
  std::vector<std::string> out;
  for (const auto& line : n.line) out.insert(out.end(), line.begin(), line.end());
  for (const auto& branch : n.branch_reading) out.insert(out.end(), branch.begin(), branch.end());
  out.insert(out.end(), n.switch_state.begin(), n.switch_state.end());
  for (const char* other :
       {"A路进线开关告警状态", "B路进线开关告警状态", "环境温度", "环境湿度", "系统总告警状态"})
    out.emplace_back(other);
  return out;
}

// The largest real file: four tables, each naming every signal with its alarm id and name.
std::string largest_real(bool as_json) {
  const std::vector<std::string> names = signal_names();
  std::string out = as_json ? "{" : "";
  const char* tables[] = {"AI", "ALARM", "AO", "DI"};
  for (int t = 0; t < 4; ++t) {
    out += as_json ? std::string(t ? ", " : "") + "\"" + tables[t] + "\": {"
                   : tables[t] + std::string(":\n");
    for (std::size_t i = 0; i < names.size(); ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "04%02d%03zu%03zu", 13 + t, i / 96, i % 96 + 1);
      const std::string value = std::string(id) + "," + names[i];
      if (as_json)
        out += (i ? ", \"" : "\"") + names[i] + "\": \"" + value + "\"";
      else
        out += "  " + names[i] + ": " + value + "\n";
    }
    if (as_json) out += "}";
  }
  return as_json ? out + "}\n" : out;
}

std::string repeat(const std::string& s, std::size_t times) {
  std::string out;
  out.reserve(s.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += s;
  return out;
}

// Pads `text` to the size cap with `fill`, placed before `tail`.
std::string pad(std::string text, char fill, const std::string& tail) {
  if (text.size() + tail.size() < kMaxModelFileBytes)
    text.append(kMaxModelFileBytes - text.size() - tail.size(), fill);
  return text + tail;
}

struct File {
  const char* name;
  std::function<std::string()> text;
};

// Files at the limits: as many tokens as the token byte count admits, as many nodes as the node
// limit admits with the rest of the cap in their text, nesting to the limit, and the real file.
std::vector<File> files() {
  const std::size_t tokens = kMaxYamlTokenBytes, nodes = kMaxYamlNodes;
  return {
      {"largest real file (4 tables x every signal)", [] { return largest_real(false); }},
      {"largest real file written as JSON", [] { return largest_real(true); }},
      {"flow: '[' to the token limit", [=] { return repeat("[", tokens); }},
      {"flow: '[' to the size cap", [] { return repeat("[", kMaxModelFileBytes); }},
      {"flow: [0,0,...] to the size cap",
       [] { return "[" + repeat("0,", kMaxModelFileBytes / 2 - 1) + "]"; }},
      {"flow: [0,0,...] to the token limit, the cap in a last entry",
       [=] { return pad("[" + repeat("0,", tokens - 2), 'x', "]\n"); }},
      {"flow: [0,0,...] to the node limit, the cap in a last entry",
       [=] { return pad("[" + repeat("0,", nodes - 2), 'x', "]\n"); }},
      {"flow: {a: b, ...} to the token limit",
       [=] { return "{" + repeat("a: b, ", tokens / 2 - 2) + "a: b}\n"; }},
      {"flow: {a: b, ...} to the node limit",
       [=] { return "{" + repeat("a: b, ", nodes / 2 - 2) + "a: b}\n"; }},
      {"flow: anchors to the token limit",
       [=] { return "[" + repeat("&a ", tokens - 2) + "x]\n"; }},
      {"flow: adjacent quoted scalars to the token limit",
       [=] { return "[" + repeat("\"\"", tokens / 2 - 1) + "]\n"; }},
      {"flow: nested to the depth limit, to the node limit",
       [=] {
         const std::string open = repeat("[", kMaxNesting - 2);
         const std::string close = repeat("]", kMaxNesting - 2);
         const std::size_t groups = (nodes - 1) / (open.size() + 1);
         return "[" + repeat(open + "0" + close + ",", groups - 1) + open + "0" + close + "]\n";
       }},
      {"block: nodes to the node limit, the cap in their text",
       [=] {
         std::string out;
         const std::size_t value = kMaxModelFileBytes / (nodes / 2) - 12;
         for (std::size_t i = 0; i + 1 < nodes / 2; ++i)
           out += "k" + std::to_string(i) + ": " + std::string(value, 'v') + "\n";
         return out;
       }},
      {"block: short nodes to the node limit",
       [=] {
         std::string out;
         for (std::size_t i = 0; i + 1 < nodes / 2; ++i) out += "k" + std::to_string(i) + ": v\n";
         return out;
       }},
      {"block: aliases to the node limit",
       [=] { return "- &a [x]\n" + repeat("- *a\n", nodes - 3); }},
      {"block: '- ' to the size cap", [] { return repeat("- ", kMaxModelFileBytes / 2); }},
      {"block: tag directives to the token limit",
       [=] {
         std::string out;
         for (std::size_t i = 0; i < tokens / 5; ++i)
           out += "%TAG !t" + std::to_string(i) + "! x:\n";
         return out + "--- a\n";
       }},
      {"one plain scalar of the whole cap", [] { return pad("a: ", 'x', "\n"); }},
      {"a literal block scalar of the whole cap", [] { return pad("a: |\n  ", 'x', "\n"); }},
  };
}

struct Row {
  long peak_kb = -1;
  char outcome[120] = {};
};

// Reads `path` in a fresh child and reports its peak resident size above where it started.
Row measure(const std::string& path) {
  int fds[2];
  Row row;
  if (pipe(fds) != 0) return row;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    // A child starts with its parent's peak: set it back to the child's own size.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    Row r;
    const long before = status_kb("VmHWM:");
    std::string outcome = "read";
    try {
      YAML::Node node = kaldrix::settings_detail::LoadYamlFile(path);
      r.peak_kb = status_kb("VmHWM:") - before;
    } catch (const YAML::Exception& e) {
      r.peak_kb = status_kb("VmHWM:") - before;
      outcome = std::string("refused: ") + e.msg;
    }
    std::snprintf(r.outcome, sizeof r.outcome, "%s", outcome.c_str());
    const bool ok = write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  if (child > 0) {
    if (read(fds[0], &row, sizeof row) != static_cast<ssize_t>(sizeof row)) row.peak_kb = -1;
    waitpid(child, nullptr, 0);
  }
  close(fds[0]);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  long max_kb = -1;
  if (argc == 3 && std::strcmp(argv[1], "--max-mb") == 0) {
    max_kb = std::atol(argv[2]) * 1024;
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--max-mb N]\n", argv[0]);
    return 2;
  }
  std::string templ = (fs::temp_directory_path() / "kaldrix-bench-yaml.XXXXXX").string();
  if (!mkdtemp(templ.data())) return 2;
  const fs::path dir = templ, path = dir / "kaldrix.yaml";
  const auto write_file = [&](const std::string& text) {
    std::ofstream(path, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  };
  // The reader's code and the allocator's first pages, once, before anything is measured.
  write_file("AI: {a: [1, 2]}\n");
  kaldrix::settings_detail::LoadYamlFile(path.string());

  std::printf(
      "Peak memory of reading a per-model YAML file (cap %zu bytes, %d levels, %zu nodes, "
      "%zu token bytes)\n\n| file | bytes | result | peak above start |\n|---|---|---|---|\n",
      kMaxModelFileBytes, kMaxNesting, kMaxYamlNodes, kMaxYamlTokenBytes);
  int failed = 0;
  for (const File& f : files()) {
    const std::string text = f.text();
    write_file(text);
    const Row row = measure(path.string());
    std::printf("| %s | %zu | %s | %.1f MB |\n", f.name, text.size(), row.outcome,
                static_cast<double>(row.peak_kb) / 1024);
    std::fflush(stdout);
    if (row.peak_kb < 0 || (max_kb >= 0 && row.peak_kb > max_kb)) ++failed;
  }
  fs::remove_all(dir);
  if (failed) std::fprintf(stderr, "kaldrix-bench-yaml: %d files above the limit\n", failed);
  return failed ? 1 : 0;
}
