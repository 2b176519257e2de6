// Product data: one row per hardware key. Edit freely, keeping to these
// rules (the device tests check them):
//  - name: at most 43 characters. A row without patterns is recognised by
//    its name alone, so such a name must be written as it appears in
//    firmware file names (no spaces).
//  - patterns: at most 6, separated by ';', 106 characters in all, no
//    spaces. A firmware file suits the row when one of them stands in its
//    name between '_', '-', '+' or the start of the name on the left and
//    '_', '-' or '.' on the right, e.g. 261214A+_CD100_B.hex.
//  - The first pattern found in a name is the one that counts, so a pattern
//    that is part of a longer one must come after it (EMU4I before EMU4).
//  - Letter case does not matter.
#include "device/HardwareTable.h"

#include <algorithm>

namespace pelmora {
namespace {

constexpr HardwareRow kHardware[] = {
    // key    name                                        patterns
    // --- products (keys 0 to 0x7FFF) ---
    {17,    "CD17",                                     ""},
    {72,    "CD72",                                     ""},
    {100,   "CD100 moped CDI, 1 cylinder",              "CD100S;CD100;M100"},
    {103,   "CD103 moped CDI, 1 cylinder, limiter",     "CD103L;CD103"},
    {133,   "CD133 kart CDI",                           "CD133;KART133"},
    {134,   "CD134 kart CDI, 2 curves",                 "CD134;KART134"},
    {153,   "CD153 scooter CDI",                        "CD153;SC153"},
    {154,   "CD154",                                    ""},
    {155,   "CD155",                                    ""},
    {261,   "CD261 motocross CDI",                      "CD261;MX261R;MX261"},
    {265,   "CD265 enduro CDI, EEPROM map",             "CD265;EN265"},
    {272,   "CD272 enduro CDI, 2 maps",                 "CD272;EN272D;EN272"},
    {273,   "CD273",                                    ""},
    {276,   "CD276",                                    ""},
    {4215,  "TC4215 transistor ignition, 2 cylinders",  "TC4215;TCI2"},
    {4224,  "TC4224 transistor ignition, marine",       "TC4224M;TC4224;MAR4224"},
    {4232,  "TC4232 transistor ignition, calibrated",   "TC4232C;TC4232"},
    {4243,  "TC4243 transistor ignition, 4 cylinders",  "TC4243;TCI4"},
    {4244,  "TC4244 transistor ignition, 4 cyl., CAN",  "TC4244;TCI4CAN"},
    {4245,  "TC4245 transistor ignition, 6 cylinders",  "TC4245;TCI6"},
    {4246,  "TC4246",                                   ""},
    {4356,  "TC4356 twin-spark ignition",               "TC4356;TC4357;TWIN4356"},
    {16451, "DG16451 digital ignition, 1 cylinder",     "DG16451;DG1"},
    {16489, "DG16489 digital ignition, 2 cylinders",    "DG16489;DG2"},
    {16515, "DG16515 digital ignition, 2 cyl., CAN",    "DG16515;DG2CAN"},
    {16516, "DG16516 digital ignition, 2 cyl., CAN, QS","DG16516;DG2QS"},
    {16521, "DG16521 digital ignition, 4 cylinders",    "DG16521;DG4"},
    {16522, "DG16522 digital ignition, 4 cyl., CAN",    "DG16522;DG4CAN"},
    {16523, "DG16523",                                  ""},
    {16771, "DG16771 race ignition, 1 cylinder",        "DG16771;RACE1"},
    {17027, "DG17027 race ignition, 2 cylinders",       "DG17027;RACE2"},
    {17283, "DG17283 race ignition, 3 cylinders",       "DG17283;RACE3"},
    {17539, "DG17539 race ignition, 4 cylinders",       "DG17539;RACE4"},
    {17795, "DG17795 race ignition, 4 cyl., launch",    "DG17795;RACE4L"},
    {21253, "EM21253 engine unit SH-2, 1 cylinder",     "EM21253;EMU1"},
    {21254, "EM21254 engine unit SH-2, 2 cylinders",    "EM21254;EMU2"},
    {21255, "EM21255 engine unit SH-2, 4 cylinders",    "EM21255;EMU4I;EMU4"},
    {21256, "EM21256",                                  ""},
    {21257, "EM21257",                                  ""},
    {21258, "EM21258",                                  ""},
    {21259, "EM21259",                                  ""},
    {21260, "EM21260",                                  ""},
    {21264, "EM21264",                                  ""},
    {21267, "EM21267",                                  ""},
    {24576, "PX24576",                                  ""},
    {24578, "PX24578",                                  ""},
    {24579, "PX24579",                                  ""},
    {24580, "PX24580",                                  ""},
    {28672, "RX28672",                                  ""},
    // --- other devices (keys 0x8000 to 0xFFFF) ---
    {0xFE01, "TB1 ignition test bench",                 "TESTBENCH"},
};

constexpr HardwareAlias kAliases[] = {
    // key   uses the row of
    {4357,   4356},
};

}  // namespace

std::span<const HardwareRow> HardwareRows() { return kHardware; }
std::span<const HardwareAlias> HardwareAliases() { return kAliases; }

const HardwareRow* FindHardwareRow(uint16_t key) {
  for (const HardwareAlias& alias : kAliases)
    if (alias.key == key) key = alias.rowKey;
  const auto row = std::find_if(std::begin(kHardware), std::end(kHardware),
                                [key](const HardwareRow& r) { return r.key == key; });
  return row == std::end(kHardware) ? nullptr : row;
}

}  // namespace pelmora
