/*
 * Runs one thread that polls the units of a link in turn and slips queued writes in between their
 * rounds. start() builds the link, and the simulator if one is configured, before it launches
 * run(), which restores old records and then cycles until it is stopped or its rounds are used up.
 * Other threads hand a write over as a shared Job and sleep on done_cv_ until the bus thread has
 * finished it. mutex_ guards the job queue, the job states and the stop and end flags, and is
 * released during exchanges so that callers are not held up by the wire.
 */
#include "bus.h"

#include "host_runtime.h"
#include "log.h"
#include "modbus_link.h"
#include "sim.h"
#include "smd_device.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace kaldrix::agent {
namespace {

constexpr int kWriteRegister = 206;
constexpr int kWriteRegisters = 210;
constexpr int kStatusQuery = 900;  // a code the driver does not know: it answers write_status_
// A driver that never ends its round would keep its bus busy for ever.
constexpr int kMaxExchangesPerRound = 1000;

// Wall-clock time, for the times shown to people. Durations and deadlines here use steady_clock,
// which a clock change does not disturb.
double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The local time in a record's stamp as unix seconds; < 0 when it is no time.
double stamp_time(const std::string& record) {
  // The stamp is the last seven bytes of a record of kRecordSize, so the string must be at least
  // that long. The year is little-endian: bytes E8 07 give 2024, hence tm_year 124.
  const auto* p = reinterpret_cast<const unsigned char*>(record.data()) + kRecordSize - 7;
  std::tm tm{};
  tm.tm_year = (p[0] | p[1] << 8) - 1900;
  tm.tm_mon = p[2] - 1;
  tm.tm_mday = p[3];
  tm.tm_hour = p[4];
  tm.tm_min = p[5];
  tm.tm_sec = p[6];
  // Leaves it to mktime to work out whether summer time applied at that moment.
  tm.tm_isdst = -1;
  // mktime would quietly normalise such fields, turning month 13 into January of the next year, so
  // they are rejected first. An all-zero stamp fails here on its year.
  if (tm.tm_year < 70 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31)
    return -1;
  const std::time_t t = std::mktime(&tm);
  return t == static_cast<std::time_t>(-1) ? -1 : static_cast<double>(t);
}

}  // namespace

// The switch has no default, so a compiler can warn when a new result lacks its text.
const char* result_name(WriteOutcome::Result r) {
  switch (r) {
    case WriteOutcome::Result::acknowledged: return "acknowledged";
    case WriteOutcome::Result::not_acknowledged: return "not acknowledged";
    case WriteOutcome::Result::failed: return "failed";
    case WriteOutcome::Result::no_write: return "no write sent";
    case WriteOutcome::Result::refused: return "refused by the driver";
    case WriteOutcome::Result::cancelled: return "cancelled, never sent";
    case WriteOutcome::Result::in_doubt: return "sent, outcome not known yet";
  }
  return "?";
}

// Estimates a round's length from the line settings. At 9600 baud, no parity and one stop bit, a
// character has 10 bits; 41 * 20 + 2 * 1287 = 3394 characters take 3.54 s, and the turnaround adds
// 0.82 s, about 4.36 s in all.
double wire_seconds(const LinkConfig& link) {
  // A round reads the record's registers in this many requests of 8 bytes, each answered with
  // 5 bytes around its registers.
  constexpr double kExchanges = 41, kRegisters = 1184 + 103;
  constexpr double kTurnaround = 0.02;  // a unit's own time to answer, per request
  double seconds = kExchanges * kTurnaround;
  // A TCP link has no baud rate to reckon with, so only the turnaround counts there: 0.82 s.
  if (link.kind != LinkConfig::Kind::tcp) {
    const double bits = 1 + 8 + (link.parity == 'N' ? 0 : 1) + link.stop_bits;
    // Each exchange has two frames, each with 3.5 characters of silence, and each register is two
    // bytes.
    const double chars = kExchanges * (8 + 5 + 2 * 3.5) + 2 * kRegisters;
    seconds += chars * bits / link.baud;
  }
  return seconds;
}

// With the 4.36 s of a 9600 baud line and a time-out of 1000 ms this gives about 18.4 s.
double default_round_budget(const LinkConfig& link) {
  // Room for a slow unit and for one exchange that needs its retry, not for a unit that keeps
  // needing them.
  return 4 * wire_seconds(link) + link.timeout_ms / 1000.0;
}

