/*
 * Turns a profile's family, hardware type answer and bootloader size into the flash addresses of
 * the bootloader, its table, the information block and the note, and converts the 48-byte native
 * information block to and from a 44-byte packed form. DeriveLayout reads SimFlashTop's result, so
 * hwTypeAnswer and bootUnits must be set before it is called.
 */
#include "sim/SimProfile.h"

#include <algorithm>

namespace pelmora {

uint32_t SimFlashTop(const std::vector<uint8_t>& answer) {
  if (answer.empty()) return 0;
  // One byte: 0x3F gives 512 * 63 + 256 = 0x7F00. Two or more bytes: {0xFF, 0x01} gives 256 * 511
  // = 0x1FF00; bytes after the second are ignored.
  if (answer.size() == 1) return 512u * answer[0] + 256u;
  return 256u * (answer[0] + 256u * answer[1]);
}

void DeriveLayout(SimConfig& p) {
  const uint32_t top = SimFlashTop(p.hwTypeAnswer);
  // A negative bootUnits counts as 0.
  const uint32_t boot = 256u * static_cast<uint32_t>(std::max(p.bootUnits, 0));
  // These three are reset first, so a profile derived again does not keep another family's values.
  p.keepResetVector = false;
  p.infoPacked = false;
  p.tableAddress = -1;
  switch (p.family) {
    case 0: {
      // The bootloader sits at the top of the flash with its table in the
      // last six bytes; information block and note right below it.
      p.bootStart = top + 256 - boot;
      p.bootSize = boot;
      p.tableAddress = top + 250;
      p.infoAddress = static_cast<int64_t>(p.bootStart) - 48;
      const int type = p.avrTable.size() >= 6 ? p.avrTable[5] : -1;
      p.noteAddress = (type == 21 || type == 25) ? static_cast<int64_t>(p.bootStart) - 256
                                                 : p.infoAddress - 128;
      break;
    }
    case 1:
      p.bootStart = top - boot;
      p.bootSize = boot;
      p.keepResetVector = true;
      p.infoPacked = true;
      p.infoAddress = static_cast<int64_t>(p.bootStart) - 44;
      p.noteAddress = p.infoAddress - 256;
      break;
    case 2:
      p.bootStart = 0x3D000;
      // With 0x40000 bytes of flash this gives 0x3000; a smaller flash gives no bootloader region.
      p.bootSize = p.flashSize > 0x3D000 ? p.flashSize - 0x3D000 : 0;
      p.keepResetVector = true;
      p.infoPacked = true;
      p.infoAddress = 4052;
      p.noteAddress = 3924;
      break;
    default:
      p.bootStart = 0;
      p.bootSize = boot;
      p.infoAddress = 0x8000;
      p.noteAddress = 0x8030;
      break;
  }
}

std::vector<uint8_t> SampleInfoBlock() {
  std::vector<uint8_t> info(48, 0xFF);
  const uint8_t mark[4] = {'B' | 0x80, 15, 3, 24};
  std::copy(mark, mark + 4, info.begin() + 30);
  const uint32_t time = 1710500000;  // 2024-03-15
  for (int i = 0; i < 4; ++i) info[34 + i] = static_cast<uint8_t>(time >> (8 * i));
  const uint8_t serial[8] = {0x3C, 7, 20, 53, 10, 15, 3, 24};
  std::copy(serial, serial + 8, info.begin() + 38);
  info[47] = 0xA5;
  return info;
}

std::vector<uint8_t> SimPackInfo(const std::vector<uint8_t>& native) {
  std::vector<uint8_t> packed(44, 0x00);
  for (size_t k = 0; k < 9; ++k) {
    // Only native bytes 30-47 are carried, two to each 4-byte group starting at offset 8, then
    // 0xFF, with the fourth byte left 0x00; native bytes past the input's end become 0xFF.
    packed[8 + 4 * k] = 30 + 2 * k < native.size() ? native[30 + 2 * k] : 0xFF;
    packed[9 + 4 * k] = 31 + 2 * k < native.size() ? native[31 + 2 * k] : 0xFF;
    packed[10 + 4 * k] = 0xFF;
  }
  return packed;
}

std::vector<uint8_t> SimUnpackInfo(const std::vector<uint8_t>& packed) {
  std::vector<uint8_t> native(48, 0xFF);
  // Native bytes 0-29 come back 0xFF, and a short packed block stops at its last whole pair.
  for (size_t k = 0; k < 9 && 9 + 4 * k < packed.size(); ++k) {
    native[30 + 2 * k] = packed[8 + 4 * k];
    native[31 + 2 * k] = packed[9 + 4 * k];
  }
  return native;
}

}  // namespace pelmora
