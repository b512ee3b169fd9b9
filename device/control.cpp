// Control requests and value queries.
#include "kaldrix.h"

#include <stdexcept>

double KALDRIX::Get_Value(unsigned int, const std::string&) const {
  throw std::out_of_range("数据未就绪");
}

int KALDRIX::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_size,
                             int& out_len) {
  return SMDVDevice::DeviceIoControl(code, in, in_len, out, out_size, out_len);
}
