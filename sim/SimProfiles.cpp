#include "sim/SimProfiles.h"

#include <memory>

namespace pelmora {
namespace {

// Something that looks like code, different per device, with no long runs
// of 0xFF (so that a dump shows where the bootloader is).
SimSegment BootCode(const SimConfig& p, uint8_t seed) {
  SimSegment code{p.bootStart, std::vector<uint8_t>(p.bootSize)};
  for (uint32_t i = 0; i < p.bootSize; ++i)
    code.bytes[i] = static_cast<uint8_t>((i * 29u + seed) ^ (i >> 8)) & 0xFE;
  return code;
}

SimConfig Avr328() {
  SimConfig p;
  p.name = "avr328";
  p.family = 0;
  p.flashSize = 32768;
  p.pageSize = 128;
  p.hwTypeAnswer = {0x3F};  // flashTop 0x7F00
  p.bootUnits = 8;
  // ADVANCED HS command set, 2 KiB bootloader, key 265, customer 0, ATmega328.
  p.avrTable = {0x0A, 8, 0x09, 0x01, 0x00, 21};
  // low, lock (mode 3, boot lock bits free), extended, high, signature.
  p.fuses = {0xE6, 0xFC, 0xFC, 0xDA, 0x1E, 0x95, 0x0F, 0xFF};
  p.eepromKind = SimEepromKind::Twi;
  p.eepromSize = 16384;
  p.twi = {0x28, 0xB8, 0xBB, 0xBC, 0x30};
  DeriveLayout(p);
  p.flash.push_back(BootCode(p, 0x21));
  return p;
}

SimConfig Avr128() {
  SimConfig p;
  p.name = "avr128";
  p.family = 0;
  p.flashSize = 131072;
  p.pageSize = 256;
  p.hwTypeAnswer = {0xFF, 0x01};  // flashTop 0x1FF00
  p.bootUnits = 16;
  // BASIC command set, 4 KiB bootloader, key 72, customer 0, ATmega128.
  p.avrTable = {0x00, 16, 0x48, 0x00, 0x00, 7};
  p.fuses = {0x2E, 0xFF, 0xFF, 0xC8, 0x1E, 0x97, 0x02, 0xFF};
  p.eepromKind = SimEepromKind::Twi;
  p.eepromSize = 16384;
  p.twi = {0x35, 0x70, 0x73, 0x74, 0x03};
  DeriveLayout(p);
  p.flash.push_back(BootCode(p, 0x07));
  return p;
}

SimConfig Dspic4011() {
  SimConfig p;
  p.name = "dspic4011";
  p.family = 1;
  p.flashSize = 0x10000;
  p.pageSize = 128;
  p.bootUnits = 8;
  // 64 KiB, ADVANCED HS, 2 KiB bootloader, key 17, customer 0,
  // dsPIC30F4011 with device id 0x0101.
  p.hwTypeAnswer = {0x00, 0x01, 0x0A, 8, 17, 0, 0, 0, 0x72, 36, 0x01, 0x01, 0, 0};
  p.fuses = std::vector<uint8_t>(16, 0xFF);
  p.fuses[10] = 0x05;  // code protection on
  DeriveLayout(p);
  p.flash.push_back(BootCode(p, 0x72));
  p.flash.push_back({0, {0x00, 0xF8, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}});  // goto the bootloader
  return p;
}

SimConfig Sh7047() {
  SimConfig p;
  p.name = "sh7047";
  p.family = 2;
  p.flashSize = 0x40000;
  p.pageSize = 128;
  p.bootUnits = 48;
  // 256 KiB, ADVANCED REV HS, 12 KiB bootloader, key 21255, customer 0, sh7047.
  p.hwTypeAnswer = {0x00, 0x04, 0x1A, 48, 0x07, 0x53, 0, 0, 0x82, 71, 0, 0, 0, 0};
  p.fuses = {0x80};  // flash writing enabled
  p.eepromKind = SimEepromKind::Direct;
  p.eepromSize = 32768;
  DeriveLayout(p);
  p.flash.push_back(BootCode(p, 0x82));
  p.flash.push_back({0, {0x00, 0x03, 0xD0, 0x00, 0xFF, 0xFF, 0xE0, 0x00}});  // reset vector
  p.infoBlock = SampleInfoBlock();
  return p;
}

SimConfig Samc21() {
  SimConfig p;
  p.name = "samc21";
  p.family = 3;
  p.flashSize = 0x40000;
  p.pageSize = 256;
  p.bootUnits = 32;
  // 256 KiB, ADVANCED REV HS+TUNNEL, 8 KiB bootloader, key 28672,
  // customer 0, ATSAMC21G18.
  p.hwTypeAnswer = {0x00, 0x04, 0x3A, 32, 0x00, 0x70, 0, 0, 0xA0, 23, 0, 0, 0, 0};
  // User row: boot protection 8 KiB, no EEPROM emulation, brown-out level
  // 39, watchdog off, no region locks; security bit set.
  p.fuses = {0x72, 0xA7, 0x06, 0xF3, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  p.eepromKind = SimEepromKind::Direct;
  p.eepromSize = 32768;
  DeriveLayout(p);
  p.flash.push_back(BootCode(p, 0xA0));
  return p;
}

SimConfig Samc21Tunnel() {
  SimConfig p = Samc21();
  p.name = "samc21-tunnel";
  auto behind = std::make_shared<SimConfig>(Avr328());
  behind->behindTunnel = true;
  p.tunnel = behind;
  return p;
}

struct Entry {
  const char* name;
  const char* description;
  SimConfig (*make)();
};

constexpr Entry kProfiles[] = {
    {"avr328", "ATmega328, 32 KiB, ADVANCED HS, key 265, TWI EEPROM 16 KiB", Avr328},
    {"avr128", "ATmega128, 128 KiB, BASIC, key 72, TWI EEPROM 16 KiB", Avr128},
    {"dspic4011", "dsPIC30F4011, 64 KiB, ADVANCED HS, key 17, no EEPROM", Dspic4011},
    {"sh7047", "SH-2 sh7047, 256 KiB, ADVANCED REV HS, key 21255, direct EEPROM 32 KiB, programmed", Sh7047},
    {"samc21", "ATSAMC21G18, 256 KiB, ADVANCED REV HS+TUNNEL, key 28672, direct EEPROM 32 KiB", Samc21},
    {"samc21-tunnel", "samc21 with an avr328 behind its tunnel", Samc21Tunnel},
};

}  // namespace

std::vector<std::string> ReadyProfileNames() {
  std::vector<std::string> names;
  for (const Entry& e : kProfiles) names.emplace_back(e.name);
  return names;
}

std::string ReadyProfileDescription(std::string_view name) {
  for (const Entry& e : kProfiles)
    if (name == e.name) return e.description;
  return "";
}

std::optional<SimConfig> ReadyProfile(std::string_view name) {
  for (const Entry& e : kProfiles)
    if (name == e.name) return e.make();
  return std::nullopt;
}

}  // namespace pelmora
