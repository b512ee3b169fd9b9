// Loading a driver plug-in as the framework does, and the few things a process that hosts one
// needs of its own: where its own files are, and standard output taken from the driver.
#pragma once

#include "../smd_provider.h"

#include <memory>
#include <string>
#include <vector>

namespace smdhost {

// A plug-in loaded with dlopen(RTLD_NOW) and kept loaded to the end of the process, as the host
// does: nothing the plug-in made may outlive it. Its devices are made by the first device
// provider that get_providers gives. Destroy every device before the Plugin.
class Plugin {
 public:
  Plugin() = default;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  ~Plugin();

  // False with `error` saying why, as "cannot load the plug-in: ..." or "PATH: no get_providers".
  bool load(const std::string& path, std::string& error);
  // After a failed load: the system ran out (of descriptors or memory), not the file was wrong.
  bool out_of_resources() const { return out_of_resources_; }

  // A new Modbus device of the plug-in's, or null with `error`.
  std::unique_ptr<SMDSPDevice> create(std::string& error) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::shared_ptr<Provider>> providers_;
  SMDSPDeviceProvider* factory_ = nullptr;
  bool out_of_resources_ = false;
};

// The path of `name` in the directory of this program; false with `error` when where this
// program is cannot be told.
bool beside_this_program(const char* name, std::string& path, std::string& error);

// The driver writes its lines to standard output: points standard output at `fd`, after
// flushing std::cout. With `original`, a close-on-exec copy of the old standard output is kept
// there, for what the program itself reports. False with `error` (and errno) when it failed.
bool point_stdout_at(int fd, int* original, std::string& error);

}  // namespace smdhost
