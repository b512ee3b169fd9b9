/*
 * Runs the command line in process: each test hands an argument list to run_cli with two string
 * streams and checks the exit status, the error text and the printed output. Bad usage and bad
 * image files give status 2, a link that cannot be opened gives 1, and a finished run gives 0. Two
 * tests serve a pseudo-terminal from a second thread while a libmodbus master polls it. They wait
 * for the symbolic link to appear, make their exchanges, raise SIGTERM and join, and only then
 * read the status and streams that the second thread wrote.
 */
#include <gtest/gtest.h>

#include <modbus.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include "cli.h"
#include "sim.h"
#include "temp_dir.h"

namespace kaldrix::sim {
namespace {

// run() fills this by position, so the order of the fields matters: status, then output, then
// error text.
struct Outcome {
  int status;
  std::string out, err;
};

// Returns only when run_cli does, so it suits commands that end by themselves. The tests that
// serve a link call run_cli on a thread of their own.
Outcome run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = run_cli(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(Cli, RejectsBadUsageWithOneLineAndStatus2) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Both spellings of an option occur, "--slave 0" and "--slave=248". Numeric limits are probed
  // just outside the range, such as 0 and 248 for 1 to 247, or 65536 for a port.
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus' (see --help)"},
      {{"extra"}, "unexpected argument 'extra' (see --help)"},
      {{"--slave"}, "--slave needs a value (see --help)"},
      {{"--slave", "0"}, "--slave: '0' is not a number from 1 to 247"},
      {{"--slave=248"}, "--slave: '248' is not a number from 1 to 247"},
      {{"--slave", "1x"}, "--slave: '1x' is not a number from 1 to 247"},
      {{"--pty", "a", "--tcp", ":0"}, "choose one link: --pty and --tcp were both given"},
      {{"--pty", ""}, "--pty needs a non-empty value"},
      {{"--tcp", "localhost:65536"}, "--tcp: '65536' is not a port (0-65535)"},
      {{"--tcp", "::1:502"}, "--tcp: write an IPv6 address as [ADDRESS]:PORT"},
      {{"--tcp", ":0", "--baud", "9600"}, "--baud, --parity and --stop-bits apply to RTU links, not --tcp"},
      {{"--baud", "9601"}, "--baud: 9601 is not a standard rate (1200, 2400, ... 115200, 230400)"},
      {{"--parity", "X"}, "--parity: 'X' is not N, E or O"},
      {{"--stop-bits", "3"}, "--stop-bits: '3' is not a number from 1 to 2"},
      {{"--turnaround", "10001"}, "--turnaround: '10001' is not a number from 0 to 10000"},
      {{"--drop-every", "0"}, "--drop-every: '0' is not a number from 1 to 1000000000"},
      {{"--exception-code", "2"}, "--exception-code needs --exception-every or --exception-at"},
      {{"--delay-ms", "10"}, "--delay-ms needs --delay-every or --delay-at"},
      {{"--bad", "split"}, "--bad needs --bad-every or --bad-at"},
      {{"--bad-at", "3"}, "--bad-every and --bad-at need --bad MODE"},
      {{"--bad", "loud", "--bad-at", "1"},
       "--bad: 'loud' is not one of short, bad-count, huge-count, wrong-slave, wrong-function, "
       "bad-crc, split, garbage-before, garbage-after"},
      {{"--tcp", ":0", "--bad", "bad-crc", "--bad-every", "2"},
       "--bad bad-crc applies to RTU links: a TCP frame has no CRC"},
      {{"--help=yes"}, "--help takes no value"},
      {{"--unit", "0=a.txt"}, "--unit: expected SLAVE or SLAVE=FILE with SLAVE 1-247, got '0=a.txt'"},
      {{"--unit", "two"}, "--unit: expected SLAVE or SLAVE=FILE with SLAVE 1-247, got 'two'"},
      {{"--unit", "2="}, "--unit: '2=' names no image file after '='"},
      {{"--unit", "2", "--unit=2=b.txt"}, "--unit: slave 2 is given twice"},
      {{"--unit", "2", "--slave", "3"},
       "--slave and --image describe the one unit; with --unit give every unit as --unit SLAVE=FILE"},
      {{"--unit", "2", "--unit", "4", "--fault-slave", "3", "--drop-every", "1"},
       "--fault-slave: no unit has slave address 3"},
      {{"--unit", "2", "--dump-image"}, "--dump-image prints one image; it takes --image, not --unit"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    // args[0] labels a failure, so a case needs at least one argument.
    EXPECT_EQ(r.status, 2) << c.args[0];
    // Comparing the whole text, not a part of it, also proves that one line is printed and no
    // usage text follows it.
    EXPECT_EQ(r.err, std::string("kaldrix-sim: ") + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, ImageFileErrorsAreStatus2AndNameFileAndLine) {
  testing::TempDir dir;
  const std::string bad = dir.write("image.txt", "# unit 7\n4 5350\n\n\n\n\n2000 1\n");
  Outcome r = run({"--image", bad, "--dump-image"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kaldrix-sim: " + bad + ":7: address 2000 is outside the register map\n");
  // There is no --dump-image here: the file has to be refused before serving starts, or this call
  // would not return.
  r = run({"--image", dir.file("missing.txt")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kaldrix-sim: " + dir.file("missing.txt") + ": cannot open: No such file or directory\n");
}

TEST(Cli, DumpsTheImageItWouldServe) {
  Outcome r = run({"--dump-image"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream dumped(r.out);
  // Starts with every register 0. parse_image leaves unnamed registers alone, so a non-zero
  // register left out of the dump would break the comparison below.
  Image img;
  std::string err;
  ASSERT_TRUE(parse_image(dumped, "dump", img, err)) << err;
  EXPECT_EQ(img, default_image());

  // From a file, registers it does not list read 0.
  testing::TempDir dir;
  // 0x1065 is 4197, the register that the expected image sets in decimal below.
  r = run({"--image", dir.write("one.txt", "0x1065 253\n"), "--dump-image"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream one(r.out);
  // The image is reset to the healthy unit before the dump is parsed over it. The dump must
  // therefore write its zeros out: a register it skipped would keep the default value and differ
  // from `expected`.
  ASSERT_TRUE(parse_image(one, "dump", img = default_image(), err)) << err;
  Image expected;
  expected.set(4197, 253);
  EXPECT_EQ(img, expected);
}

TEST(Cli, ALinkThatCannotBeOpenedIsStatus1) {
  testing::TempDir dir;
  const std::string device = dir.file("ttyS9");
  // Status 1 instead of 2 shows that the options, the lower-case parity letter included, passed
  // the usage checks and that only opening the device failed.
  const Outcome r = run({"--device", device, "--baud", "19200", "--parity", "e"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kaldrix-sim: " + device + ": cannot open: No such file or directory\n");
}

// The options reach the server as written, and SIGTERM ends the run with status 0.
TEST(Cli, ServesWhatTheOptionsSayUntilSigterm) {
  testing::TempDir dir;
  const std::string link = dir.file("unit.pty");
  // The two bytes differ, so a reply with its bytes swapped would read 0x0201 and be noticed.
  const std::string image = dir.write("image.txt", "4197 0x0102\n");
  std::ostringstream out, err;
  int status = -1;
  std::thread sim([&] {
    // Each fault names one request, so the five reads below meet them in turn: 1 dropped, 2
    // refused with code 3, 3 sent with a bad CRC, 4 delayed by 1 ms, 5 untouched.
    status = run_cli({"--pty", link, "--slave", "7", "--image", image, "--drop-at", "1", "--exception-at", "2",
                      "--exception-code", "3", "--bad", "bad-crc", "--bad-at", "3", "--delay-at", "4",
                      "--delay-ms", "1", "--turnaround", "1"},
                     out, err);
  });
  // Waits at most about 10 s (1000 times 10 ms). exists() follows the symbolic link, so it turns
  // true only when the device behind it is there too.
  for (int i = 0; i < 1000 && !std::filesystem::exists(link); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  modbus_t* m = modbus_new_rtu(link.c_str(), 9600, 'N', 8, 1);
  ASSERT_NE(m, nullptr);
  modbus_set_slave(m, 7);
  modbus_set_response_timeout(m, 0, 200000);
  EXPECT_EQ(modbus_connect(m), 0) << modbus_strerror(errno);
  // One entry per request, in the order of the faults above. Exception code 3 reaches the caller
  // as EMBXILVAL, and the 1 ms delay stays well inside the 200 ms timeout, so the fourth read
  // succeeds.
  const int expected[] = {ETIMEDOUT, EMBXILVAL, EMBBADCRC, 0, 0};
  for (int e : expected) {
    std::uint16_t v = 0;
    // The failure branch looks at errno alone; clearing it first makes an unexpected success fail
    // there with 0 instead of passing on a value left from the read before.
    errno = 0;
    const int rc = modbus_read_registers(m, 4197, 1, &v);
    if (e == 0) {
      EXPECT_EQ(rc, 1) << modbus_strerror(errno);
      EXPECT_EQ(v, 0x0102);
    } else {
      EXPECT_EQ(errno, e) << modbus_strerror(errno);
      // Lets stray bytes arrive before they are dropped, so that the next read does not take them
      // for its own reply.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      modbus_flush(m);
    }
  }
  modbus_close(m);
  modbus_free(m);

  // Delivered to this process, so run_cli must have a handler in place: the default action of
  // SIGTERM would end the whole test program.
  std::raise(SIGTERM);
  sim.join();
  EXPECT_EQ(status, 0) << err.str();
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str().find("kaldrix-sim: slave 7 on /dev/"), 0u) << out.str();
  EXPECT_NE(out.str().find("(RTU), link " + link + "\n"), std::string::npos) << out.str();
  // symlink_status() does not follow the link, so a link left dangling after the device is gone is
  // caught as well.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// Several units on one pty, each with its image, the faults on the ones named by --fault-slave
// and on no other.
TEST(Cli, ServesSeveralUnitsOnOneLink) {
  testing::TempDir dir;
  const std::string link = dir.file("bus.pty");
  const std::string image3 = dir.write("unit3.txt", "4197 333\n");
  const std::string image9 = dir.write("unit9.txt", "4197 999\n");
  std::ostringstream out, err;
  int status = -1;
  std::thread sim([&] {
    // The one fault setting applies to both slaves named by --fault-slave, 9 and 12. Units 12 and
    // 20 have no file and get the default image, whose register 4197 holds 253.
    status = run_cli({"--pty", link, "--unit", "3=" + image3, "--unit=9=" + image9, "--unit", "12",
                      "--unit", "20", "--fault-slave", "9", "--exception-every", "1",
                      "--fault-slave=12"},
                     out, err);
  });
  for (int i = 0; i < 1000 && !std::filesystem::exists(link); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  modbus_t* m = modbus_new_rtu(link.c_str(), 9600, 'N', 8, 1);
  ASSERT_NE(m, nullptr);
  modbus_set_response_timeout(m, 0, 200000);
  EXPECT_EQ(modbus_connect(m), 0) << modbus_strerror(errno);
  struct Case {
    int slave, rc, value;
  };
  // Slaves 9 and 12 answer with an exception and nobody answers for 4; both end as -1, so only the
  // return code is compared.
  for (const Case c : {Case{3, 1, 333}, Case{9, -1, 0}, Case{12, -1, 0}, Case{20, 1, 253},
                       Case{4, -1, 0}}) {
    modbus_set_slave(m, c.slave);
    std::uint16_t v = 0;
    EXPECT_EQ(modbus_read_registers(m, 4197, 1, &v), c.rc) << c.slave;
    if (c.rc == 1) {
      EXPECT_EQ(v, c.value) << c.slave;
    }
  }
  modbus_close(m);
  modbus_free(m);

  std::raise(SIGTERM);
  sim.join();
  EXPECT_EQ(status, 0) << err.str();
  EXPECT_EQ(out.str().find("kaldrix-sim: slaves 3, 9, 12, 20 on /dev/"), 0u) << out.str();
}

TEST(Cli, HelpDescribesEveryOption) {
  const Outcome r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  // A fixed list: an option added to the program is checked here only once its name is added too.
  for (const char* option : {"--pty", "--device", "--baud", "--parity", "--stop-bits", "--tcp", "--slave",
                             "--image", "--dump-image", "--drop-every", "--drop-at", "--exception-every",
                             "--exception-at", "--exception-code", "--delay-every", "--delay-at",
                             "--delay-ms", "--bad", "--bad-every", "--bad-at", "--duplicate-every",
                             "--duplicate-at", "--late-every", "--late-at", "--unit", "--fault-slave",
                             "--turnaround", "--verbose"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace kaldrix::sim