Bus::Bus(LinkConfig link, std::vector<Unit*> units, BusSettings settings)
    : link_config_(std::move(link)), units_(std::move(units)), settings_(std::move(settings)) {
  // budgets_ and link_state_ run parallel to units_ and share its index. The parameter link has
  // been moved from by now, so the member is read.
  for (const Unit* u : units_)
    budgets_.push_back(u->config().round_budget > 0 ? u->config().round_budget
                                                    : default_round_budget(link_config_));
  link_state_.assign(units_.size(), -1);
}

// The order matters: the thread uses link_, so it is joined first, and the link goes before the
// simulator it talks to. The units are not owned and must outlive the bus.
Bus::~Bus() {
  stop();
  if (thread_.joinable()) thread_.join();
  link_.reset();
  if (sim_) sim_->stop();
  sim_.reset();
}

// On failure error is filled and no thread has been started, so the destructor has nothing to
// join.
bool Bus::start(std::string& error) {
  smdhost::ModbusLinkOptions lo;
  lo.baud = link_config_.baud;
  lo.parity = link_config_.parity;
  lo.stop_bits = link_config_.stop_bits;
  lo.timeout_ms = link_config_.timeout_ms;
  lo.retries = link_config_.retries;
  switch (link_config_.kind) {
    case LinkConfig::Kind::sim: {
      kaldrix::sim::Image image = kaldrix::sim::default_image();
      if (!link_config_.image.empty()) {
        // A configured image is loaded into an empty one, so no default values are mixed in with
        // it.
        image = kaldrix::sim::Image{};
        if (!kaldrix::sim::load_image(link_config_.image, image, error)) return false;
      }
      // The simulator answers for the first unit only, so units_ must not be empty. A number
      // outside the Modbus unit range 1 to 247 falls back to 1.
      const int slave = units_.front()->slave();
      kaldrix::sim::Link sl;
      sim_ = std::make_unique<kaldrix::sim::Server>(sl, image, slave >= 1 && slave <= 247 ? slave : 1);
      if (!sim_->start(error)) {
        error = "the built-in simulator: " + error;
        return false;
      }
      // The path is read after the start, and from there on the simulator is treated like a serial
      // device.
      lo.device = sim_->device();
      break;
    }
    case LinkConfig::Kind::rtu:
      lo.device = link_config_.device;
      break;
    case LinkConfig::Kind::tcp:
      lo.kind = smdhost::ModbusLinkOptions::Kind::tcp;
      lo.host = link_config_.host;
      lo.port = link_config_.port;
      break;
  }
  // Must exist before the thread does: run() uses link_ without a lock.
  link_ = std::make_unique<smdhost::ModbusLink>(lo);
  thread_ = std::thread([this] { run(); });
  return true;
}

std::string Bus::sim_device() const { return sim_ ? sim_->device() : std::string(); }

// Only sets the flag and wakes both the bus thread's pause and the waiting writers; join() does
// the waiting.
void Bus::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  wake_.notify_all();
  done_cv_.notify_all();
}

// Takes mutex_ itself, so it must not be called with the lock held.
bool Bus::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

bool Bus::join(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!ended_cv_.wait_for(lock, timeout, [this] { return ended_; })) return false;
  // run() takes mutex_ again after it has set ended_, so joining with the lock held would
  // deadlock.
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  return true;
}

bool Bus::ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

bool Bus::all_ok() const {
  for (const Unit* u : units_)
    if (!u->status().last_round_ok) return false;
  return true;
}

