/*
 * Runs the agent from parsed options to an exit code. Start-up reads the configuration, loads the
 * driver plug-in, makes one unit per configured device, groups the units into buses by link and
 * opens the HTTP server; a failed step throws Stop, which ends as a message and an exit code.
 * After that, HTTP threads read the units' state and hand writes to the unit's bus, while the main
 * thread sleeps until a signal or an ended bus wakes it. The end has a fixed order too: buses stop
 * before the server, and units are destroyed before the plug-in their devices come from.
 */
#include "service.h"

#include "bus.h"
#include "config.h"
#include "config_file.h"
#include "host_runtime.h"
#include "http_server.h"
#include "log.h"
#include "metrics.h"
#include "plugin_loader.h"
#include "unit.h"
#include "web_config.h"
#include "write_request.h"

#include <kaldrix/version.h>

#include <json/json.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kaldrix::agent {

// Declared without a bound, so sizeof cannot give the length here; handle() copies exactly
// kPanelPageSize bytes and needs no terminating zero.
extern const unsigned char kPanelPage[];
extern const std::size_t kPanelPageSize;

namespace {

constexpr char kVersion[] = KALDRIX_VERSION;
// Must stay above kWriteWaiters: with 4 threads and 2 waiting writes, two are left to answer
// reads.
constexpr unsigned kHttpThreads = 4;
// Writes wait on their units in HTTP threads: at most this many at once, so that scrapes and
// /healthz keep threads of their own whatever the units do.
constexpr int kWriteWaiters = 2;
// read_token() tests this twice, on the size fstat gives and on the bytes really read. Exactly
// 4096 bytes pass, 4097 do not.
constexpr off_t kMaxTokenFile = 4096;

// Carries a failure up to run() or main_with(). It does not derive from std::exception, so
// handlers for that type let it through, but a `catch (...)` would swallow it: do not call stop()
// inside such a try block.
struct Stop {
  int code;
  std::string message;
};
[[noreturn]] void stop(int code, std::string message) { throw Stop{code, std::move(message)}; }

std::string errno_text() { return std::strerror(errno); }

using kaldrix::tools::one_line;

// Wall-clock seconds with a fraction, for times shown to clients. This clock can be set back or
// forward, which is why shutdown() measures its deadline with steady_clock instead.
double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The checks are made on the open descriptor, not on the path, so the file that was checked is the
// one that is read. Returns at least 8 visible ASCII characters or throws Stop.
std::string read_token(const std::string& path) {
  const std::string what = "--allow-writes " + path + ": ";
  // Not blocking: a FIFO or a device in its place is refused, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) stop(kExitUsage, what + "cannot read: " + errno_text());
  struct stat st {};
  std::string token;
  // A refusal is kept here rather than thrown at once, so that the descriptor is closed first.
  const char* wrong = nullptr;
  if (::fstat(fd, &st) != 0)
    wrong = "cannot tell what it is";
  else if (!S_ISREG(st.st_mode))
    wrong = "not a regular file";
  else if (st.st_size > kMaxTokenFile)
    wrong = "larger than 4 KiB: not a token file";
  else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
    wrong = "readable by group or others: chmod 600 it";
  if (wrong == nullptr) {
    // One byte more than the limit, so that a file which grew after fstat is still noticed:
    // reading 4097 bytes proves it too large.
    char buf[kMaxTokenFile + 1];
    ssize_t n;
    // The room asked for never reaches 0, which read() would answer like an end of file: the token
    // holds at most 4096 bytes here, so at least 1 is left.
    while ((n = ::read(fd, buf, sizeof buf - token.size())) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        stop(kExitUsage, what + "cannot read: " + errno_text());
      }
      token.append(buf, static_cast<std::size_t>(n));
      if (token.size() > static_cast<std::size_t>(kMaxTokenFile)) {
        wrong = "larger than 4 KiB: not a token file";
        break;
      }
    }
  }
  ::close(fd);
  if (wrong != nullptr) stop(kExitUsage, what + wrong);
  // One line; its line end, LF or CRLF, is not part of the token.
  if (!token.empty() && token.back() == '\n') token.pop_back();
  // "abcdefgh\r\n" becomes "abcdefgh". Just one line end is taken off; after "abcdefgh\n\n" a '\n'
  // remains, and the character check below refuses it.
  if (!token.empty() && token.back() == '\r') token.pop_back();
  // Blanks at the ends get a message of their own because they are hard to see in a file; one in
  // the middle is left to the character check.
  if (!token.empty() && (token.front() == ' ' || token.front() == '\t' || token.back() == ' ' ||
                         token.back() == '\t'))
    stop(kExitUsage,
         what + "the token has a blank before or after it (a client would have to send it too)");
  if (token.size() < 8) stop(kExitUsage, what + "the token must have at least 8 characters");
  // 0x21 to 0x7e leaves out the space, control characters, DEL and the bytes of non-ASCII text.
  for (char c : token)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
      stop(kExitUsage, what + "the token must be one line of visible ASCII characters");
  return token;
}

