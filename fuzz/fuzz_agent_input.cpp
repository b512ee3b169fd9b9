// kaldrix-agent's inputs from outside: the body of a write request (from any HTTP client) and
// its YAML configuration (with the device configurations it names). The first byte chooses which.
// Neither may crash, hang or throw past its reader; a refusal is one line.
#include "config.h"
#include "write_request.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string temp_file() {
  const char* base = std::getenv("TMPDIR");
  std::string path = std::string(base != nullptr && *base ? base : "/tmp") + "/fuzz-agent-" +
                     std::to_string(::getpid()) + ".yaml";
  return path;
}

void one_line(const std::string& error) {
  if (error.empty() || error.find('\n') != std::string::npos) {
    std::fprintf(stderr, "kaldrix fuzz: a refusal that is not one line: [%s]\n", error.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string error;
  if (data[0] & 1) {
    kaldrix::agent::WriteRequest w;
    if (!kaldrix::agent::parse_write(text, w, error)) {
      one_line(error);
    } else if (w.values.empty() || w.values.size() > 123 || w.address + w.values.size() > 65536 ||
               (!w.multi && w.values.size() != 1)) {
      std::fprintf(stderr, "kaldrix fuzz: an accepted write outside its limits\n");
      std::abort();
    }
    return 0;
  }
  static const std::string path = temp_file();
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  kaldrix::agent::Config config;
  if (!kaldrix::agent::load_config(path, config, error)) one_line(error);
  return 0;
}
