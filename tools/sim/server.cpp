// The serving loop. libmodbus frames the requests (length by function code,
// CRC, byte timeouts); replies are built by execute() and reply_writes() and
// written here, so that a fault can shape every byte of them.
#include "sim.h"

#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace kaldrix::sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxClients = 16;
// A reply the line will not take within this time is discarded, so that a
// master which stops reading cannot wedge the server.
constexpr int kWriteTimeoutMs = 1000;
// Longest pause allowed inside one request. A unit on a line ends a frame
// after 3.5 characters of silence (4 ms at 9600 baud); this leaves room for
// USB adapters. It must stay well below a master's response timeout, or the
// rest of a damaged frame swallows the master's retries.
constexpr std::uint32_t kRtuByteTimeoutUs = 50000;
constexpr std::uint32_t kTcpByteTimeoutUs = 200000;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Errors that mean the bytes received were not a request, as opposed to the
// link itself failing.
bool is_protocol_error(int e) { return e == ETIMEDOUT || e >= MODBUS_ENOBASE; }

std::string damage(int e) { return e == ETIMEDOUT ? "the frame stopped short" : modbus_strerror(e); }

void set_flags(int fd, int add) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | add);
}

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Both ends of the pty raw: no echo, no line editing, no newline translation,
// or replies would come back as requests and binary data would be mangled.
void make_raw(int fd) {
  termios t;
  if (::tcgetattr(fd, &t) != 0) return;
  ::cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(fd, TCSANOW, &t);
}

unsigned word(const std::uint8_t* p) { return (unsigned{p[0]} << 8) | p[1]; }

enum class Sent { ok, stopped, timed_out, failed };

}  // namespace

// One unit on the link: its address, its registers and the faults it shows.
struct UnitState {
  UnitState(const Unit& u) : slave(u.slave), faults(u.faults), image(u.image) {}
  int slave;
  Faults faults;
  Image image;  // under Impl::image_mu
  std::atomic<std::uint64_t> requests{0};
};

// A reply that the late fault holds back until the next request arrives on its link.
struct Held {
  int out;
  bool socket;
  std::string which;
  std::vector<std::vector<std::uint8_t>> writes;
};

struct Server::Impl {
  Impl(Link l, const std::vector<Unit>& us) : link(std::move(l)) {
    for (const Unit& u : us) units.push_back(std::make_unique<UnitState>(u));
    int p[2];
    if (::pipe(p) == 0) {
      wake_r = p[0];
      wake_w = p[1];
      set_cloexec(wake_r);
      set_cloexec(wake_w);
      set_flags(wake_w, O_NONBLOCK);
    }
  }

  ~Impl() {
    stop();
    if (thread.joinable()) thread.join();
    close_all();
    if (wake_r >= 0) ::close(wake_r);
    if (wake_w >= 0) ::close(wake_w);
  }

  void stop() {
    stopping.store(true);
    if (wake_w >= 0) {
      const char c = 1;
      // The pipe is never drained: once written, every wait sees it.
      [[maybe_unused]] ssize_t n = ::write(wake_w, &c, 1);
    }
  }

  void note(const std::string& line) {
    if (log) log(line);
  }

  std::string endpoint() const {
    const bool v6 = link.host.find(':') != std::string::npos;
    return (v6 ? "[" + link.host + "]" : link.host) + ":" + std::to_string(port);
  }

  // ---- opening ----

  bool open(std::string& err) {
    if (opened) return true;
    if (wake_r < 0) {
      err = "cannot create the stop pipe";
      return false;
    }
    if (units.empty()) {
      err = "no unit to serve";
      return false;
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
      const UnitState& u = *units[i];
      if (u.slave < 1 || u.slave > 247) {
        err = "slave address " + std::to_string(u.slave) + " is not 1-247";
        return false;
      }
      for (std::size_t j = 0; j < i; ++j) {
        if (units[j]->slave == u.slave) {
          err = "slave address " + std::to_string(u.slave) + " is given twice";
          return false;
        }
      }
      if (link.kind == Link::Kind::tcp && u.faults.bad.active() && u.faults.bad_mode == Bad::bad_crc) {
        err = "bad-crc applies to RTU links only: a TCP frame has no CRC";
        return false;
      }
    }
    bool ok = false;
    switch (link.kind) {
      case Link::Kind::pty: ok = open_pty(err); break;
      case Link::Kind::serial: ok = open_serial(err); break;
      case Link::Kind::tcp: ok = open_tcp(err); break;
    }
    if (!ok) {
      close_all();
      return false;
    }
    modbus_set_byte_timeout(ctx, 0, link.kind == Link::Kind::tcp ? kTcpByteTimeoutUs : kRtuByteTimeoutUs);
    opened = true;
    return true;
  }