// SIGTERM, SIGINT and SIGHUP, taken by a thread of their own from the very start: an agent stuck
// in its start-up (a FIFO as a file, a slow device) still ends when asked.
class Signals {
 public:
  // The new thread inherits the signal mask of its creator, so agent_signals() must be blocked
  // before this point. Otherwise a signal could take its default action instead of reaching
  // sigwait.
  Signals() : thread_([this] { run(); }) {}
  ~Signals() {
    {
      // Set before the signal is sent: in the other order the thread could wake, find quit_ still
      // false and go back to sleep, and join() would hang.
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    // The thread sleeps in sigwait until a signal comes: this one (blocked, so only taken there)
    // wakes it to see quit_.
    ::pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
  }
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // From now on a signal to end is the main loop's to act on, not an exit at once.
  void started() {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
  }
  // Wakes wait() for something other than a signal (a bus has ended).
  void poke() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A flag and not just a notification, so that a bus ending before the main loop reaches wait()
    // is not missed.
    poked_ = true;
    cv_.notify_all();
  }
  // Waits, without a timeout, for a signal or a poke: the signal that ends the agent, or 0;
  // `hup` whether SIGHUP came. An idle agent's main thread so never wakes on its own.
  int wait(bool& hup) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return end_ != 0 || hup_ || poked_; });
    hup = hup_;
    // The hang-up and the poke are used up here, so several that came before this call count as
    // one. end_ stays set: another wait() would return the same signal at once.
    hup_ = false;
    poked_ = false;
    return end_;
  }

 private:
  // Sleeps in sigwait without the mutex and takes it only to record what came, so the other
  // methods are not held up while no signal arrives.
  void run() {
    const sigset_t set = agent_signals();
    for (;;) {
      int sig = 0;
      const int rc = ::sigwait(&set, &sig);
      std::lock_guard<std::mutex> lock(mutex_);
      // Tested before the signal is looked at, since the destructor wakes this thread with a
      // SIGHUP that must not count as a request to reopen the log.
      if (quit_) return;
      if (rc != 0) continue;
      if (sig == SIGHUP) {
        // Kept even during start-up; the main loop then acts on it in its first wait().
        hup_ = true;
      } else if (!started_) {
        // Nothing is written yet that an exit could lose.
        say(std::string("ending on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
            " during start-up");
        ::_exit(kExitDone);
      } else if (end_ == 0) {
        // The first signal to end wins. A second one while the agent is shutting down changes
        // nothing.
        end_ = sig;
      }
      cv_.notify_all();
    }
  }

  // Guards the four flags and end_, which the signal thread shares with the main thread and with
  // whichever thread calls poke().
  std::mutex mutex_;
  std::condition_variable cv_;
  bool quit_ = false, started_ = false, hup_ = false, poked_ = false;
  int end_ = 0;
  // Declared last so that it starts last: run() uses the mutex, the condition variable and the
  // flags, which must be constructed by then.
  std::thread thread_;
};

// A negative number stands for "not known yet" and becomes null, so a client does not take -1 for
// a time. Zero stays a number.
Json::Value number_or_null(double v) { return v < 0 ? Json::Value() : Json::Value(v); }

std::string json_text(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v) + "\n";
}

// Owns everything that lives as long as the service. Members are destroyed in reverse order of
// declaration, so moving one can leave a pointer or a device outliving what it depends on.
class Agent {
 public:
  Agent(const Options& o, Signals& signals) : o_(o), signals_(signals) {}
  // Matters when an exception other than Stop leaves run(); after a normal end down_ is set and
  // this does nothing.
  ~Agent() { shutdown(kExitDone); }
  int run();

 private:
  int start_and_serve();
  void configure();
  void check_slaves();
  void redirect_driver_output();
  void load_driver();
  void handle(const HttpRequest& req, HttpResponse& res);
  bool authenticate(const HttpRequest& req, HttpResponse& res);
  void api_units(HttpResponse& res);
  void metrics(HttpResponse& res);
  void write(Unit& unit, const HttpRequest& req, HttpResponse& res);
  int wait();
  void shutdown(int code);

