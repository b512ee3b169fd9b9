/*
 * Checks the register image without a link: which addresses exist, how 32-bit pairs are stored,
 * how the text form is parsed and written, and what the default image holds. Most tests run a
 * table of cases or loop over registers. The parser tests fill an image beforehand, because
 * parsing changes only the registers a text names and must change nothing when any line is bad.
 * The write test closes the circle by parsing what write_image printed.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "sim.h"
#include "temp_dir.h"

namespace kaldrix::sim {
namespace {

TEST(ImageMap, EdgesOfBothRanges) {
  struct Case { unsigned first, count; bool inside; };
  // The spans try both edges of each range. 1184 with 2912 covers exactly the gap up to 4095.
  // 4294967295 with 2 wraps to 1 in 32-bit unsigned arithmetic, so a check that only compares the
  // sum with the end of a range would accept it.
  const Case cases[] = {
      {0, 1, true},        {1183, 1, true},    {1184, 1, false},   {4095, 1, false},
      {4096, 1, true},     {4198, 1, true},    {4199, 1, false},   {65535, 1, false},
      {0, 1184, true},     {0, 1185, false},   {1183, 2, false},   {1100, 125, false},
      {4096, 103, true},   {4096, 104, false}, {4095, 2, false},   {4197, 2, true},
      {4198, 2, false},    {1184, 2912, false}, {0, 0, false},     {4294967295u, 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Image::range_in_map(c.first, c.count), c.inside) << c.first << " +" << c.count;
    // in_map() takes a single address, so only the cases of one register can be compared with it.
    if (c.count == 1) {
      EXPECT_EQ(Image::in_map(c.first), c.inside) << c.first;
    }
  }
}

TEST(ImageMap, AccessOutsideTheMapThrows) {
  Image img;
  EXPECT_THROW(img.get(1184), std::out_of_range);
  EXPECT_THROW(img.set(4199, 1), std::out_of_range);
  // A pair must not be half written at the end of a range.
  EXPECT_THROW(img.set32(1183, 0x00010002), std::out_of_range);
  // Register 1183 exists and 1184 does not, so set32 has to check the pair before it stores the
  // high word; a 1 here would be that half write.
  EXPECT_EQ(img.get(1183), 0);
  // 0x00FD is 253 and goes to 4197, 0x028A is 650 and goes to 4198: high word at the lower
  // address.
  img.set32(4197, 0x00FD028A);
  EXPECT_EQ(img.get(4197), 253);
  EXPECT_EQ(img.get(4198), 650);
  EXPECT_EQ(img.get32(4197), 0x00FD028Au);
}

TEST(ImageText, ParsesGoodLinesAndRejectsBadOnesWithFileAndLine) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
    unsigned address = 0;  // checked when accepted
    unsigned value = 0;
  };
  const Case cases[] = {
      {"4 5350\n", nullptr, 4, 5350},
      {"0x1065 0xfd\n", nullptr, 4197, 253},
      {"0X1066 0X28A", nullptr, 4198, 650},  // no final line end
      {"  4197   65535  \r\n", nullptr, 4197, 65535},
      {"# comment\n\n   # indented comment\n\t\n1183 7\n", nullptr, 1183, 7},
      {"0100 1\n", nullptr, 100, 1},  // leading zeros are decimal
      {"4 1\n4 2\n", nullptr, 4, 2},  // the last one counts
      {"1\n2 3\n5\n", "img.txt:1: expected ADDRESS VALUE, found only '1'"},
      {"#\n\n2000 5\n", "img.txt:3: address 2000 is outside the register map"},
      {"1184 1\n", "img.txt:1: address 1184 is outside the register map"},
      {"4095 1\n", "img.txt:1: address 4095 is outside the register map"},
      {"0x1067 1\n", "img.txt:1: address 0x1067 is outside the register map"},
      {"99999999999999999999 1\n", "img.txt:1: address 99999999999999999999 is outside the register map"},
      {"65540 1\n", "img.txt:1: address 65540 is outside the register map"},  // 4 after wrapping
      {"5 65536\n", "img.txt:1: value 65536 is outside 0-65535"},
      {"5 0x10000\n", "img.txt:1: value 0x10000 is outside 0-65535"},
      {"5 -1\n", "img.txt:1: value '-1' is not a number"},
      {"x5 1\n", "img.txt:1: address 'x5' is not a number"},
      {"0x 1\n", "img.txt:1: address '0x' is not a number"},
      {"5 1.5\n", "img.txt:1: value '1.5' is not a number"},
      {"5 12 # volts\n", "img.txt:1: unexpected '#' after the value"},
      {"5 1\n6 2 3\n", "img.txt:2: unexpected '3' after the value"},
      {"5 \x01\x02\n", "img.txt:1: value '\\x01\\x02' is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    Image img;
    // A marker. No accepted case names register 5, so it must still hold 99 there. In a rejected
    // case such as "5 1\n6 2 3\n" the good first line would change it to 1 if lines took effect
    // before the whole text had been checked.
    img.set(5, 99);
    const Image before = img;
    std::string err;
    const bool ok = parse_image(in, "img.txt", img, err);
    if (c.error == nullptr) {
      ASSERT_TRUE(ok) << err;
      EXPECT_EQ(img.get(c.address), c.value);
      EXPECT_EQ(img.get(5), 99);  // registers not named keep their value
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(err, c.error);
      EXPECT_EQ(img, before);  // nothing taken from a file with a bad line
    }
  }
}

TEST(ImageText, FileErrorsNameTheFile) {
  testing::TempDir dir;
  Image img;
  std::string err;
  const std::string missing = dir.file("none.txt");
  EXPECT_FALSE(load_image(missing, img, err));
  EXPECT_EQ(err, missing + ": cannot open: No such file or directory");
  // Linux lets a directory be opened for reading and fails only at the read, so a check of the
  // open alone would not catch this.
  EXPECT_FALSE(load_image(dir.file(""), img, err));
  EXPECT_NE(err.find("is a directory"), std::string::npos) << err;
  const std::string bad = dir.write("bad.txt", "4 1\n\n4199 1\n");
  EXPECT_FALSE(load_image(bad, img, err));
  EXPECT_EQ(err, bad + ":3: address 4199 is outside the register map");
}

TEST(ImageText, WrittenImageReadsBackTheSame) {
  const Image original = default_image();
  std::stringstream text;
  write_image(text, original);
  // Starts with zeros, so a non-zero register that write_image left out would show as a
  // difference.
  Image back;
  std::string err;
  ASSERT_TRUE(parse_image(text, "dump", back, err)) << err;
  EXPECT_EQ(back, original);
}

TEST(DefaultImage, IsAHealthyUnit) {
  const Image img = default_image();
  EXPECT_EQ(img.get(4096), 0);                 // no system alarm
  for (unsigned r = 4097; r <= 4100; ++r) EXPECT_EQ(img.get(r), 0) << r;
  EXPECT_EQ(img.get(4197), 253);
  EXPECT_EQ(img.get(4198), 650);
  // The two lines have the same layout 14 registers apart: voltage at the start, current 2 further
  // on, energy 6 further on. Voltages are in hundredths, so 5350 stands for 53.5.
  for (unsigned line : {4u, 18u}) {
    EXPECT_NEAR(img.get32(line) / 100.0, 53.5, 0.1);  // voltage
    EXPECT_GT(img.get32(line + 2), 0u);                // current
    EXPECT_GT(img.get32(line + 6), 0xFFFFu);           // energy uses the high word
  }
  unsigned not_enabled = 0;
  for (unsigned n = 1; n <= 96; ++n) {
    SCOPED_TRACE("branch " + std::to_string(n));
    // Three branches share a block of 36 registers from 32 on, each quantity being three
    // neighbouring pairs. Branch 5 is the second of the second block: 32 + 36 + 2 = 70. Branch 96
    // starts at 1152, and its load at +30 takes 1182 and 1183, the last of the low range.
    const unsigned base = 32 + 36 * ((n - 1) / 3) + 2 * ((n - 1) % 3);
    const unsigned state = img.get(4100 + n);
    ASSERT_TRUE(state == 0 || state == 2);
    if (state == 2) {
      ++not_enabled;
      EXPECT_EQ(img.get32(base + 6), 0u);  // no current in an unused branch
      continue;
    }
    EXPECT_NEAR(img.get32(base) / 100.0, 53.5, 0.1);
    EXPECT_GT(img.get32(base + 6), 0u);
    // Without the cast a negative value would be a large unsigned number and pass as positive.
    EXPECT_GT(static_cast<std::int32_t>(img.get32(base + 12)), 0);  // insulation, signed
    EXPECT_GT(img.get32(base + 18), 0u);
    EXPECT_LT(img.get32(base + 30), 10000u);  // load below 100 percent
  }
  // default_image() promises four such branches; the bounds leave room to change which and how
  // many, but ask for at least one.
  EXPECT_GE(not_enabled, 1u);
  EXPECT_LE(not_enabled, 8u);
}

}  // namespace
}  // namespace kaldrix::sim
