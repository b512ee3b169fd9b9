// kaldrix-agent's figures that bench/agent cannot take from outside the process:
//   kaldrix-agent-bench metrics          /metrics of 10 units rendered 10 times between
//                                        callgrind's collect toggles
//   kaldrix-agent-bench watch PORT PID EARLY LATE
//                                        polls the agent's /api/units until every unit has done
//                                        EARLY, then LATE rounds, and prints its resident kB at each
#include "../tests/support/record_of.h"
#include "metrics.h"
#include "sim.h"

#include <valgrind/callgrind.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kaldrix::agent;

using kaldrix_test::record_of;

// Renders one record, shared by ten made-up units, ten times through a single renderer, so
// anything it keeps between scrapes is part of the figure. Only the text size of the last render
// is printed; the instruction count comes from callgrind's own profile.
int metrics() {
  std::vector<std::string> names;
  std::vector<UnitSample> samples(10);
  const Record record = record_of(kaldrix::sim::default_image());
  for (int i = 0; i < 10; ++i) {
    names.push_back("cabinet-" + std::to_string(i + 1));
    samples[static_cast<std::size_t>(i)].has_record = true;
    samples[static_cast<std::size_t>(i)].record = record;
    samples[static_cast<std::size_t>(i)].status.last_round_ok = true;
    samples[static_cast<std::size_t>(i)].status.last_round_time = 1.8e9;
    samples[static_cast<std::size_t>(i)].status.round_duration = 3.9;
    samples[static_cast<std::size_t>(i)].status.rounds_ok = 123456;
    // Keeps the counters consistent with 41 exchanges a round; 123456 * 41 = 5061696 still fits an
    // int.
    samples[static_cast<std::size_t>(i)].status.exchanges.ok = 123456 * 41;
  }
  MetricsRenderer renderer(names);
  std::size_t bytes = 0;
  for (int i = 0; i < 10; ++i) {
    std::string text;  // a fresh buffer per scrape, as each HTTP request has
    // The macro flips the collection state rather than setting it, so the run must start with
    // collection off. The first pass turns it on and the tenth turns it off, which leaves the
    // setup above and the printf below out of the count.
    if (i == 0) CALLGRIND_TOGGLE_COLLECT;
    renderer.render(samples, 1.8e9 + 1, 1.7e9, text);
    if (i == 9) CALLGRIND_TOGGLE_COLLECT;
    bytes = text.size();
  }
  std::printf("%zu bytes\n", bytes);
  return 0;
}

// Returns the raw response, headers included, or an empty string when the connection or the send
// fails. Callers search the text for keys, so the headers do no harm.
std::string get(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string all;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the bench. A short send counts as a failure.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[16384];
      // Connection: close in the request makes the server end the stream, and that ends this loop;
      // without it recv could wait on a kept-open connection.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return all;
}

// The least "ok" count of the rounds in /api/units; -1 when it cannot be read.
long least_rounds(int port) {
  const std::string body = get(port, "/api/units");
  long least = -1;
  // Stepping at by one after a match lets the next search find the following unit. Counts of 7, 5
  // and 9 give 5.
  for (std::size_t at = 0; (at = body.find("\"rounds\":{", at)) != std::string::npos; ++at) {
    const auto ok = body.find("\"ok\":", at);
    if (ok == std::string::npos) break;
    // The 5 skips the characters of "ok": with its quotes and colon; atol then stops at the first
    // character that is not a digit.
    const long n = std::atol(body.c_str() + ok + 5);
    least = least < 0 ? n : std::min(least, n);
  }
  return least;
}

// Returns -1 when the status file cannot be opened or has no VmRSS line. A process that has exited
// but is not yet reaped has no such line, so watch takes both cases as the agent's end.
long rss_kb(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int watch(int port, const std::string& pid, long early, long late) {
  for (long target : {early, late}) {
    for (;;) {
      const long n = least_rounds(port);
      // An unreadable answer gives -1, which is below any target from 0 up, so an agent that is
      // still starting is simply polled again.
      if (n >= target) break;
      if (rss_kb(pid) < 0) {
        std::fprintf(stderr, "kaldrix-agent-bench: the agent ended before %ld rounds\n", target);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("%ld\n", rss_kb(pid));
    // Flushed at once so that a reader on a pipe gets the early figure while the late rounds are
    // still running.
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 1 && a[0] == "metrics") return metrics();
  if (a.size() == 5 && a[0] == "watch")
    return watch(std::atoi(a[1].c_str()), a[2], std::atol(a[3].c_str()), std::atol(a[4].c_str()));
  std::fprintf(stderr, "usage: kaldrix-agent-bench metrics | watch PORT PID EARLY LATE\n");
  return 2;
}