  DriverOutput driver_;  // first in, last out: every device writes to it
  // Options and signals are borrowed. main_with() declares both before the agent, so they outlive
  // it.
  const Options& o_;
  Signals& signals_;
  RefusalLog refusals_;
  // How many HTTP threads are inside a bus write now; atomic because those threads change it
  // without a lock.
  std::atomic<int> write_waiters_{0};
  Config config_;
  WebConfig web_;
  std::unique_ptr<BasicAuth> auth_;
  std::string token_;
  bool writes_allowed_ = false;
  double start_time_ = unix_now();
  smdhost::Plugin plugin_;  // before the units: it outlives their devices
  std::vector<std::unique_ptr<Unit>> units_;
  // These two maps borrow pointers owned by units_ and buses_. They are filled before the HTTP
  // threads start and not changed while those run, so requests look things up without a lock.
  std::map<std::string, Unit*> by_name_;
  std::map<const Unit*, Bus*> bus_of_;
  std::vector<std::unique_ptr<Bus>> buses_;
  std::unique_ptr<MetricsRenderer> renderer_;
  std::unique_ptr<HttpServer> http_;
  bool down_ = false;
  bool serving_ = false;  // start-up is over
};

int Agent::run() {
  try {
    return start_and_serve();
  } catch (const Stop& s) {
    // Said before the buses are asked to end: their ending may take a while, and the cause is
    // what the operator needs.
    say(s.message);
    shutdown(s.code);
    return s.code;
  }
}

// Each step builds on the one before. The change of directory comes first so that relative paths
// in the options and the configuration are taken from there.
int Agent::start_and_serve() {
  if (!o_.directory.empty() && ::chdir(o_.directory.c_str()) != 0)
    stop(kExitUsage, "-C " + o_.directory + ": " + errno_text());
  configure();
  // After configure() and before the plug-in is loaded, so that what the driver prints while
  // loading is redirected too.
  redirect_driver_output();
  load_driver();
  // Needs the finished units, because the address a unit is polled at is known only once its
  // device has been set up.
  check_slaves();

  std::vector<std::string> names;
  for (const auto& u : units_) names.push_back(u->name());
  // The names go in units_ order, the order in which metrics() fills its samples: index i must
  // mean the same unit in both.
  renderer_ = std::make_unique<MetricsRenderer>(names);

  // Units on one link share one bus, in the order the configuration names them.
  std::map<std::string, std::vector<Unit*>> groups;
  std::vector<std::string> order;
  for (const auto& u : units_) {
    const std::string key = u->config().link.key();
    // An empty group means a link seen for the first time, so each key enters `order` once. Units
    // A on X, B on Y and C on X give the order X, Y with groups A, C and B; walking the map itself
    // would sort by key.
    if (groups[key].empty()) order.push_back(key);
    groups[key].push_back(u.get());
  }
  BusSettings bs;
  bs.interval = config_.interval;
  bs.rounds = o_.rounds;
  for (const std::string& key : order) {
    auto bus = std::make_unique<Bus>(groups[key].front()->config().link, groups[key], bs);
    for (Unit* u : groups[key]) bus_of_[u] = bus.get();
    buses_.push_back(std::move(bus));
  }

  std::string listen = o_.listen;
  // The configuration's address counts only while the option still equals the built-in default; a
  // different one on the command line wins.
  if (!config_.listen.empty() && o_.listen == Options{}.listen) listen = config_.listen;
  std::string host, error;
  int port = 0;
  if (!parse_listen(listen, host, port, error)) stop(kExitUsage, "listen: " + error);
  {
    // Room for an IPv6 address, the larger of the two. Only the verdict of inet_pton is used: a
    // host name such as "localhost" is refused here, not resolved.
    unsigned char scratch[16];
    if (::inet_pton(AF_INET, host.c_str(), scratch) != 1 &&
        ::inet_pton(AF_INET6, host.c_str(), scratch) != 1)
      stop(kExitFailed, "cannot listen on " + listen + ": '" + host +
                            "' is not an IP address (give one, as 127.0.0.1 or [::1])");
  }
  http_ = std::make_unique<HttpServer>([this](const HttpRequest& q, HttpResponse& r) { handle(q, r); });
  // Done before the buses start, so a port already in use ends the agent before a unit is polled.
  if (!http_->listen(host, port, error)) stop(kExitFailed, error);
  http_->allow_hosts(config_.http_hosts);
  if (web_.tls && !http_->use_tls(web_.server, error))
    stop(kExitUsage, "--web-config " + o_.web_config + ": " + error);
  if (!web_.users.empty()) {
    // Set before the gate is installed, since authenticate() uses auth_ without testing it.
    auth_ = std::make_unique<BasicAuth>(web_.users);
    http_->gate([this](const HttpRequest& q, HttpResponse& r) { return authenticate(q, r); });
  }

  for (auto& bus : buses_) {
    // Registered before start(), so that a bus which ends at once still wakes the main loop.
    bus->on_end([this] { signals_.poke(); });
    if (!bus->start(error)) stop(kExitFailed, error);
  }
  // Started after the buses, so a request finds the units, the maps and the renderer complete.
  http_->start(kHttpThreads);
  signals_.started();
  serving_ = true;
  // The port is asked of the server because port 0 in the options means one picked by the system.
  // An IPv6 host gets its brackets back, as in [::1]:9786.
  say(std::string("serving ") + (web_.tls ? "https" : "http") + "://" +
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
      std::to_string(http_->port()) + "/ (" + std::to_string(units_.size()) + " unit" +
      (units_.size() == 1 ? "" : "s") + " on " + std::to_string(buses_.size()) + " bus" +
      (buses_.size() == 1 ? "" : "es") + (writes_allowed_ ? ", writes allowed with the token" : "") +
      (auth_ ? ", basic auth for every request" : "") + ")");
  return wait();
}

