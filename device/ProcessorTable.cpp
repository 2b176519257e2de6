// Processor data. Edit the rows; the code that reads them is in
// Identification.cpp. Types outside every range are "unknown processor".
#include "device/ProcessorTable.h"

#include "device/DeviceHead.h"

namespace pelmora {
namespace {

// Atmel rows use kAnyVariant, so their type byte alone picks the row. Type 0x72 has three rows
// that only the variant byte tells apart. Names repeat under different type bytes (6 and 14 are
// both ATMega64), so a name does not pick out one row.
constexpr ProcessorRow kProcessors[] = {
    // type  variant      name                               iddev  page
    {2,      kAnyVariant, "(Atmel) ATtiny828",               false, 64},
    {3,      kAnyVariant, "(Atmel) ATMega8",                 false, 64},
    {4,      kAnyVariant, "(Atmel) ATMega16",                false, 128},
    {5,      kAnyVariant, "(Atmel) ATMega32",                false, 128},
    {6,      kAnyVariant, "(Atmel) ATMega64",                false, 256},
    {7,      kAnyVariant, "(Atmel) ATMega128",               false, 256},
    {14,     kAnyVariant, "(Atmel) ATMega64",                false, 256},
    {15,     kAnyVariant, "(Atmel) ATMega128",               false, 256},
    {21,     kAnyVariant, "(Atmel) ATMega328",               false, 128},
    {22,     kAnyVariant, "(Atmel) AT90CAN64",               false, 256},
    {23,     kAnyVariant, "(Atmel) AT90CAN128",              false, 256},
    {25,     kAnyVariant, "(Atmel) ATMega328PB",             false, 128},
    {30,     kAnyVariant, "(Atmel) AT90CAN64",               false, 256},
    {31,     kAnyVariant, "(Atmel) AT90CAN128",              false, 256},
    {39,     kAnyVariant, "(Atmel) ATMega1284",              false, 256},
    {47,     kAnyVariant, "(Atmel) ATMega1284",              false, 256},
    {0x72,   2,           "(Microchip) dsPIC30F2010",        true,  128},
    {0x72,   20,          "(Microchip) dsPIC30F3011",        true,  128},
    {0x72,   36,          "(Microchip) dsPIC30F4011",        true,  128},
    {0x82,   71,          "(Renesas SH-2) sh7047",           false, 128},
    {0xA0,   23,          "(ARM Cortex M0+) ATSAMC21G18",    false, 256},
};

// The ranges are ascending and do not overlap, and type bytes from 0xB0 up fall outside all of
// them. The AVR range has core type -1 and page -1, so it has no core fallback. For example, type
// 0x72 with variant 5 matches no row; it lies in 0x60 to 0x7F and equals that range's core type,
// so it is named "unknown Microchip dsPIC" with 128-byte pages.
constexpr ProcessorRange kRanges[] = {
    // types       family         unknown name         core  core unknown name          page
    {0x00, 0x5F, FAMILY_AVR,    "unknown Atmel",     -1,   nullptr,                   -1},
    {0x60, 0x7F, FAMILY_DSPIC,  "unknown Microchip", 0x72, "unknown Microchip dsPIC", 128},
    {0x80, 0x9F, FAMILY_SH2,    "unknown Renesas",   0x82, "unknown Rebesas SH-2",    128},
    {0xA0, 0xAF, FAMILY_SAMC21, "unknown SAMC",      0xA0, "unknown SAMC21",          256},
};

}  // namespace

// Both spans view static arrays that live as long as the program, so callers may keep them.
std::span<const ProcessorRow> ProcessorRows() { return kProcessors; }
// Covers every range; the span's size comes from the array itself.
std::span<const ProcessorRange> ProcessorRanges() { return kRanges; }

}  // namespace pelmora
