// The device configuration and the per-model file through InitSetting, then a round and the
// report text with whatever tables it configured.
//
// Input: a place byte ('0' to '7': which of the eight per-model paths the file takes, with '4'
// to '7' under every convention directory; '8': no file), the JSON configuration text, a NUL
// byte, and the file's contents (YAML for the .yaml places, INI for the .ini places).
// The only exceptions InitSetting may let through are those of the JSON, YAML and INI readers.
// The target works in a private directory of its own, so run it with absolute paths.
#include "fuzz_support.h"

#include <boost/property_tree/ptree.hpp>
#include <json/reader.h>
#include <yaml-cpp/exceptions.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace kaldrix_fuzz;

namespace {

const char* const kPlaces[] = {"7.yaml", "7.ini", "kaldrix.yaml", "kaldrix.ini"};
const char* const kConventionDirs[] = {"unicom", "telecom", "mobile"};

// The paths of a place. Nothing of them is kept from one input to the next: an input that
// leaves more allocations than it frees is run again by the fuzzer to look for a leak.
template <typename Fn>
void for_each_path(unsigned place, Fn fn) {
  if (place < 4) {
    fn(std::string("ini/") + kPlaces[place]);
  } else if (place < 8) {
    for (const char* dir : kConventionDirs) fn(std::string("ini/") + dir + "/" + kPlaces[place - 4]);
  }
}

void place_file(unsigned place, const std::string& contents) {
  static unsigned last = 8;  // no file
  for_each_path(last, [](const std::string& path) { unlink(path.c_str()); });
  last = place;
  for_each_path(place, [&contents](const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) fail("cannot write the per-model file");
  });
}

Json::Value parse_config(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value config;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &config, &errors)) return {};
  } catch (const Json::Exception&) {
    return {};  // the host would not hand over what it cannot read
  }
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_process();
  // A private working directory: the per-model files are looked up relative to it.
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/kaldrix-fuzz-settings.XXXXXX";
  std::vector<char> dir(templ.begin(), templ.end());
  dir.push_back('\0');
  if (mkdtemp(dir.data()) == nullptr || chdir(dir.data()) != 0) fail("no working directory");
  for (const char* d : {"ini", "ini/unicom", "ini/telecom", "ini/mobile"})
    if (mkdir(d, 0700) != 0) fail("cannot make the ini directories");
  static std::string made(dir.data());
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t place_byte = in.u8();
  const unsigned place = (place_byte >= '0' && place_byte <= '8') ? place_byte - '0' : place_byte % 9;
  const std::string rest = in.rest();
  const std::size_t nul = rest.find('\0');
  const Json::Value config = parse_config(rest.substr(0, nul));
  place_file(place, nul == std::string::npos ? std::string() : rest.substr(nul + 1));

  on_host_stack([&config] {
    Device d(1, false);  // only what the configuration gives
    try {
      d.dev.InitSetting(config);
    } catch (const Json::Exception&) {
      return;
    } catch (const YAML::Exception&) {
      return;
    } catch (const boost::property_tree::ptree_error&) {
      return;
    }
    // Whatever was configured, the rounds that follow neither throw nor crash.
    for (int round = 0; round < 2; ++round) {
      clock_value().fetch_add(1);
      if (!run_round(d.dev, d.link)) fail("round after InitSetting failed");
    }
    check_report(d.dev);
  });
  return 0;  // the configuration, however deep, is destroyed here on the fuzzer's own stack
}
