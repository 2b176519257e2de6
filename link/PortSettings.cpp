/*
 * Parses "baud,parity,dataBits,stopBits", such as "115200,n,8,1", into PortSettings. Lowercase
 * parity letters are upper-cased. raw is set to true. On any rejection the settings are left
 * untouched.
 */
#include <cstdio>

#include "link/SerialPort.h"

namespace pelmora {

bool BuildPortSettings(const std::string& text, PortSettings& settings) {
  int baud = 0, dataBits = 0, stopBits = 0;
  char parity = 0;
  int used = 0;
  // %n records how many characters were consumed, so trailing text such as "9600,N,8,1x" is
  // rejected.
  if (std::sscanf(text.c_str(), "%d,%c,%d,%d%n", &baud, &parity, &dataBits, &stopBits, &used) != 4 ||
      static_cast<size_t>(used) != text.size())
    return false;
  if (baud <= 0 || dataBits < 5 || dataBits > 8 || (stopBits != 1 && stopBits != 2)) return false;
  switch (parity) {
    case 'N': case 'E': case 'O': case 'M': case 'S': break;
    // Lowercase letters are shifted to uppercase, so 'e' is stored as 'E'.
    case 'n': case 'e': case 'o': case 'm': case 's': parity = static_cast<char>(parity - 'a' + 'A'); break;
    default: return false;
  }
  settings.baud = baud;
  settings.parity = parity;
  settings.dataBits = dataBits;
  settings.stopBits = stopBits;
  settings.raw = true;
  return true;
}

}  // namespace pelmora