WriteOutcome Bus::write(Unit& unit, const WriteRequest& request, const std::string& who,
                        std::chrono::milliseconds deadline) {
  // Shared ownership, because write() may give up waiting while the bus thread still has to fill
  // in the outcome.
  auto job = std::make_shared<Job>();
  job->unit = &unit;
  job->request = request;
  job->who = who;
  job->deadline = std::chrono::steady_clock::now() + deadline;
  std::unique_lock<std::mutex> lock(mutex_);
  // Once ended_ is set nobody would take the job from the queue. The outcome keeps its default
  // result, cancelled.
  if (stop_ || ended_) {
    WriteOutcome o;
    o.reason = "the agent is ending";
    finish(*job, o);
    lock.unlock();
    log_outcome(*job);
    return job->outcome;
  }
  jobs_.push_back(job);
  // Cuts short the pause between cycles; during a cycle the job waits for the round under way to
  // finish.
  wake_.notify_all();
  done_cv_.wait_until(lock, job->deadline,
                      [&] { return job->state != Job::State::queued || stop_; });
  // A job turns on_wire only under this lock, so one that is still queued can be withdrawn with
  // certainty that it will not be sent. If run() has already moved it out of jobs_, the search
  // finds nothing and finish() alone settles it.
  if (job->state == Job::State::queued) {
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
      if (*it == job) {
        jobs_.erase(it);
        break;
      }
    WriteOutcome o;
    o.reason = stop_ ? "the agent is ending"
                     : "the bus was not free within " + std::to_string(deadline.count()) + " ms";
    finish(*job, o);
    lock.unlock();
    log_outcome(*job);
    return job->outcome;
  }
  // On the wire: its exchange ends within the link's time-out for every try, after the line
  // has settled (up to four time-outs) from an exchange before.
  const auto bound = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long long>(link_config_.timeout_ms) *
                                               (link_config_.retries + 1 + 4)) +
                     std::chrono::seconds(1);
  // With a time-out of 500 ms and 2 retries the bound is 500 * 7 ms plus 1 s, so 4.5 s.
  done_cv_.wait_until(lock, bound, [&] { return job->state == Job::State::done || stop_; });
  // Tested before anything else, so an outcome that arrives together with a stop is still
  // returned.
  if (job->state == Job::State::done) return job->outcome;
  // A separate outcome for this caller: the job's own belongs to the bus thread, which will still
  // complete and log it.
  WriteOutcome o;
  o.result = WriteOutcome::Result::in_doubt;
  o.sent = true;
  o.reason = std::string(stop_ ? "the agent is ending" : "no outcome in time") +
             " while the write is on the wire; its outcome will be logged";
  return o;
}

void Bus::finish(Job& job, WriteOutcome outcome) {
  job.outcome = std::move(outcome);
  job.state = Job::State::done;
  // All writers share this condition variable, so all are woken and each checks its own job.
  done_cv_.notify_all();
}

// Reads the job without the lock, so call it only once the job is done and its outcome no longer
// changes.
void Bus::log_outcome(const Job& job) {
  const WriteOutcome& o = job.outcome;
  say(job.who + ": " + (job.request.multi ? "write-multi " : "write ") + write_text(job.request) +
      ": " + result_name(o.result) + ", write_status_ " + std::to_string(o.write_status) +
      (o.reason.empty() ? "" : ": " + o.reason));
}

void Bus::run() {
  for (Unit* u : units_) restore(*u);
  std::vector<unsigned> done(units_.size(), 0);
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(settings_.interval));
  while (!stopping()) {
    const auto cycle_start = std::chrono::steady_clock::now();
    // With rounds at 0 this stays false and only stop() ends the loop. Otherwise it survives a
    // cycle only if no unit has rounds left.
    bool all_done = settings_.rounds != 0;
    for (std::size_t i = 0; i < units_.size() && !stopping(); ++i) {
      // Serving writes before each unit means a write waits for one round at most, not for a whole
      // cycle.
      run_writes();
      if (settings_.rounds != 0 && done[i] >= settings_.rounds) continue;
      round(i);
      if (++done[i] < settings_.rounds) all_done = false;
    }
    run_writes();
    if (all_done) break;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stop_) break;
      if (!jobs_.empty()) {
        // run_writes() locks mutex_ itself and may spend seconds on the wire.
        lock.unlock();
        run_writes();
        lock.lock();
        continue;
      }
      // The end is fixed from the cycle's start, so early wake-ups do not stretch it: with an
      // interval of 1 s, a cycle of 0.3 s pauses 0.7 s, and one of 2 s does not pause. The queue
      // is checked under the same lock, so a new job cannot slip by unnoticed.
      if (wake_.wait_until(lock, cycle_start + interval) == std::cv_status::timeout) break;
    }
  }
  std::deque<std::shared_ptr<Job>> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Emptying the queue and setting ended_ in one locked step leaves no gap in which write()
    // could queue a job that is never answered.
    left.swap(jobs_);
    ended_ = true;
  }
  for (auto& job : left) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Its waiter, woken by the stop, may have finished and logged it already.
      if (job->state == Job::State::done) continue;
      WriteOutcome o;
      o.reason = "the agent is ending";
      finish(*job, o);
    }
    log_outcome(*job);
  }
  link_->close();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_cv_.notify_all();
  }
  // Runs on the bus thread with no lock held, so the callback may call ended() but must not join
  // this bus.
  if (on_end_) on_end_();
}

