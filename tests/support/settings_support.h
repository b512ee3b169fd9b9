// Helpers for tests of the settings: a scratch working directory, JSON from text, and a run of
// InitSetting with its standard output captured.
#pragma once

#include "device_fixture.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kaldrix_test {

// A fresh temporary working directory for one test: the driver looks for its per-model files
// relative to the working directory, so each case gets its own, and the previous one is restored
// however the case ends.
class ScratchDir {
 public:
  ScratchDir() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::string pattern = (base / "kaldrix-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to `relative`, creating the directories on the way.
  void write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << file;
  }

  void remove(const std::string& relative) const { std::filesystem::remove_all(path_ / relative); }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

inline Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
    throw std::invalid_argument("bad JSON in test: " + errors + text);
  return value;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a call wrote to standard output, and what it threw, if anything.
struct Captured {
  std::vector<std::string> lines;
  std::exception_ptr error;
};

template <typename Fn>
Captured CaptureRun(Fn&& fn) {
  Captured run;
  testing::internal::CaptureStdout();
  try {
    fn();
  } catch (...) {
    run.error = std::current_exception();
  }
  run.lines = SplitLines(testing::internal::GetCapturedStdout());
  return run;
}

// Every path the per-model file search tests, in its order.
inline std::vector<std::string> SearchLines(const std::string& id, const std::string& word) {
  const std::string type = "kaldrix";
  const std::string dir = "./ini/" + word + "/";
  std::vector<std::string> lines;
  for (const std::string& p :
       {"./ini/" + id + ".yaml", "./ini/" + id + ".ini", "./ini/" + type + ".yaml",
        "./ini/" + type + ".ini", dir + id + ".yaml", dir + id + ".ini", dir + type + ".yaml",
        dir + type + ".ini"})
    lines.push_back("test ini/yaml:" + p);
  return lines;
}

// The lines after the one that names the per-model file.
inline std::vector<std::string> LinesAfterFileName(const std::vector<std::string>& lines) {
  for (auto it = lines.begin(); it != lines.end(); ++it)
    if (it->rfind("parse ini/yaml filename:", 0) == 0) return {it + 1, lines.end()};
  return {};
}

// A device with data id 12 in a scratch working directory of its own.
class SettingsTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    dev.Init(nullptr, 12, Json::Value());
  }
  Captured init(const Json::Value& config) {
    return CaptureRun([&] { dev.InitSetting(config); });
  }
  Captured init(const char* json) { return init(ParseJson(json)); }
  std::size_t host_settings_calls() const { return calls("SPModbus::InitSetting").size(); }

  ScratchDir dir;
};

}  // namespace kaldrix_test
