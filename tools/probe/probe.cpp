/*
 * Loads the driver plug-in as a host would, lets it poll a unit over Modbus and reports what it
 * delivered. main_with parses the options and gives them to a Probe, whose run() checks the
 * inputs, redirects standard output, sets up the driver, opens the link, writes, polls and
 * reports, in that order. The driver's callbacks fill delivered_, alarms_ and traced_, which the
 * later steps read or empty. A failure that ends the run is thrown as Stop and becomes the exit
 * status in main_with; a failed write or round only sets failed_, and the run goes on.
 */
#include "probe.h"

#include "config_file.h"
#include "kaldrix/record.h"
#include "host_runtime.h"
#include "modbus_link.h"
#include "plugin_loader.h"
#include "progress.h"
#include "sim_child.h"
#include "sim.h"
#include "summary.h"
#include "version_info.h"

#include <json/json.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

namespace kaldrix::probe {
namespace {

constexpr char kProgram[] = "kaldrix-probe";
using kaldrix::kRecordSize;
constexpr int kWriteRegister = 206;
constexpr int kWriteRegisters = 210;
constexpr int kReportText = 801;
constexpr int kStatusQuery = 900;  // a code the driver does not know: it answers write_status_
// A driver that never ends its round would keep the probe polling for ever.
constexpr int kMaxExchangesPerRound = 1000;
constexpr int kExchangesPerRound = 41;  // the unit's poll round, for the status line

// Ends the run with an exit status and the one line that says why.
struct Stop {
  int code;
  std::string message;
};
// Throws instead of exiting, so that the destructor of Probe still shuts down the simulator, the
// link and the status line. Stop is not a std::exception, so main_with has to catch it separately.
[[noreturn]] void stop(int code, std::string message) { throw Stop{code, std::move(message)}; }

std::string errno_text(int e) { return std::strerror(e); }

// Out of descriptors or memory is the machine failing, not bad usage.
int status_for(int e) {
  // ENOENT, for example, gives kExitUsage, since a wrong path is the user's to correct.
  return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS ? kExitFailed : kExitUsage;
}

using kaldrix::tools::one_line;

// write may take only part of the text, so the loop goes on from where it stopped. On false errno
// still holds the reason, which emit puts in its message.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal that arrived before anything was written is no failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// In the directory of this program, so that the plug-in built beside it is found from anywhere.
std::string beside_this_program(const char* name) {
  std::string path, error;
  if (!smdhost::beside_this_program(name, path, error))
    stop(kExitUsage, error + "; give --plugin PATH");
  return path;
}

Json::Value read_config(const std::string& path) {
  Json::Value config;
  std::string error;
  const kaldrix::tools::ReadStatus status = kaldrix::tools::load_json_config(path, config, error);
  // A shortage of descriptors exits with 1, a file that is bad in itself with 2.
  if (status != kaldrix::tools::ReadStatus::ok) stop(kaldrix::tools::exit_status(status), error);
  return config;
}

Json::Value minimal_config() {
  Json::Value config;
  std::string error;
  // The result is not looked at because the text is a constant, so any edit of kMinimalConfig has
  // to keep it strict JSON.
  kaldrix::tools::parse_json_config(kMinimalConfig, "the minimal configuration", config, error);
  return config;
}

// The last record of a history file. Only that one is read, so a long history costs nothing,
// and a path that is no regular file (a FIFO, /dev/zero) is refused before it is read.
std::string read_last_record(const std::string& path, std::size_t& records) {
  // With O_NONBLOCK the open of a FIFO returns at once instead of waiting for a writer, so the
  // type check below is reached. O_NOCTTY keeps a terminal device from becoming the controlling
  // terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    stop(status_for(e), path + ": cannot read: " + errno_text(e));
  }
  struct stat st;
  std::string record(kRecordSize, '\0');
  // Failures are collected here rather than thrown on the spot, so that the descriptor is closed
  // before stop() leaves the function.
  std::string error;
  if (::fstat(fd, &st) != 0) {
    error = path + ": cannot read: " + errno_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = path + ": is not a regular file";
  } else if (st.st_size == 0) {
    // Has to come before the size check: 0 is a multiple of the record size, and the read below
    // would then start at a negative offset.
    error = path + ": holds no record";
  } else if (st.st_size % static_cast<off_t>(kRecordSize) != 0) {
    // With records of 2585 bytes, a file of 5170 bytes holds two and the last is read from offset
    // 2585; one of 5000 bytes is refused.
    error = path + ": " + std::to_string(st.st_size) + " bytes is not a whole number of " +
            std::to_string(kRecordSize) + "-byte records";
  } else if (::pread(fd, &record[0], kRecordSize, st.st_size - static_cast<off_t>(kRecordSize)) !=
             static_cast<ssize_t>(kRecordSize)) {
    error = path + ": cannot read the last record: " + errno_text(errno);
  }
  ::close(fd);
  if (!error.empty()) stop(kExitUsage, error);
  records = static_cast<std::size_t>(st.st_size) / kRecordSize;
  return record;
}

// Passes exchanges on and remembers the last request, so that a failure can say which it was.
class RecordingLink : public smdhost::Link {
 public:
  // Keeps only a reference, so the inner link has to outlive this object.
  explicit RecordingLink(smdhost::Link& inner) : inner_(inner) {}
  bool exchange(int slave, const smdhost::Request& request, std::vector<std::uint16_t>& regs,
                std::string& reason) override {
    // Copied before the exchange, so that the request is known even when the exchange fails.
    last = request;
    return inner_.exchange(slave, request, regs, reason);
  }
  smdhost::Request last;

