// KALDRIX: the driver of the DC power-distribution monitoring unit.
#pragma once

#include "json_text.h"
#include "kaldrix_data.h"
#include "report_kept.h"
#include "uni_data_device.h"

#include <atomic>
#include <cstdint>
#include <string>

class KALDRIX : public kaldrix::UniDataDevice<KALDRIX_Data_t, SPModbus, 5156> {
 public:
  KALDRIX();
  ~KALDRIX() override;

  double Get_Value(unsigned int index, const std::string& name) const override;
  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_size,
                      int& out_len) override;
  int InitSetting(const Json::Value& config) override;
  using UniDataDevice::LoadFromCache;
  int LoadFromCache(const char* bytes, int length) override;
  bool RefreshStatus() override;
  int process_payload(tab_type type, unsigned int length) override;
  void RunCheckThreshold() override;
  void GenJsonData() override;

  // Report members of one block of the record; the report build is their only caller.
  void _kaldrix_Inline(const std::uint8_t* block, const char* prefix, int index, const char* line);
  void _kaldrix_Feeder(const std::uint8_t* block, const char* prefix, int index, const char* name1,
                       const char* name2, const char* name3);
  void _kaldrix_SwitchStatus(const std::uint8_t* word, const char* prefix, int number,
                             const char* number_text);

  int on_error() override;

  // Written under poll_mutex_; the write status is read without it by any request code.
  static constexpr int kNoWrite = -1;  // no write sent whose acknowledgement is awaited
  std::atomic<int> write_status_{-1};
  int write_expect_ = kNoWrite;

 private:
  // Request 801's text of the report, written under data_mutex_ and kept while json_version_
  // stays as it was; once request 803 has handed out the report's address, anyone may change the
  // report unseen, so from then on the text is written anew for every request.
  const kaldrix::JsonText& ReportText();
  kaldrix::JsonText report_text_;
  std::uint64_t report_text_version_ = 0;
  bool report_text_kept_ = false;
  bool report_shared_ = false;

  // The report's own members by slot, found in one ordered walk at the start of a build; set only
  // while the build holds data_mutex_.
  Json::Value** build_members_ = nullptr;
  // The same members and the record they show, kept from build to build under data_mutex_ until
  // the report's address is handed out.
  kaldrix::ReportKept report_kept_;
};
