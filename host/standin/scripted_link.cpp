// The scripted in-memory unit of the tests.
#include "standin.h"

#include <algorithm>

namespace smdhost {

// Answers requests from a register image of 65536 zeroed words; every exchange is counted and
// passed to the optional hook before it fails by script or touches the image.
ScriptedLink::ScriptedLink() : image(65536, 0) {}

bool ScriptedLink::exchange(int, const Request& request, std::vector<std::uint16_t>& regs,
                            std::string& reason) {
  ++exchanges;
  if (keep_log) log.push_back(request);
  if (before) before(request, exchanges);
  // A scripted failure returns before the request is carried out, so a failed write stores nothing
  // and regs keeps its old contents.
  auto failure = fail_at.find(exchanges);
  if (failure != fail_at.end()) {
    reason = failure->second;
    return false;
  }
  regs.clear();
  switch (request.kind) {
    case Request::Read: {
      int n = std::max(0, request.count - short_by);
      for (int i = 0; i < n; ++i) regs.push_back(image[(request.address + i) & 0xFFFF]);
      return true;
    }
    case Request::WriteSingle:
      image[request.address & 0xFFFF] = request.values.at(0);
      regs = {request.values.at(0), static_cast<std::uint16_t>(request.address)};
      return true;
    case Request::WriteMulti:
      // With count 3 but two values, at() throws after the first two registers have already
      // changed.
      for (int i = 0; i < request.count; ++i)
        image[(request.address + i) & 0xFFFF] = request.values.at(static_cast<std::size_t>(i));
      regs = {16, static_cast<std::uint16_t>(request.count)};
      return true;
    case Request::None: break;
  }
  reason = "no request";
  return false;
}

}  // namespace smdhost