// Fills config_ from the simulated unit or the file, then lays the command line over it, so an
// option given there wins. What can be checked without the driver is checked here.
void Agent::configure() {
  if (o_.sim) {
    UnitConfig u;
    u.name = "sim";
    u.link.kind = LinkConfig::Kind::sim;
    u.link.image = o_.image;
    u.data_id = 1;
    std::string error;
    kaldrix::tools::parse_json_config(kMinimalConfig, "the minimal configuration", u.device_config, error);
    u.device_config_name = "the minimal configuration";
    u.where = "--sim";
    if (!o_.image.empty()) {
      // Found bad here, before anything runs, rather than when the bus starts.
      std::ifstream probe(o_.image);
      if (!probe) stop(kExitUsage, "--image " + o_.image + ": cannot read: " + errno_text());
    }
    config_.units.push_back(std::move(u));
  } else {
    std::string error;
    if (!load_config(o_.config, config_, error)) stop(kExitUsage, error);
  }
  if (o_.sim && !o_.writable.empty()) config_.units.front().writable = o_.writable;
  // Zero is a valid interval; a negative one means the option was not given.
  if (o_.interval >= 0) config_.interval = o_.interval;
  if (!o_.history_dir.empty()) config_.history_dir = o_.history_dir;
  if (!o_.web_config.empty()) {
    std::string error;
    bool exhausted = false;
    if (!load_web_config(o_.web_config, web_, error, &exhausted))
      stop(exhausted ? kExitFailed : kExitUsage, "--web-config " + error);
    // Without this test, a build lacking the libraries could come up without the HTTPS or
    // passwords the file asks for.
    if ((web_.tls || !web_.users.empty()) && !KALDRIX_AGENT_TLS)
      stop(kExitUsage, "--web-config " + o_.web_config +
                           ": this kaldrix-agent was built without OpenSSL and libxcrypt");
  }
  if (!o_.token_file.empty()) {
    token_ = read_token(o_.token_file);
    // Set only after read_token() has returned, so whenever writes are allowed token_ is not
    // empty.
    writes_allowed_ = true;
  }
  if (!config_.history_dir.empty()) {
    // stat follows symbolic links, so a link to a directory will do.
    struct stat st {};
    if (::stat(config_.history_dir.c_str(), &st) != 0)
      stop(kExitUsage, "history directory " + config_.history_dir + ": " + errno_text());
    if (!S_ISDIR(st.st_mode)) stop(kExitUsage, "history directory " + config_.history_dir + ": not a directory");
  }
}

void Agent::redirect_driver_output() {
  // Text still buffered must go out to the old destination before the output is redirected.
  std::cout.flush();
  std::string error;
  if (!driver_.start(o_.log, error)) stop(kExitUsage, error);
}

// Turns each configured unit into a device from the plug-in and then into a Unit that owns it. The
// first failure ends the start-up, with the unit's place in the configuration in the message.
void Agent::load_driver() {
  std::string path = o_.plugin, error;
  if (path.empty() && !smdhost::beside_this_program("kaldrix.so", path, error))
    stop(kExitUsage, error + "; give --plugin PATH");
  if (!plugin_.load(path, error)) stop(kExitUsage, error);

  char cwd[PATH_MAX];
  // Used only in the message below, to tell the operator which directory was meant after a -C.
  const std::string ini = std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".") + "/ini";
  for (UnitConfig& c : config_.units) {
    std::unique_ptr<SMDSPDevice> device = plugin_.create(error);
    if (device == nullptr) stop(kExitUsage, error);
    device->Init(nullptr, c.data_id, c.device_config);
    try {
      device->InitSetting(c.device_config);
    } catch (const std::exception& e) {
      stop(kExitUsage, c.where + ": unit " + c.name + ": InitSetting with " + c.device_config_name +
                           " and the per-model files of " + ini + " failed: " + one_line(e.what()));
    } catch (...) {
      stop(kExitUsage, c.where + ": unit " + c.name + ": InitSetting failed with an unknown exception");
    }
    // 0 means no "slave:" was given, and the device keeps the address its own configuration set.
    // Done after InitSetting so that the unit's value has the last word.
    if (c.slave != 0) smdhost::set_slave(*device, c.slave);
    auto unit = std::make_unique<Unit>(c, std::move(device));
    if (!config_.history_dir.empty()) {
      if (!unit->history.open(config_.history_dir + "/" + c.name + ".history", config_.history_max_bytes, error))
        stop(kExitUsage, error);
    }
    // The pointer stays valid after the move below: moving a unique_ptr does not move the Unit it
    // owns.
    by_name_[c.name] = unit.get();
    units_.push_back(std::move(unit));
  }
}