void Bus::restore(Unit& unit) {
  if (!unit.history.is_open()) return;
  std::string record, from;
  if (!History::last_record(unit.history.path(), record, from)) return;
  std::uint32_t data_id = 0;
  // The record starts with its data id; one written under another id is not loaded into this unit.
  std::memcpy(&data_id, record.data(), sizeof data_id);
  if (data_id != unit.config().data_id) {
    say("unit " + unit.name() + ": not restoring from " + from + ": its last record is of data id " +
        std::to_string(data_id) + ", not " + std::to_string(unit.config().data_id));
    return;
  }
  const double round_time = stamp_time(record);
  if (unit.device().LoadFromCache(record.data(), static_cast<int>(record.size())) != 1) {
    say("unit " + unit.name() + ": the driver refused the record of " + from);
    return;
  }
  // Anything left here would be appended to the history again by the first round and pass for its
  // delivery.
  unit.take_delivered();  // the host had it already
  unit.restored(record, round_time);
  say("unit " + unit.name() + ": restored the last record of " + from);
}

namespace {
// Passes exchanges on and remembers the last request, so that a failure can say which it was.
// Counts the attempts the link retried, by why they failed.
class NamingLink : public smdhost::Link {
 public:
  NamingLink(smdhost::ModbusLink& inner, Unit& unit) : inner_(inner), unit_(unit) {}
  bool exchange(int slave, const smdhost::Request& request, std::vector<std::uint16_t>& regs,
                std::string& reason) override {
    // Noted before the exchange, so that last() also names a request that fails.
    last_function = request.function;
    last_address = request.address;
    last_count = request.count;
    const bool ok = inner_.exchange(slave, request, regs, reason);
    // These are the failed tries the link repeated; the final result of the exchange is counted by
    // round() or carry_out().
    for (const std::string& why : inner_.retried()) {
      unit_.count_retry(classify_failure(why));
      ++retried;
    }
    return ok;
  }
  std::string last() const {
    return (last_function == 3 ? "read(" : last_function == 6 ? "write(" : "write_multi(") +
           std::to_string(last_address) + ", " + std::to_string(last_count) + ")";
  }
  int last_function = 0, last_address = 0, last_count = 0;
  unsigned retried = 0;

 private:
  smdhost::ModbusLink& inner_;
  Unit& unit_;
};

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", s);
  return buf;
}
}  // namespace

// Lets the driver issue one request after another until it has none left, then stores what it
// delivered. The round counts as good only if no exchange failed and at least one record came out.
void Bus::round(std::size_t index) {
  Unit& unit = *units_[index];
  const double start = unix_now();
  const auto t0 = std::chrono::steady_clock::now();
  const auto cut_off = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(budgets_[index]));
  NamingLink link(*link_, unit);
  SPModbus& dev = unit.device();
  dev.RefreshStatus();
  int exchanges = 0;
  std::string failure;
  bool over_budget = false;
  for (;;) {
    // A round at 9600 baud takes seconds: an ending agent leaves it between two exchanges.
    if (stopping()) return;
    if (exchanges == kMaxExchangesPerRound) {
      failure = "the driver did not end its round after " + std::to_string(exchanges) + " exchanges";
      break;
    }
    // The budget is checked between exchanges, so the first one is always tried and the last may
    // run past the limit.
    if (exchanges > 0 && std::chrono::steady_clock::now() >= cut_off) {
      // The other units of the bus wait while this one takes its time: it tries again next cycle,
      // from the start, and the driver hears of it as of a failed exchange.
      smdhost::take_request(dev);
      dev.on_error();
      over_budget = true;
      failure = "over its round budget of " + seconds_text(budgets_[index]) + " s after " +
                std::to_string(exchanges) + " exchanges (" + std::to_string(link.retried) +
                " retried)";
      break;
    }
    std::string reason;
    const smdhost::Step step = smdhost::perform(dev, link, &reason);
    // Idle means the driver has no further request, which is the normal end of a round.
    if (step == smdhost::Step::Idle) break;
    ++exchanges;
    if (step == smdhost::Step::Failed) {
      unit.count_exchange(classify_failure(reason));
      failure = link.last() + ": " + reason;
      break;
    }
    unit.count_exchange(ExchangeResult::ok);
  }
  const double duration =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Taken after a failed round too, so records delivered before the failure still reach the
  // history.
  std::vector<std::string> delivered = unit.take_delivered();
  for (const std::string& record : delivered) {
    std::string error;
    unit.history.append(record.data(), record.size(), error);
    if (!error.empty()) say("unit " + unit.name() + ": " + error);  // only when it changes
  }
  if (failure.empty() && delivered.empty())
    failure = "no record delivered after " + std::to_string(exchanges) + " exchanges";
  const bool ok = failure.empty();
  // The record pointer refers to the local vector and is valid only during this call.
  unit.round_ended(ok, start, start + duration, failure,
                   delivered.empty() ? nullptr : &delivered.back(), over_budget);
  // Said once per change, not once per round: a journal of a unit that is down for a week is
  // one line.
  const int state = ok ? 1 : 0;
  // From -1 the message is "up", from 0 it is "up again". A new reason while the unit stays down
  // is not logged.
  if (state != link_state_[index]) {
    if (ok)
      say("unit " + unit.name() + ": up" + (link_state_[index] == 0 ? " again" : ""));
    else
      say("unit " + unit.name() + ": down: " + failure);
    link_state_[index] = state;
  }
}

