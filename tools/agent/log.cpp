#include "log.h"

#include <unistd.h>

#include <cerrno>

namespace kaldrix::agent {

void say(const std::string& line) {
  std::string text = "kaldrix-agent: " + line + "\n";
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace kaldrix::agent
