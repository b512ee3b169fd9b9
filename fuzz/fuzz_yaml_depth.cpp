// The YAML nesting guard against yaml-cpp itself. For every input that yaml-cpp loads, the
// guard's depth is at least the nesting of the node tree yaml-cpp builds and at most one more;
// for an input it refuses, the guard's depth is at least the nesting yaml-cpp reached before it
// gave up. The tree's nesting is taken from the events its parser hands the tree builder, so an
// alias counts as the reference it is, not as a copy of what it names.
//
// Input: the YAML text, as a per-model file holds it.
#include "nesting_guard.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

class DepthOfEvents : public YAML::EventHandler {
 public:
  int deepest = 0;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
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
  void open() { deepest = std::max(deepest, ++depth_); }
  int depth_ = 0;
};

[[noreturn]] void fail(const char* what, int guard, int tree) {
  std::fprintf(stderr, "kaldrix fuzz: %s (guard %d, yaml-cpp %d)\n", what, guard, tree);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int guard = kaldrix::YamlNestingDepth(text, INT_MAX);

  // The first document, parsed as YAML::Load parses it.
  DepthOfEvents events;
  bool loaded = true;
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    parser.HandleNextDocument(events);
  } catch (const YAML::Exception&) {
    loaded = false;
  }
  bool loads = true;
  try {
    YAML::Load(text);
  } catch (const YAML::Exception&) {
    loads = false;
  }
  if (loaded != loads) fail("the parser and the loader disagree", guard, events.deepest);

  if (guard < events.deepest) fail("the guard counts less than yaml-cpp nests", guard, events.deepest);
  if (loaded && guard > events.deepest + 1)
    fail("the guard counts more than one level above yaml-cpp's tree", guard, events.deepest);
  return 0;
}
