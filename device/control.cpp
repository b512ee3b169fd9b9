// Control requests and value queries: register writes, the report as text or as a reference, the
// two signal requests the host handles, and the pass-on of everything else.
#include "kaldrix.h"
#include "json_nesting.h"

#include <json/reader.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

enum RequestCode : int {
  kWriteRegister = 206,
  kWriteRegisters = 210,
  kCheckSignal = 310,
  kModeSignal = 320,
  kReportText = 801,
  kReportReference = 803,
};

// The most registers one Modbus write (function 16) may carry; the unit rejects longer runs.
constexpr int kMaxWriteRegisters = 123;

// A round this many seconds old, or older, is no longer current.
constexpr std::int64_t kStaleAfterSeconds = 61;

// Input word `i`; the caller's bytes need not be aligned.
std::uint16_t input_word(const void* in, int i) {
  std::uint16_t w;
  std::memcpy(&w, static_cast<const char*>(in) + 2 * i, sizeof w);
  return w;
}

// False for bytes claimed but not passed: a negative length, or a length without a pointer.
bool input_is_sound(const void* in, int in_len) {
  return in_len >= 0 && (in != nullptr || in_len == 0);
}

// False for an answer buffer that is not there: a negative size, or a size without a pointer.
bool output_is_sound(const void* out, int out_size) {
  return out_size >= 0 && (out != nullptr || out_size == 0);
}

// The reader throws on some texts (nesting past its depth limit); such a text does not parse.
// It also recurses once per nesting level, and well before its own limit that overflows the small
// stack of a host thread, so deeply nested texts are refused before it sees them.
bool parses_as_json(const void* in, int in_len) {
  const char* begin = in_len > 0 ? static_cast<const char*>(in) : "";
  if (kaldrix::JsonNesting(begin, in_len > 0 ? static_cast<std::size_t>(in_len) : 0) >
      kaldrix::kMaxNesting)
    return false;
  Json::Reader reader;
  Json::Value value;
  try {
    return reader.parse(begin, begin + (in_len > 0 ? in_len : 0), value);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

const kaldrix::JsonText& KALDRIX::ReportText() {
  if (!report_text_kept_ || report_text_version_ != json_version_ || report_shared_) {
    report_text_kept_ = false;
    kaldrix::WriteFastWriterText(json_data_, report_text_);
    report_text_version_ = json_version_;
    report_text_kept_ = true;
  }
  return report_text_;
}

double KALDRIX::Get_Value(unsigned int, const std::string&) const {
  // The round's readiness and time as the round completion published them, never data_ready_
  // and update_time_, which the poll thread writes without a lock. Never data_mutex_ either: a
  // host may ask from inside a threshold check, while the walk holds it.
  const std::int64_t round = round_seconds_.load(std::memory_order_acquire);
  if (round == kNoRound) throw std::out_of_range("数据未就绪");
  // The age is told by the steady clock: a wall clock set back would keep old data current, one
  // set forward would make new data stale. A round whose local time was unknown is no proof that
  // the data are current.
  const std::int64_t age =
      kaldrix::clock::steady_seconds() - round_steady_.load(std::memory_order_relaxed);
  if (round == kRoundTimeUnknown || age >= kStaleAfterSeconds) throw std::out_of_range("数据已超时");
  throw std::out_of_range("不支持变量");
}

int KALDRIX::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_size,
                             int& out_len) {
  std::cout << "KALDRIX::DeviceIoControl " << code << std::endl;

  int mode = 1;
  switch (code) {
    case kWriteRegister:
    case kWriteRegisters:
    case kCheckSignal:
    case kModeSignal: {
      // These end the round under way whatever becomes of them. The state change and the write
      // it sends are one step of the poll state machine: no reply handled on another thread, no
      // round started there, comes between them.
      std::lock_guard<std::recursive_mutex> poll(poll_mutex_);
      mode = b_mode_;  // InitSetting changes it under this lock
      poll_state_ = code;
      write_status_ = -1;
      // Whatever an earlier write expected, no reply may now acknowledge it: a reply still on its
      // way would be taken for a write that this request refuses or has not sent.
      write_expect_ = kNoWrite;
      OpenPort();
      if (code == kWriteRegister) {
        if (in == nullptr || in_len < 4) return -1;
        write_expect_ = input_word(in, 1);
        modbus_write_register(input_word(in, 0), write_expect_);
        return 0;
      }
      if (code == kWriteRegisters) {
        if (in == nullptr || in_len < 4) return -1;
        const int count = in_len / 2 - 1;
        if (count > kMaxWriteRegisters) return -1;
        std::uint16_t values[kMaxWriteRegisters];
        for (int i = 0; i < count; ++i) values[i] = input_word(in, i + 1);
        write_expect_ = count;
        modbus_write_registers(input_word(in, 0), count, values);
        return 0;
      }
      break;
    }
    default:
      break;
  }

  switch (code) {
    case kCheckSignal:
      if (!input_is_sound(in, in_len) || !parses_as_json(in, in_len)) return -1;
      return SMDVDevice::DeviceIoControl(code, in, in_len, out, out_size, out_len);
    case kModeSignal:
      if (!input_is_sound(in, in_len)) return -1;
      if (mode != 1 && !parses_as_json(in, in_len)) return -1;
      return SMDVDevice::DeviceIoControl(code, in, in_len, out, out_size, out_len);
    case kReportText: {
      // From inside a host call of a threshold walk on this thread: the walk holds the report's
      // lock, and waiting for it would never end.
      if (InWalkOnThisThread()) {
        out_len = 0;
        return -1;
      }
      GenJsonData();
      const int capacity = output_is_sound(out, out_size) ? out_size : 0;
      // A round completing on another thread rebuilds the report in place.
      std::lock_guard<std::mutex> lock(data_mutex_);
      const kaldrix::JsonText& text = ReportText();
      out_len = static_cast<int>(text.size());
      if (text.size() > static_cast<std::size_t>(capacity)) return -1;
      text.CopyTo(static_cast<char*>(out));
      return 0;
    }
    case kReportReference: {
      if (InWalkOnThisThread()) {
        out_len = 0;
        return -1;
      }
      GenJsonData();
      const int capacity = output_is_sound(out, out_size) ? out_size : 0;
      out_len = static_cast<int>(sizeof(void*));
      if (capacity < static_cast<int>(sizeof(void*))) return -1;
      {
        std::lock_guard<std::mutex> lock(data_mutex_);
        report_shared_ = true;
      }
      const void* report = &json_data_;
      std::memcpy(out, &report, sizeof report);
      return 0;
    }
    default: {
      if (!output_is_sound(out, out_size)) {
        out_len = 0;
        return -1;
      }
      const std::int32_t status = write_status_.load();
      if (out_size >= static_cast<int>(sizeof status)) {
        std::memcpy(out, &status, sizeof status);
        out_len = static_cast<int>(sizeof status);
      } else {
        out_len = 0;
      }
      return SMDVDevice::DeviceIoControl(code, in, in_len, out, out_size, out_len);
    }
  }
}
