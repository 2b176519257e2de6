// Processor names and page sizes, hardware names and patterns, and the
// judgement of firmware file names against a device.
#include <gtest/gtest.h>

#include "device/Identification.h"

namespace pelmora::test {
namespace {

struct ProcessorCase {
  int family;
  uint8_t type;
  uint8_t variant;
  // The device id goes into typeAnswer[10] and [11] low byte first; only the dsPIC names show it,
  // in lowercase hex, so 0xABCD gives "iddev:0xabcd".
  uint16_t deviceId;
  const char* name;
  int pageSize;
};

// Each row below runs through the test that follows as one separate case.
class ProcessorNames : public ::testing::TestWithParam<ProcessorCase> {};

TEST_P(ProcessorNames, FromTypeFamilyAndVariant) {
  const ProcessorCase& c = GetParam();
  DeviceHead head;
  // Left over from an earlier device: must not survive.
  head.processorName = "stale";
  // A page size no row expects; each row then proves IdentifyProcessor sets it, including the -1
  // of the unknown rows.
  head.pageSize = 512;
  head.family = c.family;
  // The type byte sits in typeAnswer[8] and is also passed as the second argument; the variant
  // sits in typeAnswer[9].
  head.typeAnswer[8] = c.type;
  head.typeAnswer[9] = c.variant;
  head.typeAnswer[10] = static_cast<uint8_t>(c.deviceId);
  head.typeAnswer[11] = static_cast<uint8_t>(c.deviceId >> 8);
  IdentifyProcessor(head, c.type);
  EXPECT_EQ(head.processorName, c.name);
  EXPECT_EQ(head.pageSize, c.pageSize);
}

// The page size follows the family and type even when the variant is unlisted (dsPIC variant 99
// still gives 128). When the family disagrees with the type byte, or the type is unlisted within
// its range, the name falls back to that type range's "unknown" text with -1.
INSTANTIATE_TEST_SUITE_P(
    Processors, ProcessorNames,
    ::testing::Values(
        ProcessorCase{0, 2, 0, 0, "(Atmel) ATtiny828", 64},
        ProcessorCase{0, 3, 0, 0, "(Atmel) ATMega8", 64},
        ProcessorCase{0, 21, 0, 0, "(Atmel) ATMega328", 128},
        ProcessorCase{0, 25, 0, 0, "(Atmel) ATMega328PB", 128},
        ProcessorCase{0, 47, 0, 0, "(Atmel) ATMega1284", 256},
        ProcessorCase{0, 8, 0, 0, "unknown Atmel", -1},
        ProcessorCase{0, 0x5F, 0, 0, "unknown Atmel", -1},
        ProcessorCase{1, 0x72, 2, 0x0040, "(Microchip) dsPIC30F2010 (iddev:0x0040)", 128},
        ProcessorCase{1, 0x72, 20, 0x0141, "(Microchip) dsPIC30F3011 (iddev:0x0141)", 128},
        ProcessorCase{1, 0x72, 36, 0xABCD, "(Microchip) dsPIC30F4011 (iddev:0xabcd)", 128},
        ProcessorCase{1, 0x72, 99, 0, "unknown Microchip dsPIC", 128},
        ProcessorCase{0, 0x72, 20, 0, "unknown Microchip dsPIC", -1},
        ProcessorCase{1, 0x65, 20, 0, "unknown Microchip", -1},
        ProcessorCase{2, 0x82, 71, 0x1234, "(Renesas SH-2) sh7047", 128},
        ProcessorCase{2, 0x82, 70, 0, "unknown Rebesas SH-2", 128},
        ProcessorCase{1, 0x82, 71, 0, "unknown Rebesas SH-2", -1},
        ProcessorCase{2, 0x9F, 71, 0, "unknown Renesas", -1},
        ProcessorCase{3, 0xA0, 23, 0, "(ARM Cortex M0+) ATSAMC21G18", 256},
        ProcessorCase{3, 0xA0, 22, 0, "unknown SAMC21", 256},
        ProcessorCase{0, 0xA0, 23, 0, "unknown SAMC21", -1},
        ProcessorCase{3, 0xA5, 23, 0, "unknown SAMC", -1},
        ProcessorCase{0, 0xB5, 0, 0, "unknown processor", -1},
        ProcessorCase{0, 0xFF, 0, 0, "unknown processor", -1}));

// The three-argument form returns 0 here and fills the name, the firmware name patterns joined by
// semicolons, and the customer code passed in.
TEST(IdentifyHardware, KnownUnknownAndDeviceKeys) {
  HardwareIdentity id;
  EXPECT_EQ(IdentifyHardware(id, 100, 3), 0);
  EXPECT_EQ(id.name, "CD100 moped CDI, 1 cylinder");
  EXPECT_EQ(id.firmwareNames, "CD100S;CD100;M100");
  EXPECT_EQ(id.customerCode, 3);

  // A row without patterns is matched by its name.
  IdentifyHardware(id, 17, 0);
  EXPECT_EQ(id.firmwareNames, id.name);

  // Key 4357 finds a row named TC4356, so the key need not appear in the name.
  IdentifyHardware(id, 4357, 0);
  EXPECT_EQ(id.name, "TC4356 twin-spark ignition");

  // Keys below 0x8000 without a row give "unknown ignition" but still take the customer code; from
  // 0x8000 up they give "unknown device", except 0xFE01.
  for (uint16_t key : {0, 18, 4359, 0x7FFF}) {
    IdentifyHardware(id, key, 7);
    EXPECT_EQ(id.name, "unknown ignition") << key;
    EXPECT_EQ(id.firmwareNames, "unknown ignition");
    EXPECT_EQ(id.customerCode, 7);
  }
  for (uint16_t key : {0x8000, 0xFE00, 0xFE02, 0xFFFF}) {
    IdentifyHardware(id, key, 0);
    EXPECT_EQ(id.name, "unknown device") << key;
    EXPECT_EQ(id.firmwareNames, "unknown device");
  }
  IdentifyHardware(id, 0xFE01, 0);
  EXPECT_EQ(id.name, "TB1 ignition test bench");
  EXPECT_EQ(id.firmwareNames, "TESTBENCH");
}

struct CodeCase {
  const char* name;
  int code;
};

class CustomerCodes : public ::testing::TestWithParam<CodeCase> {};

// The code is the single character after the last underscore, before the last dot if there is one.
// A digit gives its value, and a letter of either case gives 200 plus its place, so a is 200, b is
// 201 and z is 225. A missing underscore, any other character, or more than one character there
// gives -1, as with "x_7.tar.gz".
TEST_P(CustomerCodes, StandBeforeTheLastDot) {
  EXPECT_EQ(FirmwareCustomerCode(GetParam().name), GetParam().code) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Names, CustomerCodes,
                         ::testing::Values(CodeCase{"261214A_CD100_7.hex", 7},
                                           CodeCase{"261214A_CD100_0.hex", 0},
                                           CodeCase{"261214A_CD100_b.hex", 201},
                                           CodeCase{"261214A_CD100_B.hex", 201},
                                           CodeCase{"x_a.hex", 200},
                                           CodeCase{"x_Z.mot", 225},
                                           CodeCase{"x_z.hex", 225},
                                           CodeCase{"x_7", 7},
                                           CodeCase{"_7.hex", 7},
                                           CodeCase{"7.hex", -1},
                                           CodeCase{".hex", -1},
                                           CodeCase{"", -1},
                                           CodeCase{"261214A_CD100-b.hex", -1},
                                           CodeCase{"x_#.hex", -1},
                                           CodeCase{"x_7.tar.gz", -1},
                                           CodeCase{"x_7.v2_3.hex", 3}));

// A file name, the device's customer code, and the bit set MatchFirmwareName is expected to
// return.
struct MatchCase {
  const char* name;
  int customer;
  int checks;
};

class MatchNames : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchNames, AgainstTheCd100Patterns) {
  EXPECT_EQ(MatchFirmwareName(GetParam().name, "CD100S;CD100;M100", GetParam().customer),
            GetParam().checks)
      << GetParam().name;
}

// A pattern counts case-insensitively, only as a whole word between non-alphanumeric characters
// and followed by more of the name. A name without a customer code fits any customer. A bootloader
// directory, or a file name starting with BootLoader or BL128W, sets BootloaderFile only when a
// directory part comes before it.
INSTANTIATE_TEST_SUITE_P(
    Names, MatchNames,
    ::testing::Values(
        MatchCase{"261214A_CD100_0.hex", 0, 0},
        MatchCase{"261214A_CD100S_0.hex", 0, 0},
        MatchCase{"261214A+M100_0.hex", 0, 0},
        MatchCase{"CD100.hex", 0, 0},
        MatchCase{"261214A-cd100-x.HEX", 5, 0},  // no customer code: any device
        MatchCase{"261214A_CD100_1.hex", 0, CustomerMismatch},
        MatchCase{"261214A_CD100_B.hex", 201, 0},
        MatchCase{"261214A_CD100_b.hex", 200, CustomerMismatch},
        MatchCase{"261214A_CD103_0.hex", 0, HwKeyMismatch},
        // Inside a longer word the pattern does not count.
        MatchCase{"261214A_XCD100_0.hex", 0, HwKeyMismatch},
        MatchCase{"261214A_CD1000_0.hex", 0, HwKeyMismatch},
        MatchCase{"261214A_CD100", 0, HwKeyMismatch},
        // Only the last occurrence of the first pattern found counts.
        MatchCase{"CD100_CD100X.hex", 0, HwKeyMismatch},
        MatchCase{"CD100X_CD100_2.hex", 2, 0},
        // Directories in front of the name.
        MatchCase{"c:\\fw\\CD100_0.hex", 0, 0},
        MatchCase{"/srv/fw/CD100_0.hex", 0, 0},
        MatchCase{"c:\\fw\\bootloader\\CD100_0.hex", 0, BootloaderFile},
        MatchCase{"/srv/BootLoader_x.hex", 0, BootloaderFile},
        MatchCase{"/srv/fw/BL128W_CD100_0.hex", 0, BootloaderFile},
        MatchCase{"bootloader_CD100_0.hex", 0, 0}));

// With no pattern list at all, every name fits, bootloader paths included. An empty list fits
// nothing, and empty entries between semicolons are passed over.
TEST(MatchFirmwareName, WithoutPatternsEverythingFits) {
  EXPECT_EQ(MatchFirmwareName("anything.bin", std::nullopt, 9), 0);
  EXPECT_EQ(MatchFirmwareName("x\\bootloader.hex", std::nullopt, 0), 0);
  EXPECT_EQ(MatchFirmwareName("CD100_0.hex", "", 0), HwKeyMismatch);
  EXPECT_EQ(MatchFirmwareName("CD100_0.hex", ";;CD100;", 0), 0);
}

// Only the BootloaderFile bit is checked, so the hardware result for a blank pattern is left
// unasserted.
TEST(MatchFirmwareName, BlankPatternStillFindsBootloaders) {
  // The file chooser asks this way before a device is known.
  EXPECT_EQ(MatchFirmwareName("C:\\FW\\BOOTLOADER_X.HEX", " ", 0) & BootloaderFile, BootloaderFile);
  EXPECT_EQ(MatchFirmwareName("/fw/CD100_0.hex", " ", 0) & BootloaderFile, 0);
}

// A key, customer code and optional device version mark, with the file path and the flags expected
// from the five-argument IdentifyHardware.
struct FileCase {
  uint16_t key;
  uint8_t customer;
  std::optional<VersionMarkBytes> deviceMark;
  const char* file;
  int checks;
};

class JudgeFile : public ::testing::TestWithParam<FileCase> {};

// This form identifies the hardware and judges the file in one call, adding FileOlder to the flags
// MatchFirmwareName reports.
TEST_P(JudgeFile, AgainstTheDevice) {
  const FileCase& c = GetParam();
  HardwareIdentity id;
  EXPECT_EQ(IdentifyHardware(id, c.key, c.customer, c.deviceMark, c.file), c.checks) << c.file;
}

// These two marks differ only in their first byte. A device holding k261214APlus finds the file
// marked 261214A older, while a device holding k261214A does not.
constexpr VersionMarkBytes k261214A{0x41, 14, 12, 26};
constexpr VersionMarkBytes k261214APlus{0xC1, 14, 12, 26};

// With no device mark, or with kNoVersionMark, FileOlder never appears. Flags from different
// checks combine, as in FileOlder | CustomerMismatch. A file flagged as a bootloader gets no
// HwKeyMismatch even when its name matches no pattern, as with x.hex under bl128w.
INSTANTIATE_TEST_SUITE_P(
    Files, JudgeFile,
    ::testing::Values(
        FileCase{100, 0, std::nullopt, "/fw/261214A_CD100_0.hex", 0},
        FileCase{100, 0, k261214A, "/fw/261214A_CD100_0.hex", 0},
        FileCase{100, 0, k261214APlus, "/fw/261214A_CD100_0.hex", FileOlder},
        FileCase{100, 0, k261214A, "/fw/261214A+_CD100_0.hex", 0},
        FileCase{100, 0, kNoVersionMark, "/fw/990101A_CD100_0.hex", 0},
        FileCase{100, 0, kNoVersionMark, "/fw/nomark_CD100_0.hex", 0},
        // A device mark against a file without one: the file is older.
        FileCase{100, 0, k261214A, "/fw/nomark_CD100_0.hex", FileOlder},
        FileCase{100, 1, k261214APlus, "/fw/261214A_CD100_0.hex", FileOlder | CustomerMismatch},
        FileCase{103, 0, k261214APlus, "/fw/261214A_CD100_0.hex", FileOlder | HwKeyMismatch},
        FileCase{100, 0, std::nullopt, "/fw/bootloader/261214A_CD100_0.hex", BootloaderFile},
        FileCase{100, 0, k261214APlus, "C:\\fw\\bl128w\\x.hex", FileOlder | BootloaderFile},
        // Only the file name is matched; a directory named like a pattern
        // does not make a file fit.
        FileCase{100, 0, std::nullopt, "/fw/CD100_0/261214A_other.hex", HwKeyMismatch},
        FileCase{17, 0, std::nullopt, "/fw/261214A_CD17_0.hex", 0},
        FileCase{4357, 0, std::nullopt, "/fw/261214A_TC4357_0.hex", 0},
        FileCase{4359, 0, std::nullopt, "/fw/261214A_TC4356_0.hex", HwKeyMismatch},
        FileCase{0xFE01, 0, std::nullopt, "/fw/261214A_TESTBENCH.hex", 0}));

}  // namespace
}  // namespace pelmora::test