void Agent::check_slaves() {
  // By the address each unit is polled at: a unit without "slave:" has its configuration's, or 1.
  for (std::size_t i = 0; i < units_.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) {
      const Unit& a = *units_[j];
      const Unit& b = *units_[i];
      // The same address on two different links is no clash. On one link, a unit without "slave:"
      // that falls back to 1 does clash with one given slave 1.
      if (a.config().link.key() != b.config().link.key() || a.slave() != b.slave()) continue;
      stop(kExitUsage, b.config().where + ": unit " + b.name() + " and unit " + a.name() +
                           " both have slave " + std::to_string(b.slave()) + " on " +
                           b.config().link.display() +
                           (a.config().slave == 0 || b.config().slave == 0
                                ? " (a unit without slave: is polled at its configuration's or 1)"
                                : ""));
    }
}

// The main thread's loop once start-up is over. A wake-up does not say which bus ended, so the
// buses are asked each time.
int Agent::wait() {
  for (;;) {
    bool hup = false;
    const int sig = signals_.wait(hup);
    // Handled before a signal to end, so when both have come the log is reopened first and the
    // closing lines go to the new file.
    if (hup) {
      std::string error;
      if (driver_.file().empty())
        say("SIGHUP: no log file to reopen (the driver's lines go to standard error)");
      else if (driver_.reopen(error))
        say("SIGHUP: reopened " + driver_.file());
      else
        say("SIGHUP: " + error);
    }
    if (sig == SIGTERM || sig == SIGINT) {
      say(std::string("ending on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
      shutdown(kExitDone);
      return kExitDone;
    }
    // With two buses and a limit on rounds, the first to finish wakes the loop and finds the other
    // still running; the second one's poke then ends the agent.
    bool all_ended = true;
    for (auto& b : buses_) all_ended = all_ended && b->ended();
    if (all_ended) {
      // One bus that was not all right is enough to make the exit code kExitFailed.
      bool ok = true;
      for (auto& b : buses_) ok = ok && b->all_ok();
      shutdown(ok ? kExitDone : kExitFailed);
      return ok ? kExitDone : kExitFailed;
    }
  }
}

// Runs on the main thread only, from run(), wait() or the destructor, so a plain flag is enough to
// make a second call do nothing.
void Agent::shutdown(int code) {
  if (down_) return;
  down_ = true;
  // The buses first: that answers every write waiting in an HTTP thread, which can then be joined.
  for (auto& b : buses_) b->stop();
  // Null when start-up failed before the server was made.
  if (http_) http_->stop();
  // An exchange under way ends at its timeout; the history is written record by record, so
  // nothing is lost by not waiting longer than that for a slow line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  bool joined = true;
  for (auto& b : buses_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed the rest would be negative; with 0 a bus that has already
    // finished can still be joined.
    if (!b->join(std::max(left, std::chrono::milliseconds(0)))) {
      say("bus " + b->link().display() + " is still in an exchange; ending without it");
      joined = false;
    }
  }
  // Destroying units under a running bus thread would pull memory from beneath it, so the process
  // leaves without destructors. _exit flushes no streams either, hence the explicit flush.
  if (!joined) {
    // Every record is already with the kernel; the stuck bus thread still owns its files.
    std::cout.flush();
    driver_.stop(serving_);
    ::_exit(code);
  }
  // The buses and the request handler hold plain pointers to units, so both go before units_ is
  // cleared.
  buses_.clear();
  http_.reset();
  units_.clear();  // every device before the plug-in
  std::cout.flush();
  driver_.stop(serving_);
}

// Runs in the HTTP threads, possibly several at once. A known path with the wrong method gets 405
// and an Allow header, an unknown path 404.
void Agent::handle(const HttpRequest& req, HttpResponse& res) {
  // Without a '?' find gives npos and substr keeps the whole target.
  std::string path = req.target.substr(0, req.target.find('?'));
  auto only = [&](const char* method) {
    if (req.method == method) return true;
    res.status = 405;
    res.headers.push_back({"Allow", method});
    res.body = std::string("use ") + method + "\n";
    return false;
  };
  if (path == "/" || path == "/index.html") {
    if (!only("GET")) return;
    res.content_type = "text/html; charset=utf-8";
    res.body.assign(reinterpret_cast<const char*>(kPanelPage), kPanelPageSize);
    return;
  }
  if (path == "/metrics") {
    if (only("GET")) metrics(res);
    return;
  }
  if (path == "/api/units") {
    if (only("GET")) api_units(res);
    return;
  }
  if (path == "/healthz") {
    if (only("GET")) res.body = "ok\n";
    return;
  }
  const std::string prefix = "/units/";
  if (path.rfind(prefix, 0) == 0) {
    const auto slash = path.find('/', prefix.size());
    // "/units/a1/report.json" gives the name "a1" and the rest "/report.json". With no second
    // slash the rest is empty, and the request falls through to the 404 at the end.
    const std::string name = path.substr(prefix.size(), slash == std::string::npos ? slash : slash - prefix.size());
    const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
    auto it = by_name_.find(name);
    // The last hour for the panel's charts: the unit's, or a branch's current (NN from 01 to 96).
    const bool branch_trend = rest.size() == 23 && rest.compare(0, 10, "/branches/") == 0 &&
                              rest.compare(12, 11, "/trend.json") == 0;
    if ((rest == "/trends.json" || branch_trend) && it != by_name_.end()) {
      if (!only("GET")) return;
      // The length 23 tested above is 10 for "/branches/", 2 digits and 11 for "/trend.json". "07"
      // gives n = 7 and index 6; anything but two digits gives n = 0 and index -1.
      const int n = branch_trend && rest[10] >= '0' && rest[10] <= '9' && rest[11] >= '0' &&
                            rest[11] <= '9'
                        ? (rest[10] - '0') * 10 + (rest[11] - '0')
                        : 0;
      res.content_type = "application/json";
      if (!branch_trend)
        res.body = it->second->trends.unit_json(unix_now());
      else if (!it->second->trends.branch_json(n - 1, unix_now(), res.body)) {
        // The type was already set to JSON above; this refusal is plain text, so it has to be set
        // back.
        res.status = 404;
        res.content_type = "text/plain; charset=utf-8";
        res.body = "no branch " + rest.substr(10, 2) + " (branches are 01 to 96)\n";
      }
      return;
    }
    if (rest == "/report.json" || rest == "/write") {
      // The name comes from the request, so it is repeated in the answer only if valid_unit_name()
      // accepts it.
      if (it == by_name_.end()) {
        res.status = 404;
        res.body = "no unit named '" + (valid_unit_name(name) ? name : std::string("...")) + "'\n";
        return;
      }
      if (rest == "/report.json") {
        if (!only("GET")) return;
        std::string text;
        // 503 and not 404: the unit exists, and the same request can succeed later.
        if (!it->second->report(text)) {
          res.status = 503;
          res.body = "unit " + name + " has no report yet\n";
          return;
        }
        res.content_type = "application/json";
        res.body = std::move(text);
        return;
      }
      if (only("POST")) write(*it->second, req, res);
      return;
    }
  }
  res.status = 404;
  res.body = "not found: see / , /metrics, /api/units, /units/NAME/report.json, /healthz\n";
}

// True lets the request go on; on false the response is already filled in.
bool Agent::authenticate(const HttpRequest& req, HttpResponse& res) {
  int retry_after = 0;
  switch (auth_->check(req.authorization, req.peer, retry_after)) {
    case BasicAuth::Verdict::ok: return true;
    case BasicAuth::Verdict::limited:
      res.status = 429;
      res.headers.push_back({"Retry-After", std::to_string(retry_after)});
      res.body = "too many failed logins from this address: try again in " +
                 std::to_string(retry_after) + " s\n";
      return false;
    // A missing login and a wrong one get the same answer; only the counters in metrics() tell
    // them apart.
    default:
      res.status = 401;
      res.headers.push_back({"WWW-Authenticate", "Basic realm=\"kaldrix-agent\", charset=\"UTF-8\""});
      res.body = "this agent needs a user name and password\n";
      return false;
  }
}

void Agent::api_units(HttpResponse& res) {
  // Read once, so the ages of all units in one answer are measured from the same moment.
  const double now = unix_now();
  Json::Value root(Json::objectValue);
  root["agent"]["version"] = kVersion;
  root["agent"]["startTime"] = start_time_;
  root["agent"]["now"] = now;
  root["agent"]["writesAllowed"] = writes_allowed_;
  Json::Value& list = root["units"] = Json::Value(Json::arrayValue);
  for (const auto& u : units_) {
    const UnitStatus s = u->status();
    Json::Value j(Json::objectValue);
    j["name"] = u->name();
    j["dataId"] = u->config().data_id;
    j["slave"] = u->slave();
    // at() finds each unit, because start_and_serve() entered them all before the server started.
    const Bus* bus = bus_of_.at(u.get());
    j["bus"] = bus->link().kind == LinkConfig::Kind::sim ? bus->sim_device() : bus->link().display();
    // A good last round is not enough: one restored from before this start does not count, nor one
    // that is 61 s old or older. So a unit whose rounds stop coming goes down without anything
    // having to mark it.
    j["up"] = s.last_round_ok && !s.restored && s.last_round_time >= 0 && now - s.last_round_time < 61;
    j["restored"] = s.restored;
    j["lastRoundTime"] = number_or_null(s.last_round_time);
    // Kept at 0 or more, since a clock set back would put the last round in the future.
    j["roundAgeSeconds"] = s.last_round_time < 0 ? Json::Value() : Json::Value(std::max(0.0, now - s.last_round_time));
    j["roundDurationSeconds"] = number_or_null(s.round_duration);
    j["rounds"]["ok"] = static_cast<Json::UInt64>(s.rounds_ok);
    j["rounds"]["failed"] = static_cast<Json::UInt64>(s.rounds_failed);
    j["exchanges"]["ok"] = static_cast<Json::UInt64>(s.exchanges.ok);
    j["exchanges"]["timeout"] = static_cast<Json::UInt64>(s.exchanges.timeout);
    j["exchanges"]["bad_frame"] = static_cast<Json::UInt64>(s.exchanges.bad_frame);
    j["exchanges"]["exception"] = static_cast<Json::UInt64>(s.exchanges.exception);
    j["exchanges"]["link"] = static_cast<Json::UInt64>(s.exchanges.link);
    j["retried"]["timeout"] = static_cast<Json::UInt64>(s.retried.timeout);
    j["retried"]["bad_frame"] = static_cast<Json::UInt64>(s.retried.bad_frame);
    j["retried"]["link"] = static_cast<Json::UInt64>(s.retried.link);
    j["rounds"]["overBudget"] = static_cast<Json::UInt64>(s.rounds_over_budget);
    j["writable"] = ranges_text(u->config().writable);
    j["lastError"] = s.last_error;
    // What the driver answers a value query now, as a host's request thread would ask it:
    // "数据未就绪" (no round yet), "数据已超时" (61 s or older), else "不支持变量".
    try {
      // Asked only for the text of the exception; a returned value is dropped, and an empty string
      // then stands for no complaint.
      u->device().Get_Value(0, "");
      j["valueQuery"] = "";
    } catch (const std::exception& e) {
      j["valueQuery"] = e.what();
    }
    list.append(std::move(j));
  }
  res.content_type = "application/json";
  res.body = json_text(root);
}

void Agent::metrics(HttpResponse& res) {
  // Copies what is needed from each unit first and renders afterwards from the copies, so the text
  // is built without going back to the units.
  std::vector<UnitSample> samples(units_.size());
  for (std::size_t i = 0; i < units_.size(); ++i) {
    samples[i].has_record = units_[i]->snapshot(samples[i].status, samples[i].record);
    samples[i].history = units_[i]->history.health();
  }
  HttpRefusals refused = http_->refusals();
  if (auth_) {
    // The server and the login check count their refusals separately; they are joined here, and
    // only when logins are in use.
    const AuthFailures f = auth_->failures();
    refused.auth_missing = f.missing;
    refused.auth_wrong = f.wrong;
    refused.auth_limited = f.limited;
  }
  renderer_->render(samples, unix_now(), start_time_, res.body, &refused);
  res.content_type = "text/plain; version=0.0.4; charset=utf-8";
}

// Refusals that need no device come first, and a waiting place is taken only after the token has
// matched, so a caller without it cannot use those places up.
void Agent::write(Unit& unit, const HttpRequest& req, HttpResponse& res) {
  const std::string peer = req.peer.empty() ? "?" : req.peer;
  const std::string who = "write to unit " + unit.name() + " from " + peer;
  res.content_type = "application/json";
  // Each refusal goes through here, so none is answered without also being reported to the refusal
  // log with its peer and kind.
  auto refuse = [&](int status, const char* kind, const std::string& message) {
    refusals_.refused(peer, kind, who + " refused: " + message);
    res.status = status;
    Json::Value j(Json::objectValue);
    j["unit"] = unit.name();
    j["error"] = message;
    res.body = json_text(j);
  };
  if (!writes_allowed_)
    return refuse(403, "off", "writes are off: the agent was started without --allow-writes");
  // The token must not cross the network in clear where the operator has set up HTTPS.
  if (web_.tls && !req.tls)
    return refuse(403, "plain http", "writes are taken over HTTPS only");
  const auto& writable = unit.config().writable;
  // An empty list means no register may be written, not that all may.
  if (writable.empty())
    return refuse(
        403, "not writable",
        "unit " + unit.name() + " takes no writes: its configuration names no writable registers");
  WriteRequest w;
  std::string error;
  if (!parse_write(req.body, w, error)) return refuse(400, "bad request", error);
  // Which registers may change is the configuration's to say, whoever holds the token.
  const unsigned last = w.address + static_cast<unsigned>(w.values.size()) - 1;
  if (!within(writable, w.address, last))
    return refuse(
        403, "not writable",
        "register" +
            (last == w.address ? " " + std::to_string(w.address)
                               : "s " + std::to_string(w.address) + "-" + std::to_string(last)) +
            " not writable on unit " + unit.name() + " (writable: " + ranges_text(writable) + ")");
  // "Authorization: Bearer TOKEN", or X-Kaldrix-Token where Authorization carries a password.
  const std::string scheme = "Bearer ";
  // The comparison is exact, capitals and the single space included, and something must follow:
  // "Bearer " alone counts as no token.
  bool bearer = req.authorization.size() > scheme.size() &&
                req.authorization.compare(0, scheme.size(), scheme) == 0;
  std::string given = bearer ? req.authorization.substr(scheme.size()) : std::string();
  // When both headers carry a token, this one is used.
  if (!req.write_token.empty()) {
    given = req.write_token;
    bearer = true;
  }
  if (!bearer || !same_secret(given, token_)) {
    res.headers.push_back({"WWW-Authenticate", "Bearer realm=\"kaldrix-agent\""});
    return refuse(401, bearer ? "wrong token" : "no token",
                  bearer ? "wrong token" : "no bearer token");
  }
  // fetch_add returns the count before this request: 0 and 1 go on, 2 is refused. Adding and
  // testing in one step keeps two threads from both taking the last place.
  if (write_waiters_.fetch_add(1) >= kWriteWaiters) {
    // A refused request has been counted as well and must give its place back.
    --write_waiters_;
    res.headers.push_back({"Retry-After", "5"});
    return refuse(503, "busy",
                  std::to_string(kWriteWaiters) +
                      " writes wait for their units already; this one was not sent");
  }
  // From seconds to whole milliseconds: 2.5 becomes 2500, and anything finer is cut off.
  const auto deadline =
      std::chrono::milliseconds(static_cast<long long>(config_.write_deadline * 1000));
  // Blocks this HTTP thread until the bus has an outcome, which is why the number of waiters is
  // limited.
  const WriteOutcome o = bus_of_.at(&unit)->write(unit, w, who, deadline);
  --write_waiters_;
  Json::Value j(Json::objectValue);
  j["unit"] = unit.name();
  j["address"] = w.address;
  Json::Value& values = j["values"] = Json::Value(Json::arrayValue);
  for (auto v : w.values) values.append(v);
  j["result"] = result_name(o.result);
  j["acknowledged"] = o.result == WriteOutcome::Result::acknowledged;
  j["sent"] = o.sent;
  j["requestResult"] = o.request_result;
  j["writeStatus"] = o.write_status;
  j["reason"] = o.reason;
  // 503 is also the answer to a busy agent; the body tells them apart, with "result" here and
  // "error" there.
  switch (o.result) {
    case WriteOutcome::Result::acknowledged: res.status = 200; break;
    case WriteOutcome::Result::refused: res.status = 422; break;
    case WriteOutcome::Result::cancelled: res.status = 503; break;
    case WriteOutcome::Result::in_doubt: res.status = 504; break;
    default: res.status = 502; break;
  }
  res.body = json_text(j);
}

}  // namespace

// The one definition of the set: whatever blocks these signals must use it too, because sigwait
// needs the signals it waits for to be blocked.
sigset_t agent_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Goes to the end of the longer string instead of stopping at the first difference, so the time
// taken does not show how many leading characters were right.
bool same_secret(const std::string& a, const std::string& b) {
  const std::size_t n = std::max(a.size(), b.size());
  // The lengths have to count on their own: the shorter string is padded with zeros below, so
  // "abc" and "abc" plus a zero byte would otherwise compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

// Turns each way of ending into an exit code. Mistakes in the arguments are reported before a
// thread or the agent exists.
int main_with(const std::vector<std::string>& args) {
  Options o;
  std::string error;
  if (!parse_options(args, o, error)) {
    std::cerr << "kaldrix-agent: " << error << std::endl;
    return kExitUsage;
  }
  if (o.help) {
    std::cout << usage();
    std::cout.flush();
    // Tested after the flush, so help text that could not be written, to a full disk for example,
    // is reported as a failure.
    return std::cout ? kExitDone : kExitFailed;
  }
  try {
    // Made before the agent and so destroyed after it: the buses call poke() on it until they have
    // been joined.
    Signals signals;
    Agent agent(o, signals);
    return agent.run();
  } catch (const Stop& s) {
    say(s.message);
    return s.code;
  } catch (const std::exception& e) {
    say("unexpected failure: " + one_line(e.what()));
    return kExitFailed;
  }
}

}  // namespace kaldrix::agent
