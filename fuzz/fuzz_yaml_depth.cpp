// The YAML guard against yaml-cpp itself. The guard admits a text only if yaml-cpp, parsing it
// without any limit, nests it no deeper than kMaxNesting and reports no more than kMaxYamlNodes
// nodes: it is never lower than the reader's depth. It refuses a text only for one of its limits,
// for a ':' that hangs yaml-cpp 0.6, or for a parse error that the loader meets too. The nesting
// and the nodes are taken from the events yaml-cpp's parser hands a tree builder, so an alias
// counts as the reference it is, not as a copy of what it names.
//
// Input: the YAML text, as a per-model file holds it.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "yaml_guard.h"

namespace {

class Measure : public YAML::EventHandler {
 public:
  int deepest = 0;
  std::size_t nodes = 0;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { ++nodes; }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { ++nodes; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {
    ++nodes;
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    open();
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    open();
  }
  void OnMapEnd() override { --depth_; }

 private:
  void open() {
    ++nodes;
    deepest = std::max(deepest, ++depth_);
  }
  int depth_ = 0;
};

[[noreturn]] void fail(const char* what, const Measure& m, const std::string& refusal) {
  std::fprintf(stderr, "kaldrix fuzz: %s (yaml-cpp: depth %d, %zu nodes; guard: %s)\n", what,
               m.deepest, m.nodes, refusal.empty() ? "admitted" : refusal.c_str());
  std::abort();
}

bool starts_with(const std::string& text, const std::string& part) {
  return text.compare(0, part.size(), part) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string refusal;
  try {
    kaldrix::CheckYamlNesting(text);
  } catch (const YAML::ParserException& e) {
    refusal = e.msg.empty() ? "(no text)" : e.msg;
  } catch (const YAML::Exception& e) {
    refusal = "not a parse error: " + e.msg;
  }

  // yaml-cpp 0.6 would not return from these.
  if (starts_with(refusal, "':' ")) return 0;

  // The first document, parsed as YAML::Load parses it, with nothing to stop it.
  Measure m;
  bool parsed = true;
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    parser.HandleNextDocument(m);
  } catch (const YAML::Exception&) {
    parsed = false;
  }
  bool loads = true;
  try {
    YAML::Load(text);
  } catch (const YAML::Exception&) {
    loads = false;
  }
  if (parsed != loads) fail("the parser and the loader disagree", m, refusal);

  const bool too_deep = m.deepest > kaldrix::kMaxNesting;
  const bool too_many = m.nodes > kaldrix::kMaxYamlNodes;
  if (refusal.empty()) {
    if (too_deep) fail("the guard admits what yaml-cpp nests deeper", m, refusal);
    if (too_many) fail("the guard admits more nodes than its limit", m, refusal);
    return 0;
  }
  const std::string deep = "nested deeper than " + std::to_string(kaldrix::kMaxNesting) + " ";
  const std::string many = "more than " + std::to_string(kaldrix::kMaxYamlNodes) + " nodes";
  const std::string bytes = "more than " + std::to_string(kaldrix::kMaxYamlTokenBytes) + " of ";
  if (starts_with(refusal, "not a parse error")) fail("the guard's refusal", m, refusal);
  if (starts_with(refusal, deep)) {
    if (!too_deep) fail("the guard refuses nesting within the limit", m, refusal);
  } else if (refusal == many) {
    if (!too_many) fail("the guard refuses nodes within the limit", m, refusal);
  } else if (!starts_with(refusal, bytes) && loads) {
    fail("the guard refuses what the loader reads", m, refusal);
  }
  return 0;
}
