/*
 * Formats the ports from ListPorts as a text table or a JSON array, picks the port when the
 * command line names none, and tells whether two port arguments reach one device. ComText and
 * UsbIdText supply the shared cell text, so the table, the JSON and the notes spell a port alike.
 */
#include "cli/Ports.h"

#include <cstdio>
#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace pelmora::cli {

std::string ComText(const PortInfo& p) { return p.number ? "COM" + std::to_string(p.number) : "-"; }

std::string UsbIdText(const PortInfo& p) {
  // A negative vendor marks a port without a USB identity. Only the low 16 bits of each ID are
  // printed, so vendor 0x1a2b with product 0x3c4d gives "1a2b:3c4d".
  if (p.usbVendor < 0) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", p.usbVendor & 0xFFFF, p.usbProduct & 0xFFFF);
  return text;
}

std::string PortTable(const std::vector<PortInfo>& ports) {
  if (ports.empty()) return "  (no serial ports found)\n";
  std::string text;
  char line[1024];
  std::snprintf(line, sizeof line, "  %-7s %-22s %-9s %-14s %s\n", "COM", "device", "usb id", "serial",
                "description / by-id");
  text += line;
  for (const PortInfo& p : ports) {
    // A line longer than the 1024-byte buffer is cut by snprintf. The by-id column gets its
    // two-space separator only when there is one.
    std::snprintf(line, sizeof line, "  %-7s %-22s %-9s %-14s %s%s%s\n", ComText(p).c_str(), p.path.c_str(),
                  UsbIdText(p).c_str(), p.usbSerial.empty() ? "-" : p.usbSerial.c_str(),
                  p.description.empty() ? "-" : p.description.c_str(), p.byId.empty() ? "" : "  ",
                  p.byId.c_str());
    text += line;
  }
  return text;
}

nlohmann::json PortsJson(const std::vector<PortInfo>& ports) {
  nlohmann::json list = nlohmann::json::array();
  for (const PortInfo& p : ports) {
    nlohmann::json j;
    // The JSON keeps absent values as null rather than the table's "-", while number stays 0 for a
    // port without one.
    j["com"] = p.number ? nlohmann::json(ComText(p)) : nlohmann::json(nullptr);
    j["number"] = p.number;
    j["path"] = p.path;
    j["byId"] = p.byId;
    j["usb"] = p.usbVendor >= 0 ? nlohmann::json(UsbIdText(p)) : nlohmann::json(nullptr);
    j["serialNumber"] = p.usbSerial;
    j["description"] = p.description;
    list.push_back(std::move(j));
  }
  return list;
}

nlohmann::json ListPortsCommand(bool json) {
  const auto ports = ListPorts();
  if (!json) std::printf("%s", PortTable(ports).c_str());
  return {{"ok", true}, {"ports", PortsJson(ports)}};
}

bool ChooseDefaultPort(std::string& port, std::string& note) {
  const auto ports = ListPorts();
  if (const PortInfo* only = OnlyUsbPort(ports)) {
    port = only->path;
    note = "Using " + ComText(*only) + " " + only->path + " (" + UsbIdText(*only) +
           (only->description.empty() ? "" : " " + only->description) +
           "), the only USB serial port; --port chooses another";
    return true;
  }
  int usb = 0;
  // Ports with a USB identity are counted only to word the reason: none found versus more than
  // one.
  for (const PortInfo& p : ports) usb += p.usbVendor >= 0;
  note = std::string(usb ? "more than one USB serial port" : "no USB serial port") +
         " found: give --port COM<n> or a device path. Serial ports:\n" + PortTable(ports);
  // PortTable ends every line in a newline; the last one is dropped so the note ends without it.
  if (!note.empty() && note.back() == '\n') note.pop_back();
  return false;
}

bool SameDevice(const PortArgument& a, const PortArgument& b) {
  // COM number 0 means none, so two ports without numbers never match here.
  if (a.number != 0 && a.number == b.number) return true;
  if (a.path == b.path) return true;
#ifndef _WIN32
  struct stat sa {}, sb {};
  if (stat(a.path.c_str(), &sa) == 0 && stat(b.path.c_str(), &sb) == 0) {
    // Two names of one character device, such as a tty and a link to it, share st_rdev; other
    // files match by device and inode. Once both stat calls succeed, this answer is final.
    if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
#endif
  // A port not there yet (the station waits for it): compare the names
  // with every link resolved that can be.
  std::error_code ea, eb;
  const auto ra = std::filesystem::weakly_canonical(a.path, ea), rb = std::filesystem::weakly_canonical(b.path, eb);
  return !ea && !eb && ra == rb;
}

}  // namespace pelmora::cli
