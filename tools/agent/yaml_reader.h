// What the agent's YAML readers share: a refusal that names the file, line and column, and a
// mapping checked against the keys its format knows.
#pragma once

#include <yaml-cpp/yaml.h>

#include <set>
#include <string>
#include <utility>

namespace kaldrix::agent {

struct YamlFailure {
  std::string message;
};

class YamlReader {
 public:
  explicit YamlReader(std::string file) : file_(std::move(file)) {}

  [[noreturn]] void fail(const YAML::Node& at, const std::string& what) const {
    const YAML::Mark m = at.Mark();
    std::string where = file_;
    if (m.line >= 0) where += ":" + std::to_string(m.line + 1) + ":" + std::to_string(m.column + 1);
    throw YamlFailure{where + ": " + what};
  }
  std::string where(const YAML::Node& at) const {
    const YAML::Mark m = at.Mark();
    return m.line >= 0 ? file_ + ":" + std::to_string(m.line + 1) : file_;
  }

  // A mapping whose keys are among `known`, each once; keys of the format that this agent does
  // not do are refused by name rather than quietly ignored.
  void check_keys(const YAML::Node& map, const std::string& path,
                  const std::set<std::string>& known,
                  const std::set<std::string>& not_done = {}) const {
    if (!map.IsMap()) fail(map, path + " must be a mapping");
    std::set<std::string> seen;
    for (const auto& kv : map) {
      if (!kv.first.IsScalar()) fail(kv.first, path + ": keys must be plain words");
      const std::string k = kv.first.Scalar();
      if (!seen.insert(k).second) fail(kv.first, path + ": '" + k + "' is given twice");
      if (not_done.count(k) != 0)
        fail(kv.first, path + ": '" + k + "' is not supported by kaldrix-agent");
      if (known.count(k) == 0) {
        std::string list;
        for (const auto& n : known) list += (list.empty() ? "" : ", ") + n;
        fail(kv.first, path + ": unknown key '" + k + "' (known: " + list + ")");
      }
    }
  }

  std::string text(const YAML::Node& n, const std::string& path) const {
    if (!n.IsScalar() || n.Scalar().empty()) fail(n, path + " must be a non-empty text");
    return n.Scalar();
  }

  const std::string& file() const { return file_; }

 private:
  std::string file_;
};

}  // namespace kaldrix::agent
