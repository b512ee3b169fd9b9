// The JSON data report of the last completed round.
#include "kaldrix.h"

void KALDRIX::GenJsonData() {}

void KALDRIX::_kaldrix_Inline(const std::uint8_t*, const char*, int, const char*) {}
void KALDRIX::_kaldrix_Feeder(const std::uint8_t*, const char*, int, const char*, const char*,
                              const char*) {}
void KALDRIX::_kaldrix_SwitchStatus(const std::uint8_t*, const char*, int, const char*) {}
