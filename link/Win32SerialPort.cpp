// The Windows backend of the serial-port interface: "\\.\COMn" opened
// exclusively, the line set through a DCB, the time-outs through
// COMMTIMEOUTS (the interface's five fields are exactly those). A frame
// goes out in one WriteFile; what has arrived comes in in one ReadFile and
// is handed out byte by byte; a wait for input is one blocking ReadFile.
// Like the termios backend it leaves the modem lines as the driver had
// them, except where a handshake would stop a binary line.
#include <windows.h>

#include <cstring>
#include <optional>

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
    if (TakeBuffered(byte)) return 1;
    if (gone_) return 0;
    // Whatever is queued already comes in one call (the read returns at
    // once, whatever the time-outs); otherwise one byte under them.
    DWORD want = 1;
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(handle_, &errors, &status) && status.cbInQue > 1)
      want = status.cbInQue < sizeof buffer_ ? status.cbInQue : static_cast<DWORD>(sizeof buffer_);
    DWORD got = 0;
    ++counters_.readCalls;
    if (!ReadFile(handle_, buffer_, want, &got, nullptr)) {
      NoteFailure();
      return 0;
    }
    Fill(got);
    return TakeBuffered(byte) ? 1 : 0;
  }

  bool CanWaitForInput() const override { return true; }
  // One ReadFile that returns with what is there as soon as a byte comes,
  // or empty after `ms`: MAXDWORD in the interval and the multiplier with
  // a constant says exactly that. The time-outs in force come back after.
  bool WaitForInput(int ms) override {
    if (next_ < end_) return true;
    if (gone_ || ms <= 0) return false;
    if (!inForce_) {
      COMMTIMEOUTS c{};
      if (!GetCommTimeouts(handle_, &c)) return Silent(ms);
      inForce_ = c;
    }
    COMMTIMEOUTS wait{};
    wait.ReadIntervalTimeout = MAXDWORD;
    wait.ReadTotalTimeoutMultiplier = MAXDWORD;
    wait.ReadTotalTimeoutConstant = static_cast<DWORD>(ms) < MAXDWORD - 1 ? static_cast<DWORD>(ms) : MAXDWORD - 1;
    wait.WriteTotalTimeoutMultiplier = inForce_->WriteTotalTimeoutMultiplier;
    wait.WriteTotalTimeoutConstant = inForce_->WriteTotalTimeoutConstant;
    if (!SetCommTimeouts(handle_, &wait)) return Silent(ms);
    const ULONGLONG start = GetTickCount64();
    ++counters_.waits;
    ++counters_.readCalls;
    DWORD got = 0;
    const bool read = ReadFile(handle_, buffer_, sizeof buffer_, &got, nullptr) != 0;
    if (!read) NoteFailure();
    COMMTIMEOUTS back = *inForce_;
    SetCommTimeouts(handle_, &back);
    if (read && got > 0) {
      Fill(got);
      return true;
    }
    if (gone_) return false;
    // A line that returned early with nothing (its other end closed) is
    // a silent line for the rest of the wait, not a reason to spin.
    const ULONGLONG waited = GetTickCount64() - start;
    if (waited < static_cast<ULONGLONG>(ms)) Sleep(static_cast<DWORD>(static_cast<ULONGLONG>(ms) - waited));
    return false;
  }

  int Write(const uint8_t* bytes, int count) override {
    if (gone_ || count <= 0) return 0;
    int done = 0;
    while (done < count) {
      DWORD put = 0;
      ++counters_.writeCalls;
      if (!WriteFile(handle_, bytes + done, static_cast<DWORD>(count - done), &put, nullptr)) {
        NoteFailure();
        break;
      }
      // Nothing went within the write time-out: the line is held up.
      if (put == 0) break;
      done += static_cast<int>(put);
    }
    return done;
  }

  int WriteByte(uint8_t byte) override { return Write(&byte, 1); }

  PortCounters Counters() const override { return counters_; }
  int OutputQueued() const override {
    DWORD errors = 0;
    COMSTAT status{};
    return ClearCommError(handle_, &errors, &status) ? static_cast<int>(status.cbOutQue) : 0;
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
    inForce_ = c;
    return true;
  }

  bool SetTimeouts(const PortTimeouts& t) override {
    COMMTIMEOUTS c{};
    c.ReadIntervalTimeout = t.readInterval;
    c.ReadTotalTimeoutMultiplier = t.readTotalMultiplier;
    c.ReadTotalTimeoutConstant = t.readTotalConstant;
    c.WriteTotalTimeoutMultiplier = t.writeTotalMultiplier;
    c.WriteTotalTimeoutConstant = t.writeTotalConstant;
    if (!SetCommTimeouts(handle_, &c)) return false;
    inForce_ = c;
    return true;
  }

  void PurgeInput() override {
    next_ = end_ = 0;
    PurgeComm(handle_, PURGE_RXABORT | PURGE_RXCLEAR);
  }
  bool SetModemLine(ModemLine line, bool asserted, std::string& error) override {
    const DWORD function = line == ModemLine::dtr ? (asserted ? SETDTR : CLRDTR) : (asserted ? SETRTS : CLRRTS);
    if (EscapeCommFunction(handle_, function)) return true;
    error = std::string("cannot set ") + (line == ModemLine::dtr ? "DTR" : "RTS") + " (Windows error " +
            std::to_string(GetLastError()) + ")";
    return false;
  }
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

  bool Silent(int ms) {
    Sleep(static_cast<DWORD>(ms));
    return false;
  }
  void Fill(DWORD got) {
    next_ = 0;
    end_ = got;
  }
  bool TakeBuffered(uint8_t& byte) {
    if (next_ >= end_) return false;
    byte = buffer_[next_++];
    return true;
  }

  HANDLE handle_;
  bool gone_ = false;
  // The time-outs last set or read: a wait puts them back.
  std::optional<COMMTIMEOUTS> inForce_;
  // Bytes read from the line and not handed out yet.
  uint8_t buffer_[1024];
  DWORD next_ = 0, end_ = 0;
  PortCounters counters_;
};

class Win32PortOpener : public PortOpener {
 public:
  std::unique_ptr<SerialPort> Open(const std::string& path, std::string& error) override {
    // No sharing: the port is ours alone while it is open.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      // The channel puts "COM Open - port \\.\COMn cann't be opened: " before
      // these, and the window's status line holds 99 characters: each fits
      // whole up to COM255. The port is named there already.
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        error = "no such port (pelmora-cli ports lists those there are)";
      else if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION)
        error = "busy: another program holds it; close it and try again";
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