  bool open_pty(std::string& err) {
    const int m = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0) {
      err = "cannot create a pseudo-terminal: " + errno_text(errno);
      return false;
    }
    fd = m;
    set_cloexec(m);
    char name[128];
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
      err = "cannot set up the pseudo-terminal: " + errno_text(errno);
      return false;
    }
    device = name;
    // Holding the slave end open keeps the pty alive and quiet between
    // masters: without it the master end reports a hang-up whenever no client
    // has the device open.
    pty_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty_slave < 0) {
      err = device + ": cannot open: " + errno_text(errno);
      return false;
    }
    make_raw(pty_slave);
    make_raw(m);
    set_flags(m, O_NONBLOCK);
    ctx = modbus_new_rtu(name, link.baud, link.parity, 8, link.stop_bits);
    if (ctx == nullptr) {
      err = device + ": " + modbus_strerror(errno);
      return false;
    }
    modbus_set_socket(ctx, m);
    return link.path.empty() || make_link(err);
  }

  bool make_link(std::string& err) {
    const std::string& path = link.path;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      err = path + ": exists and is not a symbolic link, not replacing it";
      return false;
    }
    // Made aside and renamed over, so that a stale link from an earlier run
    // is replaced in one step.
    const std::string tmp = path + ".new" + std::to_string(::getpid()) + "-" +
                            std::to_string(reinterpret_cast<std::uintptr_t>(this));
    ::unlink(tmp.c_str());
    if (::symlink(device.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
      err = path + ": cannot create the link: " + errno_text(errno);
      ::unlink(tmp.c_str());
      return false;
    }
    made_link = path;
    return true;
  }

  bool open_serial(std::string& err) {
    device = link.path;
    ctx = modbus_new_rtu(device.c_str(), link.baud, link.parity, 8, link.stop_bits);
    if (ctx == nullptr) {
      err = device + ": " + modbus_strerror(errno);
      return false;
    }
    if (modbus_connect(ctx) != 0) {
      err = device + ": cannot open: " + errno_text(errno);
      modbus_free(ctx);
      ctx = nullptr;
      return false;
    }
    serial_connected = true;
    fd = modbus_get_socket(ctx);
    set_cloexec(fd);
    set_flags(fd, O_NONBLOCK);
    return true;
  }

  bool open_tcp(std::string& err) {
    port = link.port;
    const std::string service = std::to_string(link.port);
    // libmodbus does not say why a name did not resolve; ask first.
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int gai = ::getaddrinfo(link.host.c_str(), service.c_str(), &hints, &found);
    if (gai != 0) {
      err = "cannot listen on " + endpoint() + ": " + ::gai_strerror(gai);
      return false;
    }
    ::freeaddrinfo(found);
    ctx = modbus_new_tcp_pi(link.host.c_str(), service.c_str());
    if (ctx == nullptr) {
      err = "cannot serve on " + endpoint() + ": " + modbus_strerror(errno);
      return false;
    }
    listen_fd = modbus_tcp_pi_listen(ctx, 8);
    if (listen_fd < 0) {
      err = "cannot listen on " + endpoint() + ": " + errno_text(errno);
      return false;
    }
    set_cloexec(listen_fd);
    set_flags(listen_fd, O_NONBLOCK);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      if (ss.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      else if (ss.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    return true;
  }

  void close_all() {
    for (int c : clients) ::close(c);
    clients.clear();
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
    if (ctx != nullptr) {
      if (serial_connected) {
        modbus_close(ctx);  // also puts the line settings back
      } else {
        modbus_set_socket(ctx, -1);
        if (fd >= 0) ::close(fd);
      }
      modbus_free(ctx);
      ctx = nullptr;
    } else if (fd >= 0) {
      ::close(fd);
    }
    fd = -1;
    serial_connected = false;
    if (pty_slave >= 0) ::close(pty_slave);
    pty_slave = -1;
    if (!made_link.empty()) {
      // Only our own link: another run may have taken the name over since.
      char target[PATH_MAX];
      const ssize_t n = ::readlink(made_link.c_str(), target, sizeof target - 1);
      if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == device)
        ::unlink(made_link.c_str());
      made_link.clear();
    }
  }

  // ---- serving ----

  bool serve(std::string& err) {
    if (!open(err)) return false;
    return link.kind == Link::Kind::tcp ? serve_tcp(err) : serve_rtu(err);
  }

  // Waits `ms`; false when stop() came first.
  bool pause(unsigned ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopping.load()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return true;
      pollfd p{wake_r, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
    return false;
  }

  Sent send_all(int out, bool socket, const std::vector<std::uint8_t>& bytes) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = socket ? ::send(out, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                               : ::write(out, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Sent::timed_out;
        pollfd p[2] = {{out, POLLOUT, 0}, {wake_r, POLLIN, 0}};
        ::poll(p, 2, static_cast<int>(left.count()) + 1);
        if (p[1].revents != 0) return Sent::stopped;
        continue;
      }
      write_errno = n < 0 ? errno : EIO;
      return Sent::failed;
    }
    return Sent::ok;
  }

  UnitState* unit_at(int address) {
    for (auto& u : units)
      if (u->slave == address) return u.get();
    return nullptr;
  }

  Sent send_writes(int out, bool socket, const std::vector<std::vector<std::uint8_t>>& writes,
                   unsigned split_pause_ms) {
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (writes[i].empty()) continue;
      if (i > 0 && !pause(split_pause_ms)) return Sent::stopped;
      const Sent s = send_all(out, socket, writes[i]);
      if (s != Sent::ok) return s;
    }
    return Sent::ok;
  }

  // The replies held back for `out`, taken out of the queue: they go to the master ahead of
  // whatever this request brings, in the same write, so that on a pty the master finds both at
  // once as it would on a line where one follows the other without a pause.
  std::vector<std::uint8_t> take_held(int out) {
    std::vector<std::uint8_t> bytes;
    for (auto it = held.begin(); it != held.end();) {
      if (it->out != out) {
        ++it;
        continue;
      }
      note(it->which + ": late reply sent");
      const std::vector<std::uint8_t> b = join(it->writes);
      bytes.insert(bytes.end(), b.begin(), b.end());
      it = held.erase(it);
    }
    return bytes;
  }

  void forget_held(int out) {
    held.erase(std::remove_if(held.begin(), held.end(), [out](const Held& h) { return h.out == out; }),
               held.end());
  }

  static std::vector<std::uint8_t> join(const std::vector<std::vector<std::uint8_t>>& writes) {
    std::vector<std::uint8_t> all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

  Sent answer(const std::uint8_t* adu, int length, int out, bool socket) {
    // The unit's own time to answer, before anything it sends for this request.
    if (link.turnaround_ms != 0 && !pause(link.turnaround_ms)) return Sent::stopped;
    std::vector<std::uint8_t> late = take_held(out);
    // What this request brings goes out behind the late replies; where it brings nothing, they
    // go alone.
    std::vector<std::vector<std::uint8_t>> writes;
    unsigned split_pause_ms = 0;
    const Sent held_back = respond(adu, length, out, socket, writes, split_pause_ms, late);
    if (held_back != Sent::ok) return held_back;
    if (!late.empty()) {
      if (writes.empty()) writes.emplace_back();
      writes.front().insert(writes.front().begin(), late.begin(), late.end());
    }
    return send_writes(out, socket, writes, split_pause_ms);
  }

  // The writes that answer one request (none for a dropped, held or unaddressed one). A delay is
  // waited out here; `late` is sent before it, since it was due before this request came.
  Sent respond(const std::uint8_t* adu, int length, int out, bool socket,
               std::vector<std::vector<std::uint8_t>>& writes, unsigned& split_pause_ms,
               std::vector<std::uint8_t>& late) {
    const Framing framing = socket ? Framing::tcp : Framing::rtu;
    const int offset = socket ? modbus_get_header_length(ctx) : 1;
    const int checksum = framing == Framing::rtu ? 2 : 0;
    if (length < offset + 1 + checksum) return Sent::ok;
    const std::uint8_t address = adu[offset - 1];
    const std::uint8_t* pdu = adu + offset;
    const std::size_t pdu_length = static_cast<std::size_t>(length - offset - checksum);
    const std::uint8_t function = pdu[0];

    if (framing == Framing::rtu && address == 0) {
      // Broadcast: every unit carries out a write and nobody answers.
      if (function == 6 || function == 16) {
        std::lock_guard<std::mutex> lock(image_mu);
        for (auto& u : units) execute(u->image, pdu, pdu_length);
      }
      return Sent::ok;
    }
    UnitState* u = unit_at(address);
    // Over TCP a lone unit also answers the ids that mean "whoever is at this address".
    if (u == nullptr && framing == Framing::tcp && units.size() == 1 && (address == 0 || address == 0xFF))
      u = units.front().get();
    if (u == nullptr) {
      note("ignored a request for " + std::string(socket ? "unit " : "slave ") + std::to_string(address));
      return Sent::ok;
    }
    const Faults& faults = u->faults;

    Request r{};
    r.number = ++u->requests;
    r.slave = u->slave;
    r.function = function;
    r.address = static_cast<std::uint16_t>(pdu_length >= 3 ? word(pdu + 1) : 0);
    if (function == 6)
      r.count = 1;
    else if (pdu_length >= 5 && (function == 3 || function == 4 || function == 16))
      r.count = static_cast<std::uint16_t>(word(pdu + 3));
    const std::string which =
        (units.size() > 1 ? "slave " + std::to_string(u->slave) + " " : std::string()) + "request " +
        std::to_string(r.number);

    const bool drop = faults.drop.hits(r.number);
    const bool refuse = !drop && faults.exception.hits(r.number);
    std::vector<std::uint8_t> reply;
    {
      std::lock_guard<std::mutex> lock(image_mu);
      if (hook) hook(r, u->image);
      reply = refuse ? exception_pdu(function, faults.exception_code) : execute(u->image, pdu, pdu_length);
    }
    if (drop) {
      note(which + ": reply dropped");
      return Sent::ok;
    }
    if (refuse) note(which + ": refused with exception " + std::to_string(faults.exception_code));
    if (faults.delay.hits(r.number)) {
      note(which + ": reply delayed " + std::to_string(faults.delay_ms) + " ms");
      if (!late.empty()) {
        const Sent s = send_all(out, socket, late);
        late.clear();
        if (s != Sent::ok) return s;
      }
      if (!pause(faults.delay_ms)) return Sent::stopped;
    }
    const Bad mode = faults.bad.hits(r.number) ? faults.bad_mode : Bad::none;
    if (mode != Bad::none) note(which + ": reply sent as " + bad_name(mode));
    const std::uint16_t transaction = static_cast<std::uint16_t>(framing == Framing::tcp ? word(adu) : 0);
    writes = reply_writes(framing, address, transaction, reply, mode);
    split_pause_ms = faults.split_pause_ms;
    if (faults.duplicate.hits(r.number)) {
      note(which + ": reply sent twice");
      // Back to back in one write, as a repeater or a confused gateway sends them.
      if (writes.size() == 1)
        writes[0] = join({writes[0], writes[0]});
      else
        for (std::size_t i = 0, n = writes.size(); i < n; ++i) writes.push_back(writes[i]);
    }
    if (faults.late.hits(r.number)) {
      note(which + ": reply held until the next request");
      held.push_back({out, socket, which, std::move(writes)});
      writes.clear();
    }
    return Sent::ok;
  }

  bool serve_rtu(std::string& err) {
    while (!stopping.load()) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_r, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        err = "poll: " + errno_text(errno);
        return false;
      }
      if (p[1].revents != 0) break;
      if (p[0].revents & (POLLERR | POLLNVAL)) {
        err = device + ": the line reports an error";
        return false;
      }
      if (p[0].revents & POLLIN) {
        if (!receive_rtu(err)) return false;
      } else if (p[0].revents & POLLHUP) {
        if (link.kind == Link::Kind::serial) {
          err = device + ": the line hung up";
          return false;
        }
        pause(50);  // a pty between masters; do not spin
      }
    }
    return true;
  }

  enum class Frame { ok, damaged, stopped, failed };

  // Reads one request from the line as a unit does: its length follows from the function code,
  // and a pause longer than the byte timeout ends it short. Frames for every slave are read
  // whole, so that the line stays in step whoever they are for.
  Frame read_rtu_frame(std::vector<std::uint8_t>& adu, std::string& why, std::string& err) {
    adu.clear();
    std::size_t need = 2;
    bool length_known = false;
    while (adu.size() < need) {
      std::uint8_t buf[MODBUS_RTU_MAX_ADU_LENGTH];
      const ssize_t n = ::read(fd, buf, need - adu.size());
      if (n > 0) {
        adu.insert(adu.end(), buf, buf + n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        err = device + ": " + errno_text(errno);
        return Frame::failed;
      } else {
        if (n == 0 && link.kind == Link::Kind::serial) {
          err = device + ": the line hung up";
          return Frame::failed;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_r, POLLIN, 0}};
        const int rc = ::poll(p, 2, static_cast<int>(kRtuByteTimeoutUs / 1000));
        if (rc < 0 && errno == EINTR) continue;
        if (p[1].revents != 0) return Frame::stopped;
        if (rc == 0 || (p[0].revents & POLLIN) == 0) {
          if (adu.empty()) return Frame::ok;  // woken with nothing to read
          why = "the frame stopped short";
          return Frame::damaged;
        }
        continue;
      }
      if (adu.size() < need) continue;
      if (!length_known) {
        // Lengths as libmodbus frames requests: fixed fields after the function, then the
        // data bytes those fields announce, then the CRC.
        const std::uint8_t f = adu[1];
        std::size_t meta = 0, count_at = 0;
        if (f >= 1 && f <= 6) meta = 4;
        else if (f == 15 || f == 16) meta = 5, count_at = 6;
        else if (f == 0x16) meta = 6;
        else if (f == 0x17) meta = 9, count_at = 10;
        if (count_at != 0 && adu.size() < count_at + 1) {
          need = count_at + 1;
          continue;
        }
        need = 2 + meta + (count_at != 0 ? adu[count_at] : 0) + 2;
        length_known = true;
        if (need > MODBUS_RTU_MAX_ADU_LENGTH) {
          why = modbus_strerror(EMBBADDATA);
          return Frame::damaged;
        }
      }
    }
    const std::uint16_t crc = crc16(adu.data(), adu.size() - 2);
    if (adu[adu.size() - 2] != (crc & 0xFF) || adu[adu.size() - 1] != (crc >> 8)) {
      why = modbus_strerror(EMBBADCRC);
      return Frame::damaged;
    }
    return Frame::ok;
  }

  bool receive_rtu(std::string& err) {
    std::vector<std::uint8_t> adu;
    std::string why;
    switch (read_rtu_frame(adu, why, err)) {
      case Frame::failed: return false;
      case Frame::stopped: return true;
      case Frame::damaged:
        note("ignored a damaged request: " + why);
        modbus_flush(ctx);
        return true;
      case Frame::ok: break;
    }
    if (adu.empty()) return true;
    switch (answer(adu.data(), static_cast<int>(adu.size()), fd, false)) {
      case Sent::failed:
        err = device + ": cannot write: " + errno_text(write_errno);
        return false;
      case Sent::timed_out:
        note("the line took no reply for " + std::to_string(kWriteTimeoutMs) + " ms, discarded");
        ::tcflush(fd, TCOFLUSH);
        break;
      default:
        break;
    }
    return true;
  }

  bool serve_tcp(std::string& err) {
    std::vector<pollfd> p;
    std::vector<int> gone;
    while (!stopping.load()) {
      p.assign({{wake_r, POLLIN, 0}, {listen_fd, POLLIN, 0}});
      for (int c : clients) p.push_back({c, POLLIN, 0});
      if (::poll(p.data(), p.size(), -1) < 0) {
        if (errno == EINTR) continue;
        err = "poll: " + errno_text(errno);
        return false;
      }
      if (p[0].revents != 0) break;
      if (p[1].revents & (POLLERR | POLLNVAL)) {
        err = endpoint() + ": the listening socket failed";
        return false;
      }
      if (p[1].revents & POLLIN) accept_client();
      gone.clear();
      for (std::size_t i = 2; i < p.size(); ++i) {
        if (p[i].revents == 0) continue;
        if (!(p[i].revents & POLLIN) || !receive_tcp(p[i].fd)) gone.push_back(p[i].fd);
        if (stopping.load()) break;
      }
      for (int c : gone) {
        forget_held(c);
        ::close(c);
        clients.erase(std::find(clients.begin(), clients.end(), c));
        note("connection closed");
      }
    }
    return true;
  }

  void accept_client() {
    const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        note("cannot accept a connection: " + errno_text(errno));
        pause(100);  // the backlog stays readable; do not spin
      }
      return;
    }
    if (clients.size() >= kMaxClients) {
      note("refused a connection: " + std::to_string(kMaxClients) + " already open");
      ::close(c);
      return;
    }
    const int one = 1;
    // Each write goes out as written, so that a split reply really is split.
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    clients.push_back(c);
    note("connection accepted");
  }

  // False when the connection is to be closed.
  bool receive_tcp(int client) {
    modbus_set_socket(ctx, client);
    std::uint8_t adu[MODBUS_TCP_MAX_ADU_LENGTH];
    errno = 0;
    const int rc = modbus_receive(ctx, adu);
    if (rc > 0) {
      const Sent s = answer(adu, rc, client, true);
      return s == Sent::ok || s == Sent::stopped;
    }
    if (rc == 0) return true;
    const int e = errno;
    if (e == EINTR || e == EAGAIN) return true;
    // A TCP stream has no frame marker to find the next request by, so a
    // damaged one ends the connection, as Modbus TCP servers do.
    if (is_protocol_error(e)) note("closing a connection after a damaged request: " + damage(e));
    return false;
  }

  Link link;
  std::vector<std::unique_ptr<UnitState>> units;
  std::vector<Held> held;  // serving thread only

  mutable std::mutex image_mu;
  std::function<void(const Request&, Image&)> hook;
  std::function<void(const std::string&)> log;

  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> requests{0};
  int wake_r = -1, wake_w = -1;

  bool opened = false;
  modbus_t* ctx = nullptr;
  int fd = -1;         // pty master or serial device
  int pty_slave = -1;
  bool serial_connected = false;
  int listen_fd = -1;
  std::vector<int> clients;
  int write_errno = 0;
  std::string device;
  std::string made_link;
  std::uint16_t port = 0;

  std::thread thread;
  std::mutex result_mu;
  bool thread_ok = true;
  std::string thread_error;
};

