/*
 * Checks the protocol functions by direct calls, with no server or link: the CRC, the reply to a
 * request PDU and the counting of fault triggers. The execute tests compare whole reply PDUs and
 * then look at the image, since a refused write must leave it alone.
 */
#include <gtest/gtest.h>

#include "sim.h"

namespace kaldrix::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Crc16, MatchesTheModbusReferenceFrame) {
  // Read 10 holding registers from slave 1: 01 03 00 00 00 0A C5 CD.
  const Bytes request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  // On the wire the low byte goes first, so the bytes C5 CD are the value 0xCDC5.
  EXPECT_EQ(crc16(request.data(), request.size()), 0xCDC5);
}

// Requests that reach the unit intact but that it must refuse or carry out
// exactly; the map edges themselves are checked over a real link.
TEST(Execute, RefusesWhatTheUnitCannotDoAndChangesNothing) {
  struct Case {
    const char* what;
    Bytes pdu;
    Bytes reply;
  };
  // A refusal carries the function code plus 0x80, so 16 becomes 0x90, followed by the exception
  // code. Address 0x04A0 is 1184, just past the low range; 0x1066 is 4198, where a second register
  // no longer fits.
  const Case cases[] = {
      {"read 0 registers", {3, 0x00, 0x00, 0x00, 0x00}, {0x83, 3}},
      {"read 126 registers", {3, 0x00, 0x00, 0x00, 0x7E}, {0x83, 3}},
      {"read input, past the end", {4, 0x10, 0x66, 0x00, 0x02}, {0x84, 2}},
      {"quantity checked before address", {3, 0x04, 0xA0, 0x00, 0x00}, {0x83, 3}},
      {"read coils", {1, 0x00, 0x00, 0x00, 0x01}, {0x81, 1}},
      {"write and read", {23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0}, {0x97, 1}},
      {"write one outside", {6, 0x04, 0xA0, 0x00, 0x01}, {0x86, 2}},
      {"write many, count 0", {16, 0x00, 0x04, 0x00, 0x00, 0x00}, {0x90, 3}},
      {"write many, byte count not 2 x quantity", {16, 0x00, 0x04, 0x00, 0x02, 0x03, 0, 1, 2}, {0x90, 3}},
      {"write many, crossing 4198", {16, 0x10, 0x66, 0x00, 0x02, 0x04, 0, 1, 0, 2}, {0x90, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image img = default_image();
    EXPECT_EQ(execute(img, c.pdu.data(), c.pdu.size()), c.reply);
    EXPECT_EQ(img, default_image());
  }
}

TEST(Execute, WritesAndReadsBackBigEndianWords) {
  Image img;
  const Bytes single = {6, 0x10, 0x01, 0xAB, 0xCD};
  EXPECT_EQ(execute(img, single.data(), single.size()), single);  // echoed
  const Bytes many = {16, 0x04, 0x9E, 0x00, 0x02, 0x04, 0x12, 0x34, 0xFF, 0xFE};
  // The reply to a multiple write is the first five bytes of the request: function, address and
  // quantity.
  EXPECT_EQ(execute(img, many.data(), many.size()), Bytes(many.begin(), many.begin() + 5));
  const Bytes read = {4, 0x04, 0x9E, 0x00, 0x02};
  EXPECT_EQ(execute(img, read.data(), read.size()), (Bytes{4, 4, 0x12, 0x34, 0xFF, 0xFE}));
  EXPECT_EQ(img.get(4097), 0xABCD);
  EXPECT_EQ(img.get32(1182), 0x1234FFFEu);
}

TEST(Trigger, HitsTheRequestsItNames) {
  struct Case { Trigger t; std::vector<std::uint64_t> hits; };
  // Every 12 from 5 gives 5, 17 and 29; the next hit, 41, lies past the 30 requests tried.
  const Case cases[] = {
      {{0, 0}, {}},
      {{7, 0}, {7, 14, 21, 28}},
      {{0, 2}, {2}},
      {{12, 5}, {5, 17, 29}},
      {{1, 27}, {27, 28, 29, 30}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> got;
    for (std::uint64_t n = 1; n <= 30; ++n)
      if (c.t.hits(n)) got.push_back(n);
    EXPECT_EQ(got, c.hits) << "every " << c.t.every << " first " << c.t.first;
  }
}

}  // namespace
}  // namespace kaldrix::sim