 private:
  smdhost::Link& inner_;
};

// One run of the probe. Members are filled in as run() proceeds, and since stop() can throw at any
// step, the destructor has to cope with any of them still being empty.
class Probe {
 public:
  explicit Probe(const Options& o) : o_(o) {}
  ~Probe() {
    // The device before the plug-in, the link and its simulator before the device.
    recorder_.reset();
    link_.reset();
    sim_.reset();
    device_.reset();
    // The device's code belongs to the plug-in, so the plug-in goes only after the device has been
    // destroyed.
    plugin_.reset();
    if (history_ != nullptr) std::fclose(history_);
    if (progress_) {
      // Closes the pass-through, so that its last lines are shown before the status line goes.
      std::cout.flush();
      ::dup2(STDERR_FILENO, STDOUT_FILENO);
      progress_.reset();
    }
    if (report_fd_ >= 0) ::close(report_fd_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  int run();

 private:
  void redirect_driver_output();
  void load_driver(const Json::Value& config, const std::string& config_name);
  void restore(const std::string& record, std::size_t records);
  void open_link(const kaldrix::sim::Image& image);
  void write(const Write& w);
  void round(unsigned number);
  void report();

  SPModbus& dev() { return *modbus_; }
  // With a status line on the terminal, messages have to go through it, or the two would be mixed
  // on one line.
  void say(const std::string& line) {
    if (progress_)
      progress_->line(kProgram + std::string(": ") + line);
    else
      std::cerr << kProgram << ": " << line << std::endl;
  }
  // Usable only after redirect_driver_output() has set report_fd_.
  void emit(const std::string& text) {
    if (progress_) progress_->clear();  // standard output may be the same terminal
    if (!write_all(report_fd_, text)) stop(kExitFailed, "cannot write the report: " + errno_text(errno));
  }
  void show_progress(unsigned round, int exchanges, double last_ms);
  void trace(const std::string& phase);
  std::string report_text();
  void listen();
  std::vector<std::string> take_delivered();

  // A reference: the options must outlive the probe, which main_with ensures by declaring them
  // first.
  const Options& o_;
  // The original standard output, once redirect_driver_output() has moved the driver's output
  // elsewhere.
  int report_fd_ = -1;
  std::FILE* history_ = nullptr;
  std::unique_ptr<smdhost::Plugin> plugin_;
  std::unique_ptr<SMDSPDevice> device_;
  // The object that device_ owns, seen as an SPModbus; not to be deleted. Set by load_driver, and
  // dev() may be used only after that.
  SPModbus* modbus_ = nullptr;
  std::unique_ptr<SimChild> sim_;
  std::unique_ptr<smdhost::ModbusLink> link_;
  std::unique_ptr<RecordingLink> recorder_;
  std::unique_ptr<ProgressLine> progress_;  // on a terminal only
  // What the framework was handed, through the device's callbacks.
  std::vector<std::string> delivered_;
  std::map<std::string, bool> alarms_;   // alarm id -> active
  std::vector<std::string> traced_;      // with --trace: every call into the framework
  // Empty until open_link has run, which the summary shows as "no link".
  std::string where_;
  // Rounds that delivered a record and had no failure; a record from a failed round does not
  // count.
  unsigned completed_ = 0;
  bool restored_ = false;
  // Set by write and round and never cleared, so one failure is enough for exit status 1.
  bool failed_ = false;
};

int Probe::run() {
  // First of all, because the relative paths of the other options are taken from the new
  // directory.
  if (!o_.directory.empty() && ::chdir(o_.directory.c_str()) != 0)
    stop(status_for(errno), "-C " + o_.directory + ": " + errno_text(errno));

  // Everything that can be wrong with the input is found before the driver runs.
  const std::string config_name = o_.config.empty() ? "the minimal configuration" : o_.config;
  const Json::Value config = o_.config.empty() ? minimal_config() : read_config(o_.config);

  kaldrix::sim::Image image = kaldrix::sim::default_image();
  if (!o_.image.empty()) {
    std::string error;
    // Starts from an empty image, so that a file given with --image replaces the default registers
    // instead of adding to them.
    image = kaldrix::sim::Image{};
    // A file with bad content may fail without setting errno. Clearing it keeps a stale EMFILE
    // from turning that into the exit status for a failing machine.
    errno = 0;
    if (!kaldrix::sim::load_image(o_.image, image, error)) stop(status_for(errno), error);
  }

  std::string cache;
  std::size_t records = 0;
  // Read before any round can append, so the same file may serve --restore and --history.
  if (!o_.restore.empty()) cache = read_last_record(o_.restore, records);

  if (!o_.history.empty()) {
    history_ = std::fopen(o_.history.c_str(), "ab");
    if (history_ == nullptr)
      stop(status_for(errno), o_.history + ": cannot open for appending: " + errno_text(errno));
  }

  if (::isatty(STDERR_FILENO) == 1) progress_ = std::make_unique<ProgressLine>(STDERR_FILENO);
  // Comes before load_driver, so that nothing the driver prints lands in the report, and so that
  // emit has a descriptor for the trace.
  redirect_driver_output();
  load_driver(config, config_name);
  // The cache is empty only without --restore, since read_last_record returns a whole record or
  // stops.
  if (!cache.empty()) restore(cache, records);
  if (progress_) progress_->clear();  // shows what the driver said so far
  // With --rounds 0 and no writes no link is opened, so a restored record can be reported without
  // a unit.
  if (!o_.writes.empty() || o_.rounds > 0) open_link(image);
  // Only now a thread of its own: the simulated unit's process has been forked.
  if (progress_) progress_->start_reader();
  for (const Write& w : o_.writes) write(w);
  for (unsigned r = 1; r <= o_.rounds; ++r) {
    // The pause lies between rounds: 3 rounds with an interval of 2 seconds wait twice, 4 seconds
    // in all.
    if (r > 1 && o_.interval > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(o_.interval));
    round(r);
  }
  if (progress_) progress_->clear();
  report();
  return failed_ ? kExitFailed : kExitDone;
}

// The driver writes its diagnostic lines to standard output; they go to standard error or to
// the log, and the probe keeps the original standard output for what it reports.
void Probe::redirect_driver_output() {
  int target = STDERR_FILENO;
  // On a terminal the driver's lines pass through the status line, which keeps them whole.
  if (progress_ && o_.log.empty()) {
    const int through = progress_->pass_through();
    // Without a pass-through the driver's lines go straight to standard error.
    if (through >= 0) target = through;
  }
  if (!o_.log.empty()) {
    target = ::open(o_.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (target < 0) stop(status_for(errno), o_.log + ": cannot open for writing: " + errno_text(errno));
  }
  std::string error;
  if (!smdhost::point_stdout_at(target, &report_fd_, error)) stop(status_for(errno), error);
  // Standard output now has its own copy of target. Were this one left open, the pass-through
  // would not see its end when the destructor replaces standard output. Standard error is spared
  // because messages still go there.
  if (target != STDERR_FILENO) ::close(target);
}

void Probe::load_driver(const Json::Value& config, const std::string& config_name) {
  const std::string path = o_.plugin.empty()
      ? kaldrix::version::plugin_beside_or_installed(beside_this_program("kaldrix.so"))
      : o_.plugin;
  plugin_ = std::make_unique<smdhost::Plugin>();
  std::string error;
  if (!plugin_->load(path, error))
    stop(plugin_->out_of_resources() ? kExitFailed : kExitUsage, error);
  // Which build was loaded, at the head of the trace: standard error keeps one line per round.
  if (o_.trace) {
    const std::string version = kaldrix::version::plugin_version(path);
    emit("# plug-in " + path + " " + (version.empty() ? "(no version found)" : version) + "\n");
  }
  device_ = plugin_->create(error);
  if (device_ == nullptr) stop(kExitUsage, error);
  modbus_ = dynamic_cast<SPModbus*>(device_.get());
  // Before Init, so that the calls the driver makes during Init and InitSetting are caught too.
  listen();

  dev().Init(nullptr, o_.data_id, config);
  // Library messages name the line but not always the file: say where the driver was looking.
  char cwd[PATH_MAX];
  // Put together before the call, so that both handlers below can use it. If the current directory
  // cannot be told, it reads "./ini".
  const std::string settings = "InitSetting with " + config_name + " and the per-model files of " +
                               (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".") + "/ini";
  try {
    dev().InitSetting(config);
  } catch (const std::exception& e) {
    stop(kExitUsage, settings + " failed: " + one_line(e.what()));
  } catch (...) {
    stop(kExitUsage, settings + " failed with an unknown exception");
  }
  // Follows InitSetting so that --slave wins over the slave address of the configuration; 0 means
  // the option was not given.
  if (o_.link.slave != 0) smdhost::set_slave(dev(), o_.link.slave);
  trace("Init and InitSetting");
}

// The callbacks hold this, so the Probe must stay where it is for as long as the device lives; its
// copy operations are deleted and the destructor destroys the device early. Each record is copied,
// because a string_view does not own its bytes.
void Probe::listen() {
  smdhost::Callbacks callbacks;
  // The records again, as the host stores them, are not kept: --history keeps them.
  callbacks.record = [this](std::string_view record) { delivered_.emplace_back(record); };
  // Keeps the latest state for each id, so an alarm that has ended stays in the map as inactive.
  callbacks.alarm = [this](const std::string& id, bool active) { alarms_[id] = active; };
  // Without --trace nobody reads the calls: their arguments are not even made.
  if (o_.trace)
    callbacks.call = [this](const char* service, const smdhost::Arguments& args) {
      traced_.push_back(smdhost::Call{service, args()}.str());
    };
  smdhost::set_callbacks(dev(), std::move(callbacks));
}

void Probe::restore(const std::string& record, std::size_t records) {
  // The driver refuses a record of another device; say which ids, not only that it did.
  std::uint32_t record_id = 0;
  // The id is the first four bytes of the record, in this machine's byte order. memcpy avoids any
  // demand on the alignment of the string's buffer.
  std::memcpy(&record_id, record.data(), sizeof record_id);
  if (record_id != o_.data_id)
    stop(kExitUsage, o_.restore + ": its last record is of data id " + std::to_string(record_id) +
                         ", not " + std::to_string(o_.data_id) + " (--data-id)");
  if (dev().LoadFromCache(record.data(), static_cast<int>(kRecordSize)) != 1)
    stop(kExitUsage, o_.restore + ": the driver refused the record");
  // If a restored record stayed in delivered_, the first round would append it to the history and
  // could count as completed without delivering anything.
  take_delivered();  // the host had it already
  restored_ = true;
  say("restored record " + std::to_string(records) + " of " + std::to_string(records) + " from " +
      o_.restore);
  trace("LoadFromCache");
}

void Probe::open_link(const kaldrix::sim::Image& image) {
  smdhost::ModbusLinkOptions lo;
  lo.baud = o_.link.baud;
  lo.parity = o_.link.parity;
  lo.stop_bits = o_.link.stop_bits;
  lo.timeout_ms = o_.timeout_ms;
  lo.retries = o_.retries;
  std::string prefix;
  switch (o_.link.kind) {
    case kaldrix::tools::LinkOptions::Kind::none: {
      // Asked of the driver, so it already reflects the configuration and --slave.
      const int slave = smdhost::settings(dev()).slave;
      sim_ = std::make_unique<SimChild>();
      std::string error;
      // A driver set to an address outside 1-247 gets a simulator that answers as slave 1.
      if (!sim_->start(image, slave >= 1 && slave <= 247 ? slave : 1, error))
        stop(kExitFailed, "the built-in simulator: " + error);
      // The path is known only once the simulator has started, which is why the link is made after
      // the switch.
      lo.device = sim_->device();
      prefix = "the built-in simulated unit on ";
      break;
    }
    case kaldrix::tools::LinkOptions::Kind::device:
      lo.device = o_.link.device;
      break;
    case kaldrix::tools::LinkOptions::Kind::tcp:
      lo.kind = smdhost::ModbusLinkOptions::Kind::tcp;
      lo.host = o_.link.host;
      lo.port = o_.link.port;
      break;
  }
  link_ = std::make_unique<smdhost::ModbusLink>(lo);
  where_ = prefix + link_->where();
  std::string error;
  if (!link_->open(error)) stop(kExitFailed, error);
  // Refers to *link_, so link_ must not be replaced while the recorder is in use.
  recorder_ = std::make_unique<RecordingLink>(*link_);
}

void Probe::write(const Write& w) {
  // The driver takes the address followed by the values: "10=500" becomes the two words 10 and
  // 500, passed as 4 bytes.
  std::vector<std::uint16_t> words{static_cast<std::uint16_t>(w.address)};
  words.insert(words.end(), w.values.begin(), w.values.end());
  const int code = w.multi ? kWriteRegisters : kWriteRegister;
  const std::string what = (w.multi ? "write-multi " : "write ") + w.text;
  int out_len = 0;
  const int accepted = dev().DeviceIoControl(code, words.data(), static_cast<int>(2 * words.size()),
                                             nullptr, 0, out_len);
  std::string reason;
  // The exchange takes place only if the driver accepted the request, for which it returns 0. The
  // Idle given otherwise is a placeholder, since a refusal is tested first below.
  const smdhost::Step step =
      accepted == 0 ? smdhost::perform(dev(), *recorder_, &reason) : smdhost::Step::Idle;
  std::int32_t status = 0;
  // Reset, so that a length left by the first call is not taken for the answer to this query.
  out_len = 0;
  dev().DeviceIoControl(kStatusQuery, nullptr, 0, &status, static_cast<int>(sizeof status), out_len);
  const std::string status_text =
      "write_status_ " + (out_len == static_cast<int>(sizeof status) ? std::to_string(status) : "?");
  // Printed before the verdict, and covers the request, its exchange and the status query
  // together.
  trace(what);
  // The order of the tests matters: a refusal, then a failed exchange, then a driver that sent
  // nothing. Only after these does the status decide, and only a complete answer with the value 1
  // counts as acknowledged.
  if (accepted != 0) {
    failed_ = true;
    say(what + " refused by the driver (request " + std::to_string(code) + " gave " +
        std::to_string(accepted) + ")");
  } else if (step == smdhost::Step::Failed) {
    failed_ = true;
    say(what + " failed, " + status_text + ": " + reason);
  } else if (step == smdhost::Step::Idle) {
    failed_ = true;
    say(what + ": the driver sent no write, " + status_text);
  } else if (out_len != static_cast<int>(sizeof status) || status != 1) {
    failed_ = true;
    say(what + ": not acknowledged, " + status_text);
  } else {
    say(what + ": acknowledged, " + status_text);
  }
}

std::vector<std::string> Probe::take_delivered() {
  std::vector<std::string> delivered = std::move(delivered_);
  // A vector that was moved from has no guaranteed content, so it is emptied explicitly for the
  // next round.
  delivered_.clear();
  return delivered;
}

void Probe::round(unsigned number) {
  const std::string name = "round " + std::to_string(number) + " of " + std::to_string(o_.rounds);
  dev().RefreshStatus();
  int exchanges = 0;
  std::string failure;
  // The negative time leaves out the "last ... ms" part while nothing has been exchanged yet.
  show_progress(number, 0, -1);
  for (;;) {
    // Tested before the next exchange, so a driver that never becomes idle gets exactly 1000 of
    // them.
    if (exchanges == kMaxExchangesPerRound) {
      failure = "the driver did not end its round after " + std::to_string(exchanges) + " exchanges";
      break;
    }
    std::string reason;
    const auto began = std::chrono::steady_clock::now();
    const smdhost::Step step = smdhost::perform(dev(), *recorder_, &reason);
    // The driver has nothing more to send, which is the normal end of a round and is not counted
    // as an exchange.
    if (step == smdhost::Step::Idle) break;
    // Counted before the outcome is looked at, so a failure of the very first request reads "at
    // exchange 1".
    ++exchanges;
    show_progress(number, exchanges,
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    if (step == smdhost::Step::Failed) {
      failure = "at exchange " + std::to_string(exchanges) + ", " + recorder_->last.str() + ": " + reason;
      break;
    }
  }
  const std::vector<std::string> delivered = take_delivered();
  // Flushed record by record, so what earlier rounds delivered is in the file even if the run
  // stops later.
  for (const std::string& record : delivered)
    if (history_ != nullptr &&
        (std::fwrite(record.data(), 1, record.size(), history_) != record.size() ||
         std::fflush(history_) != 0))
      stop(kExitFailed, o_.history + ": cannot append: " + errno_text(errno));
  trace(name);
  if (!failure.empty()) {
    failed_ = true;
    say(name + " failed " + failure +
        (delivered.empty() ? "" : " (and yet a record was delivered)"));
  } else if (delivered.empty()) {
    // A round that ends without any error but also without a record is still a failure.
    failed_ = true;
    say(name + " failed: no record delivered after " + std::to_string(exchanges) + " exchanges");
  } else {
    ++completed_;
    say(name + ": record delivered (" + std::to_string(exchanges) + " exchanges)");
  }
}

// "round 2 of 10, exchange 17 of 41, last 3.2 ms, 1 retry so far"
void Probe::show_progress(unsigned round, int exchanges, double last_ms) {
  if (!progress_) return;
  const smdhost::ModbusLink::Counters& c = link_->counters();
  // Every exchange takes at least one attempt and the surplus are retries: 20 attempts for 19
  // exchanges make 1 retry. The counters belong to the link, so the number covers the whole run
  // and not just this round.
  const std::uint64_t retries = c.attempts - c.exchanges;
  char last[32] = "";
  if (last_ms >= 0) std::snprintf(last, sizeof last, ", last %.1f ms", last_ms);
  progress_->update(std::string(kProgram) + ": round " + std::to_string(round) + " of " +
                    std::to_string(o_.rounds) + ", exchange " + std::to_string(exchanges) + " of " +
                    std::to_string(kExchangesPerRound) + last + ", " + std::to_string(retries) +
                    (retries == 1 ? " retry" : " retries") + " so far");
}

void Probe::trace(const std::string& phase) {
  if (!o_.trace) return;
  std::string text = "# " + phase + "\n";
  for (const std::string& line : traced_) text += line + "\n";
  // Emptied after each phase, so the next heading is followed only by its own calls.
  traced_.clear();
  emit(text);
}

std::string Probe::report_text() {
  std::vector<char> buffer(64 * 1024);
  // Bounded, because the driver could ask for more room each time. A first answer of -1 with
  // out_len 70000 enlarges the buffer from 65536 to 70000 bytes, and the second attempt can then
  // succeed.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int out_len = 0;
    const int rc = dev().DeviceIoControl(kReportText, nullptr, 0, buffer.data(),
                                         static_cast<int>(buffer.size()), out_len);
    if (rc == 0 && out_len >= 0 && static_cast<std::size_t>(out_len) <= buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(out_len));
    // Only -1 together with a length beyond the buffer means "too small"; any other answer ends
    // the run below.
    if (rc == -1 && out_len > static_cast<int>(buffer.size())) {
      buffer.resize(static_cast<std::size_t>(out_len));
      continue;
    }
    stop(kExitFailed, "request 801 gave " + std::to_string(rc) + " with out_len " +
                          std::to_string(out_len));
  }
  stop(kExitFailed, "request 801 kept asking for a larger buffer");
}

void Probe::report() {
  if (o_.report == Options::Report::none) return;
  const std::string text = report_text();
  // The text has been fetched but not yet printed, so the trace of the request comes out ahead of
  // the report.
  trace("request 801");
  if (o_.report == Options::Report::json) {
    // Passed on byte for byte, without even a newline added.
    emit(text);
    return;
  }
  Json::Value report;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &report, &errors))
    stop(kExitFailed, "the report of request 801 is not JSON: " + one_line(errors));
  SummaryContext c;
  c.link = where_.empty() ? "no link" : where_;
  c.data_id = o_.data_id;
  c.rounds = o_.rounds;
  c.completed = completed_;
  c.restored = restored_;
  c.host_alarms = alarms_;
  emit(summary_page(report, c));
}

}  // namespace

int main_with(const std::vector<std::string>& args) {
  Options o;
  std::string error;
  if (!parse_options(args, o, error)) {
    std::cerr << kProgram << ": " << error << std::endl;
    return kExitUsage;
  }
  if (o.help) {
    const std::string text = usage();
    // Goes to standard output directly, as no Probe exists yet and nothing has been redirected.
    return write_all(STDOUT_FILENO, text) ? kExitDone : kExitFailed;
  }
  if (o.version) {
    std::string plugin = o.plugin;
    // --version has to answer even when no plug-in path can be worked out, so the Stop thrown by
    // the search ends here.
    try {
      if (plugin.empty())
        plugin = kaldrix::version::plugin_beside_or_installed(beside_this_program("kaldrix.so"));
    } catch (const Stop&) {
      plugin = "kaldrix.so";  // where this program is cannot be told: name the file alone
    }
    return write_all(STDOUT_FILENO, kaldrix::version::text(kProgram, plugin)) ? kExitDone
                                                                              : kExitFailed;
  }
  try {
    // Declared inside the try block, so its destructor runs before a handler prints, and the
    // status line is gone by the time the message appears.
    Probe probe(o);
    return probe.run();
  } catch (const Stop& s) {
    std::cerr << kProgram << ": " << s.message << std::endl;
    return s.code;
  } catch (const std::exception& e) {
    // Catches what the probe did not expect, such as a failed allocation, so that the run still
    // ends with one line and an exit status.
    std::cerr << kProgram << ": unexpected failure: " << one_line(e.what()) << std::endl;
    return kExitFailed;
  }
}

}  // namespace kaldrix::probe
