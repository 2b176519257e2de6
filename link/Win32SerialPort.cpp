// The Windows backend of the serial-port interface: "\\.\COMn" opened
// exclusively, the line set through a DCB, the time-outs through
// COMMTIMEOUTS (the interface's five fields are exactly those), one-byte
// reads and writes. Like the termios backend it leaves the modem lines as
// the driver had them, except where a handshake would stop a binary line.
#include <windows.h>

#include <cstring>

#include "link/SerialPort.h"

namespace pelmora {

namespace {

std::string SystemText(DWORD code) {
  char text[256] = "";
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                 sizeof text, nullptr);
  std::string s(text, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s.empty() ? "system error " + std::to_string(code) : s;
}

char ParityLetter(BYTE parity) {
  switch (parity) {
    case ODDPARITY: return 'O';
    case EVENPARITY: return 'E';
    case MARKPARITY: return 'M';
    case SPACEPARITY: return 'S';
    default: return 'N';
  }
}

BYTE ParityCode(char letter) {
  switch (letter) {
    case 'O': return ODDPARITY;
    case 'E': return EVENPARITY;
    case 'M': return MARKPARITY;
    case 'S': return SPACEPARITY;
    default: return NOPARITY;
  }
}

class Win32SerialPort : public SerialPort {
 public:
  explicit Win32SerialPort(HANDLE handle) : handle_(handle) {}
  ~Win32SerialPort() override { CloseHandle(handle_); }

  bool Gone() const override { return gone_; }

  int ReadByte(uint8_t& byte) override {
    if (gone_) return 0;
    DWORD got = 0;
    if (!ReadFile(handle_, &byte, 1, &got, nullptr)) {
      NoteFailure();
      return 0;
    }
    return got == 1 ? 1 : 0;
  }

  int WriteByte(uint8_t byte) override {
    if (gone_) return 0;
    DWORD put = 0;
    if (!WriteFile(handle_, &byte, 1, &put, nullptr)) {
      NoteFailure();
      return 0;
    }
    return static_cast<int>(put);
  }

  bool GetSettings(PortSettings& settings) override {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb)) return false;
    settings.baud = static_cast<int>(dcb.BaudRate);
    settings.dataBits = dcb.ByteSize;
    settings.parity = ParityLetter(dcb.Parity);
    settings.stopBits = dcb.StopBits == TWOSTOPBITS ? 2 : 1;
    settings.raw = false;
    settings.native.assign(reinterpret_cast<const uint8_t*>(&dcb), reinterpret_cast<const uint8_t*>(&dcb) + sizeof dcb);
    return true;
  }

  bool SetSettings(const PortSettings& settings) override {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (settings.native.size() == sizeof dcb)
      std::memcpy(&dcb, settings.native.data(), sizeof dcb);
    else if (!GetCommState(handle_, &dcb))
      return false;
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = static_cast<DWORD>(settings.baud);
    dcb.ByteSize = static_cast<BYTE>(settings.dataBits);
    dcb.Parity = ParityCode(settings.parity);
    dcb.StopBits = settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    if (settings.raw) {
      dcb.fBinary = TRUE;
      dcb.fParity = dcb.Parity != NOPARITY;
      dcb.fOutxCtsFlow = FALSE;
      dcb.fOutxDsrFlow = FALSE;
      dcb.fDsrSensitivity = FALSE;
      dcb.fOutX = FALSE;
      dcb.fInX = FALSE;
      dcb.fErrorChar = FALSE;
      dcb.fNull = FALSE;
      dcb.fAbortOnError = FALSE;
      // A handshake on the modem lines would hold a binary line up.
      if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) dcb.fDtrControl = DTR_CONTROL_ENABLE;
      if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_TOGGLE)
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }
    return SetCommState(handle_, &dcb) != 0;
  }

  bool GetTimeouts(PortTimeouts& t) override {
    COMMTIMEOUTS c{};
    if (!GetCommTimeouts(handle_, &c)) return false;
    t.readInterval = c.ReadIntervalTimeout;
    t.readTotalMultiplier = c.ReadTotalTimeoutMultiplier;
    t.readTotalConstant = c.ReadTotalTimeoutConstant;
    t.writeTotalMultiplier = c.WriteTotalTimeoutMultiplier;
    t.writeTotalConstant = c.WriteTotalTimeoutConstant;
    return true;
  }

  bool SetTimeouts(const PortTimeouts& t) override {
    COMMTIMEOUTS c{};
    c.ReadIntervalTimeout = t.readInterval;
    c.ReadTotalTimeoutMultiplier = t.readTotalMultiplier;
    c.ReadTotalTimeoutConstant = t.readTotalConstant;
    c.WriteTotalTimeoutMultiplier = t.writeTotalMultiplier;
    c.WriteTotalTimeoutConstant = t.writeTotalConstant;
    return SetCommTimeouts(handle_, &c) != 0;
  }

  void PurgeInput() override { PurgeComm(handle_, PURGE_RXABORT | PURGE_RXCLEAR); }
  void SetQueueSizes(int input, int output) override {
    SetupComm(handle_, static_cast<DWORD>(input), static_cast<DWORD>(output));
  }
  void SetEventMask(uint32_t mask) override { SetCommMask(handle_, mask); }

 private:
  // A USB adapter pulled out fails every call with one of these; a line
  // error (framing, overrun) is cleared and the port goes on.
  void NoteFailure() {
    const DWORD error = GetLastError();
    DWORD errors = 0;
    if (error == ERROR_BAD_COMMAND || error == ERROR_ACCESS_DENIED || error == ERROR_DEVICE_REMOVED ||
        error == ERROR_OPERATION_ABORTED || error == ERROR_INVALID_HANDLE ||
        !ClearCommError(handle_, &errors, nullptr))
      gone_ = true;
  }

  HANDLE handle_;
  bool gone_ = false;
};

class Win32PortOpener : public PortOpener {
 public:
  std::unique_ptr<SerialPort> Open(const std::string& path, std::string& error) override {
    // No sharing: the port is ours alone while it is open.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        error = "no such port: nothing is plugged in as " + path + " (pelmora-cli ports lists the ports there are)";
      else if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION)
        error = "busy: another program holds " + path + "; close it and try again";
      else
        error = SystemText(code);
      return nullptr;
    }
    // No GetCommState test here: a pseudo-terminal behind a COM name (wine
    // maps one so) has no modem lines to report and fails it, yet carries
    // the bytes; the channel treats line settings as best effort anyway.
    return std::make_unique<Win32SerialPort>(h);
  }
};

}  // namespace

std::shared_ptr<PortOpener> SystemPortOpener() { return std::make_shared<Win32PortOpener>(); }

}  // namespace pelmora