Server::Server(Link link, Image image, int slave, Faults faults)
    : Server(std::move(link), std::vector<Unit>{{slave, image, faults}}) {}

Server::Server(Link link, const std::vector<Unit>& units)
    : impl_(std::make_unique<Impl>(std::move(link), units)) {}

Server::~Server() = default;

bool Server::open(std::string& error) { return impl_->open(error); }
bool Server::run(std::string& error) { return impl_->serve(error); }

bool Server::start(std::string& error) {
  if (impl_->thread.joinable()) {
    error = "the server is already running";
    return false;
  }
  if (!impl_->open(error)) return false;
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] {
    std::string e;
    const bool ok = impl->serve(e);
    std::lock_guard<std::mutex> lock(impl->result_mu);
    impl->thread_ok = ok;
    impl->thread_error = e;
  });
  return true;
}

void Server::stop() { impl_->stop(); }

bool Server::join(std::string& error) {
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard<std::mutex> lock(impl_->result_mu);
  if (!impl_->thread_ok) error = impl_->thread_error;
  return impl_->thread_ok;
}

const std::string& Server::device() const { return impl_->device; }
std::uint16_t Server::port() const { return impl_->port; }
// Unit `slave`, or the first one for 0. Asking for a unit that is not served is a fault of the
// caller's own code.
UnitState& Server::unit(int slave) const {
  if (slave == 0 && !impl_->units.empty()) return *impl_->units.front();
  if (UnitState* u = impl_->unit_at(slave)) return *u;
  throw std::out_of_range("kaldrix-sim serves no slave " + std::to_string(slave));
}

std::uint64_t Server::requests(int slave) const { return unit(slave).requests.load(); }

std::vector<int> Server::slaves() const {
  std::vector<int> out;
  for (const auto& u : impl_->units) out.push_back(u->slave);
  return out;
}

Image Server::image(int slave) const {
  std::lock_guard<std::mutex> lock(impl_->image_mu);
  return unit(slave).image;
}

void Server::set_image(const Image& image, int slave) {
  std::lock_guard<std::mutex> lock(impl_->image_mu);
  unit(slave).image = image;
}

void Server::set_register(unsigned address, std::uint16_t value, int slave) {
  std::lock_guard<std::mutex> lock(impl_->image_mu);
  unit(slave).image.set(address, value);
}

void Server::on_request(std::function<void(const Request&, Image&)> hook) {
  impl_->hook = std::move(hook);
}

void Server::set_log(std::function<void(const std::string&)> log) { impl_->log = std::move(log); }

}  // namespace kaldrix::sim
