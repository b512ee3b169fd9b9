// The runtime's plug-in loader, as the probe and the agent use it: each way a file can fail to be
// a plug-in says so, and a system out of descriptors is told apart from a wrong file (the probe
// exits 1 for the one and 2 for the other).
#include "host_runtime.h"
#include "plugin_loader.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string temp_path(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kx_loader_" +
         std::to_string(::getpid()) + "_" + name;
}

// The framework library's own file: a shared object, but no plug-in.
std::string host_library() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&smdhost::take_request), &info) == 0) return {};
  return info.dli_fname;
}

TEST(PluginLoader, RefusesWhatIsNoPlugin) {
  const std::string text = temp_path("text.so");
  std::ofstream(text) << "not an ELF file\n";
  const std::string host = host_library();
  ASSERT_FALSE(host.empty());

  struct Case {
    std::string path;
    std::string error_starts;
    std::string error_has;
  } cases[] = {
      {"/nonexistent/kaldrix.so", "cannot load the plug-in: ", "No such file"},
      {text, "cannot load the plug-in: ", text},
      {host, host + ": no get_providers: ", "get_providers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    smdhost::Plugin plugin;
    std::string error;
    EXPECT_FALSE(plugin.load(c.path, error));
    EXPECT_EQ(error.rfind(c.error_starts, 0), 0u) << error;
    EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_FALSE(plugin.out_of_resources());
    // Nothing to make devices with.
    std::string why;
    EXPECT_EQ(plugin.create(why), nullptr);
    EXPECT_FALSE(why.empty());
  }
  std::remove(text.c_str());
}

TEST(PluginLoader, OutOfDescriptorsIsTheSystemFailing) {
  // A copy, so that the loader must open a file: the built plug-in may be loaded already.
  const std::string copy = temp_path("copy.so");
  {
    std::ifstream in(KALDRIX_SO, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
    ASSERT_TRUE(out.good());
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> held;
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);

  smdhost::Plugin plugin;
  std::string error;
  const bool loaded = plugin.load(copy, error);

  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  std::remove(copy.c_str());
  EXPECT_FALSE(loaded);
  EXPECT_TRUE(plugin.out_of_resources()) << error;
  EXPECT_EQ(error.rfind("cannot load the plug-in: ", 0), 0u) << error;
}

TEST(PluginLoader, MakesModbusDevicesOfTheBuiltPlugin) {
  smdhost::Plugin plugin;
  std::string error;
  ASSERT_TRUE(plugin.load(KALDRIX_SO, error)) << error;
  EXPECT_EQ(plugin.path(), KALDRIX_SO);
  // Two devices of one plug-in, each with a framework part of its own.
  auto a = plugin.create(error);
  auto b = plugin.create(error);
  ASSERT_NE(a, nullptr) << error;
  ASSERT_NE(b, nullptr) << error;
  EXPECT_NE(dynamic_cast<SPModbus*>(a.get()), nullptr);
  smdhost::set_slave(*a, 9);
  EXPECT_EQ(smdhost::settings(*a).slave, 9);
  EXPECT_EQ(smdhost::settings(*b).slave, 1);
}

}  // namespace