void Bus::run_writes() {
  for (;;) {
    std::shared_ptr<Job> job;
    bool send = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // When stopping, the remaining jobs stay queued for their waiters or the end of run() to
      // cancel.
      if (jobs_.empty() || stop_) return;
      job = jobs_.front();
      jobs_.pop_front();
      // The deadline may have passed before the waiter woke to withdraw the job, so it is checked
      // again here.
      send = std::chrono::steady_clock::now() < job->deadline;
      if (send) {
        // From here on write() can no longer cancel the job, only wait for its outcome.
        job->state = Job::State::on_wire;
      } else {
        WriteOutcome o;
        o.reason = "the bus was not free before its deadline";
        finish(*job, o);
      }
    }
    if (send) {
      WriteOutcome o = carry_out(*job);
      std::lock_guard<std::mutex> lock(mutex_);
      finish(*job, std::move(o));
    }
    // Logged even if the waiter has left, which keeps the promise made with in_doubt.
    log_outcome(*job);
  }
}

WriteOutcome Bus::carry_out(Job& job) {
  SPModbus& dev = job.unit->device();
  const WriteRequest& w = job.request;
  // The driver expects the address first and the values after it: three values make four words,
  // passed as 8 bytes.
  std::vector<std::uint16_t> words{static_cast<std::uint16_t>(w.address)};
  words.insert(words.end(), w.values.begin(), w.values.end());
  WriteOutcome o;
  int out_len = 0;
  // A result of 0 means the driver accepted the request; perform() below then puts it on the wire.
  o.request_result = dev.DeviceIoControl(w.multi ? kWriteRegisters : kWriteRegister, words.data(),
                                         static_cast<int>(2 * words.size()), nullptr, 0, out_len);
  NamingLink link(*link_, *job.unit);
  smdhost::Step step = smdhost::Step::Idle;
  if (o.request_result == 0) {
    step = smdhost::perform(dev, link, &o.reason);
    if (step == smdhost::Step::Replied) job.unit->count_exchange(ExchangeResult::ok);
    if (step == smdhost::Step::Failed) job.unit->count_exchange(classify_failure(o.reason));
  }
  std::int32_t status = 0;
  out_len = 0;
  dev.DeviceIoControl(kStatusQuery, nullptr, 0, &status, static_cast<int>(sizeof status), out_len);
  // out_len was reset, so it shows whether the query was answered in full; if not, -2 stands for
  // unknown.
  o.write_status = out_len == static_cast<int>(sizeof status) ? status : -2;
  // Refused is tested first because step is still Idle then and would otherwise read as no_write.
  if (o.request_result != 0) o.result = WriteOutcome::Result::refused;
  else if (step == smdhost::Step::Failed) o.result = WriteOutcome::Result::failed;
  else if (step == smdhost::Step::Idle) o.result = WriteOutcome::Result::no_write;
  else if (o.write_status != 1) o.result = WriteOutcome::Result::not_acknowledged;
  else o.result = WriteOutcome::Result::acknowledged;
  // A reason that begins with "cannot " is taken as a failure before sending; any other failure
  // counts as sent.
  o.sent = step == smdhost::Step::Replied ||
           (step == smdhost::Step::Failed && o.reason.rfind("cannot ", 0) != 0);
  if (step == smdhost::Step::Failed && o.sent)
    o.reason += " (the request was sent: the unit may have carried it out)";
  // Drops anything delivered during the write, so the next round is judged by its own records.
  job.unit->take_delivered();
  return o;
}

}  // namespace kaldrix::agent
