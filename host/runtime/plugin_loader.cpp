/*
 * Loads a driver's shared object, keeps the providers it hands out and makes devices through the
 * first one that is a device provider. Plugin::load has to succeed before Plugin::create, which
 * works from the factory_ pointer load leaves behind. Two free functions serve the hosting process
 * itself: one builds a path beside the running executable, the other redirects standard output.
 * Failures come back as false or null with the cause in error.
 */
#include "plugin_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>

namespace smdhost {
namespace {

// A loader's message on one line: it may name a file and a cause over several.
std::string one_line(const char* text) {
  std::string s = text == nullptr ? "unknown error" : text;
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

}  // namespace

Plugin::~Plugin() = default;

bool Plugin::load(const std::string& path, std::string& error) {
  path_ = path;
  out_of_resources_ = false;
  // Never closed: the plug-in's code and data stay for as long as the process runs.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    // dlopen keeps no errno; its message carries the system's words for the cause.
    const std::string why = one_line(::dlerror());
    // The cause can be told only from the text, so each errno value is looked for by its strerror
    // wording inside the loader's message.
    for (int e : {EMFILE, ENFILE, ENOMEM})
      if (why.find(std::strerror(e)) != std::string::npos) out_of_resources_ = true;
    error = "cannot load the plug-in: " + why;
    return false;
  }
  auto get_providers = reinterpret_cast<smd_get_providers_fn>(::dlsym(handle, "get_providers"));
  if (get_providers == nullptr) {
    error = path + ": no get_providers: " + one_line(::dlerror());
    return false;
  }
  providers_ = get_providers();
  // factory_ is a plain pointer into an object that providers_ owns, so it is valid only while
  // providers_ keeps that entry.
  for (const auto& p : providers_)
    if (factory_ == nullptr) factory_ = dynamic_cast<SMDSPDeviceProvider*>(p.get());
  if (factory_ == nullptr) {
    error = path + ": get_providers gave no device provider";
    return false;
  }
  return true;
}

std::unique_ptr<SMDSPDevice> Plugin::create(std::string& error) const {
  if (factory_ == nullptr) {
    error = path_ + ": not loaded";
    return nullptr;
  }
  std::unique_ptr<SMDSPDevice> device(factory_->create());
  // A null device fails this cast too, so a factory that returned nothing ends here as well.
  if (dynamic_cast<SPModbus*>(device.get()) == nullptr) {
    error = path_ + ": the provider made no Modbus device";
    return nullptr;
  }
  return device;
}

bool beside_this_program(const char* name, std::string& path, std::string& error) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    error = std::string("cannot tell where this program is (/proc/self/exe: ") +
            std::strerror(errno) + ")";
    return false;
  }
  // readlink writes no terminating zero, so the length n bounds the string.
  const std::string program(self, static_cast<std::size_t>(n));
  const auto slash = program.rfind('/');
  path = (slash == std::string::npos ? std::string(".") : program.substr(0, slash)) + "/" + name;
  return true;
}

bool point_stdout_at(int fd, int* original, std::string& error) {
  std::cout.flush();
  int kept = -1;
  if (original != nullptr) {
    // The copy must be taken before dup2, which closes the old standard output. Asking for 3 or
    // above keeps it off the standard descriptors.
    kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept < 0) {
      error = std::string("cannot redirect standard output: ") + std::strerror(errno);
      return false;
    }
  }
  if (::dup2(fd, STDOUT_FILENO) < 0) {
    const int e = errno;
    if (kept >= 0) ::close(kept);
    error = std::string("cannot redirect standard output: ") + std::strerror(e);
    errno = e;
    return false;
  }
  if (original != nullptr) *original = kept;
  return true;
}

}  // namespace smdhost
