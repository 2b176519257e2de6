// Profile files and memory dumps of the simulated device.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "device/DeviceTestUtil.h"
#include "device/HeadReader.h"
#include "sim/SimJson.h"
#include "sim/SimProfiles.h"
#include "support/LinkFixtures.h"

namespace pelmora::test {
namespace {

using nlohmann::json;

// Turns bytes into two lowercase hex digits each, the form of the dump's "hex" fields; for example
// {0xAB, 0xCD} gives "abcd", and no bytes give an empty string.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char two[3];
  for (uint8_t b : bytes) {
    // The buffer of 3 holds the two digits and the terminating zero that snprintf always writes.
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

// The flash run of a dump that holds `address`.
const json* RunAt(const json& runs, size_t address) {
  // A run covers its start address plus half its hex length, since two digits make one byte; a run
  // at 0x2000 with 256 digits covers 0x2000 to 0x207F. The first run that matches is returned, and
  // nullptr if none does.
  for (const json& run : runs) {
    const size_t start = run["address"].get<size_t>();
    if (address >= start && address < start + run["hex"].get<std::string>().size() / 2) return &run;
  }
  return nullptr;
}

TEST(SimDump, ShowsWhatWasProgrammed) {
  SimChannel sim(*ReadyProfile("sh7047"));
  ASSERT_TRUE(sim.Handshake());
  CZAMchan& chan = *sim.chan;
  chan.head.family = FAMILY_SH2;
  std::vector<uint8_t> page(128);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(chan.WritePage(0x2000, 0, page.data(), 128), 0);
  // ST takes the address low byte first, then the high byte, then the count, then the data: 0x40,
  // 0x12 is address 0x1240, and 2 bytes follow.
  std::vector<uint8_t> st{0x40, 0x12, 2, 0xAB, 0xCD};
  ASSERT_EQ(chan.Transact(ST, 5, st.data()), 0);

  const json dump = json::parse(DumpJson(*sim.device));
  EXPECT_EQ(dump["format"], "pelmora-sim dump");
  EXPECT_EQ(dump["profile"], "sh7047");
  EXPECT_EQ(dump["family"], 2);
  const json* run = RunAt(dump["flash"], 0x2000);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ((*run)["address"], 0x2000);  // erased pages around it are left out
  EXPECT_EQ((*run)["hex"], Hex(page));
  EXPECT_NE(RunAt(dump["flash"], 0x3D000), nullptr);  // the bootloader
  // Nothing was written at 0x3000, so it stays erased and no run holds it.
  EXPECT_EQ(RunAt(dump["flash"], 0x3000), nullptr);

  EXPECT_EQ(dump["info"]["address"], 4052);
  EXPECT_EQ(dump["info"]["form"], "packed");
  // The info block shows up twice: as the sample block itself and in the packed form the device
  // stores.
  EXPECT_EQ(dump["info"]["native"], Hex(SampleInfoBlock()));
  EXPECT_EQ(dump["info"]["stored"], Hex(SimPackInfo(SampleInfoBlock())));
  EXPECT_EQ(dump["bootingSign"], 0xA5);
  EXPECT_EQ(dump["note"]["address"], 3924);
  EXPECT_EQ(dump["fuses"], "80");
  EXPECT_EQ(dump["eeprom"]["kind"], "direct");
  EXPECT_EQ(dump["eeprom"]["size"], 32768);
  ASSERT_EQ(dump["eeprom"]["data"].size(), 1u);
  EXPECT_EQ(dump["eeprom"]["data"][0]["address"], 0x1240);
  // Only the first four digits are checked, which are the two bytes that ST stored.
  EXPECT_EQ(dump["eeprom"]["data"][0]["hex"].get<std::string>().substr(0, 4), "abcd");
  EXPECT_FALSE(dump.contains("tunnel"));

  TempDir dir;
  std::string error;
  // The file must hold exactly the text DumpJson returns, byte for byte.
  ASSERT_TRUE(WriteDump(*sim.device, dir.Path() / "dump.json", error)) << error;
  std::ifstream in(dir.Path() / "dump.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), DumpJson(*sim.device));
  // The parent directories do not exist, so the write must fail and return false.
  EXPECT_FALSE(WriteDump(*sim.device, dir.Path() / "no" / "such" / "dir.json", error));
}

TEST(SimDump, IncludesTheDeviceBehindTheTunnel) {
  SimDevice device(*ReadyProfile("samc21-tunnel"));
  const json dump = json::parse(DumpJson(device));
  EXPECT_EQ(dump["info"]["form"], "native");
  EXPECT_EQ(dump["tunnel"]["profile"], "avr328");
  EXPECT_EQ(dump["tunnel"]["eeprom"]["kind"], "twi");
  EXPECT_EQ(dump["tunnel"]["bootloader"]["start"], 0x7800);
}

// The keys of a base profile are overridden one by one, and everything not given comes from the
// ready "avr328" profile.
TEST(SimProfileFile, BaseProfileWithChanges) {
  SimConfig c;
  std::string error;
  ASSERT_TRUE(ParseProfileJson(R"({
      "base": "avr328",
      "name": "avr328 ATmega128 table",
      "avrTable": "0a 08 09 01 00 07",
      "noteText": "hello",
      "fuses": "e6fffcda",
      "eeprom": {"data": [{"address": "0x10", "hex": "0102"}]},
      "flash": [{"address": 256, "hex": "c0ffee"}]
    })", c, error)) << error;
  EXPECT_EQ(c.name, "avr328 ATmega128 table");
  EXPECT_EQ(c.bootStart, 0x7800u);
  EXPECT_EQ(c.noteAddress, c.infoAddress - 128);  // the layout follows the new type
  SimDevice device(c);
  const auto note = device.Note();
  // The note holds the text followed by a zero byte.
  EXPECT_EQ(std::string(note.begin(), note.begin() + 5), "hello");
  EXPECT_EQ(note[5], 0x00);
  // Addresses may be given as hex strings: "0102" at 0x10 puts 0x01 at 0x10 and 0x02 at 0x11.
  EXPECT_EQ(device.Eeprom()[0x11], 0x02);
  // "c0ffee" at 256 fills 0x100 to 0x102, so 0xEE lands at 0x102.
  EXPECT_EQ(device.Flash()[0x102], 0xEE);
  // A "flash" list adds to the base profile's flash; the bootloader bytes at 0x7800 are still
  // there.
  EXPECT_EQ(device.Flash()[0x7800], ReadyProfile("avr328")->flash[0].bytes[0]);  // the bootloader stays
  EXPECT_EQ(device.Fuses(), (std::vector<uint8_t>{0xE6, 0xFF, 0xFC, 0xDA}));
}

// A profile without a base gets its layout (info address, packing, bootloader start) from its
// family, size, page size, hwTypeAnswer and bootUnits. The head reader then reads it as a real
// SH-2 would be read.
TEST(SimProfileFile, AWholeDeviceReadsAsItsFamily) {
  SimConfig c;
  std::string error;
  ASSERT_TRUE(ParseProfileJson(R"({
      "name": "my sh2",
      "family": 2,
      "flashSize": "0x40000",
      "pageSize": 128,
      "hwTypeAnswer": "0004 1a 30 0753 00 00 82 47 0000 0000",
      "bootUnits": 48,
      "fuses": "80",
      "eeprom": {"kind": "direct", "size": 32768},
      "tunnel": "avr328"
    })", c, error)) << error;
  EXPECT_EQ(c.infoAddress, 4052);
  EXPECT_TRUE(c.infoPacked);
  EXPECT_EQ(c.bootStart, 0x3D000u);
  ASSERT_NE(c.tunnel, nullptr);
  EXPECT_TRUE(c.tunnel->behindTunnel);

  SimChannel sim(c);
  ASSERT_TRUE(sim.Handshake());
  // A directory that does not exist keeps the head read away from any reference bootloaders; the
  // default is restored right after.
  SetExecutableDirectory("/nonexistent");
  ASSERT_EQ(ReadHead(*sim.chan), kHeadDone) << sim.chan->diagText;
  SetExecutableDirectory(std::nullopt);
  EXPECT_EQ(sim.chan->head.processorName, "(Renesas SH-2) sh7047");
  EXPECT_EQ(sim.chan->head.HardwareKey(), 21255);
  EXPECT_EQ(sim.chan->infoStatus, 255);
}

TEST(SimProfileFile, MistakesAreReportedAndChangeNothing) {
  struct Case {
    const char* text;
    const char* error;  // a part of the message
  };
  const Case cases[] = {
      {R"({"base": "avr328",)", "parse error"},
      {R"({"flashsize": 1024})", "unknown key \"flashsize\""},
      {R"({"base": "avr999"})", "no ready profile \"avr999\""},
      {R"({"family": 4})", "\"family\": 4 is outside 0..3"},
      {R"({"avrTable": "0102"})", "\"avrTable\": needs 6 bytes"},
      {R"({"fuses": "zz"})", "\"fuses\": not hex: zz"},
      {R"({"fuses": "123"})", "odd number of hex digits"},
      {R"({"pageSize": "big"})", "\"pageSize\": not a number: big"},
      {R"({"eeprom": {"kind": "spi"}})", "none, direct or twi"},
      {R"({"layout": {"infoAdress": 5}})", "layout: unknown key \"infoAdress\""},
      {R"({"tunnel": {"nme": "x"}})", "tunnel: unknown key \"nme\""},
      {R"({"flash": [{"address": 0}]})", "needs \"address\" and \"hex\""},
      {R"([1, 2])", "a profile must be a JSON object"},
  };
  // Each case starts from a config named "unchanged". A failed parse must leave that name as it
  // was, and its message only has to contain the expected fragment.
  for (const Case& c : cases) {
    SimConfig config;
    config.name = "unchanged";
    std::string error;
    EXPECT_FALSE(ParseProfileJson(c.text, config, error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    EXPECT_EQ(config.name, "unchanged");
  }
  SimConfig config;
  std::string error;
  // A file that cannot be opened is reported with its path.
  EXPECT_FALSE(LoadProfileFile("/nonexistent/profile.json", config, error));
  EXPECT_EQ(error, "cannot read /nonexistent/profile.json");
}

}  // namespace
}  // namespace pelmora::test
