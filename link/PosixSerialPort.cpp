// The termios backend. It speaks to the kernel through termios2 (TCGETS2 /
// TCSETS2 with BOTHER), so every rate of the speed table works, the
// non-standard 345500 and 691000 included. It never touches the modem
// lines: pseudo-terminals refuse those calls, and the simulated device
// lives on one. <termios.h> is not included on purpose: its struct termios
// clashes with the kernel's.
#include <asm/termbits.h>
#include <linux/serial.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "link/LowLatency.h"
#include "link/PortTrouble.h"
#include "link/PosixTty.h"
#include "link/SerialPort.h"

namespace pelmora {

namespace {

int DataBitsOf(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
  }
}

tcflag_t SizeFlag(int bits) {
  switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

// Old-style speed constants, for ports whose rate was set without BOTHER.
int BaudOfCode(tcflag_t code) {
  static const struct { tcflag_t code; int baud; } table[] = {
      {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
      {B150, 150},       {B200, 200},       {B300, 300},       {B600, 600},
      {B1200, 1200},     {B1800, 1800},     {B2400, 2400},     {B4800, 4800},
      {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
      {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
      {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}};
  for (const auto& e : table)
    if (e.code == code) return e.baud;
  return 0;
}

// Errors after which the descriptor will never work again: the device
// was removed (a USB adapter pulled out) or the descriptor is dead.
bool GoneError(int error) { return error == EIO || error == ENXIO || error == ENODEV || error == EBADF; }

// Unix98 pseudo-terminal slaves (majors 136-143).
bool IsPtySlave(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;
}

class PosixSerialPort : public SerialPort {
 public:
  PosixSerialPort(int fd, bool exclusive) : fd_(fd), exclusive_(exclusive), pty_(IsPtySlave(fd)) {}
  ~PosixSerialPort() override {
    // The exclusive flag belongs to the tty, not to this descriptor: left
    // set while the other end keeps the tty open, it locks everyone but root
    // out, us included when we reopen the port at another speed.
    if (exclusive_) ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }

  bool Gone() const override { return gone_; }

  int ReadByte(uint8_t& byte) override {
    if (TakeBuffered(byte)) return 1;
    if (gone_) return 0;
    using Clock = std::chrono::steady_clock;
    const long wait = ReadWaitMs(timeouts_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait < 0 ? 0 : wait);
    for (;;) {
      // Raw mode with VMIN = VTIME = 0: read returns 0 (or EAGAIN) when
      // nothing is there. What is there comes in one read, not a read per
      // byte: a 261-byte answer is one call instead of 261.
      ++counters_.readCalls;
      const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
      if (got > 0) {
        Fill(got);
        return TakeBuffered(byte) ? 1 : 0;
      }
      if (got < 0 && errno != EAGAIN && errno != EINTR) return Failed(errno, wait, deadline);
      long left = -1;
      if (wait >= 0) {
        left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
      }
      ++counters_.waits;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) > 0 && (HungUp(p.revents) || !(p.revents & POLLIN)))
        return gone_ ? 0 : Silent(wait, deadline);
    }
  }

  bool CanWaitForInput() const override { return true; }
  bool WaitForInput(int ms) override {
    if (next_ < end_) return true;
    if (gone_) return false;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
      const long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      ++counters_.waits;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      if (HungUp(p.revents)) return false;
      if (p.revents & POLLIN) {
        // A hung-up line says POLLIN too and then gives nothing: take what
        // is there, so that only a real byte ends the wait.
        ++counters_.readCalls;
        const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
        if (got > 0) {
          Fill(got);
          return true;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got < 0 && GoneError(errno)) {
          gone_ = true;
          return false;
        }
      }
      Silent(ms, deadline);
      return false;
    }
  }

  int Write(const uint8_t* bytes, int count) override {
    if (gone_) return 0;
    int done = 0;
    int stalls = 0;
    while (done < count) {
      ++counters_.writeCalls;
      const ssize_t put = ::write(fd_, bytes + done, static_cast<size_t>(count - done));
      if (put > 0) {
        done += static_cast<int>(put);
        stalls = 0;
        continue;
      }
      if (put < 0 && errno != EAGAIN && errno != EINTR) {
        if (GoneError(errno)) gone_ = true;
        break;
      }
      // The output queue is full: give the driver up to a second, twice.
      if (++stalls > 2) break;
      ++counters_.waits;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    }
    return done;
  }

  int WriteByte(uint8_t byte) override { return Write(&byte, 1); }

  PortCounters Counters() const override { return counters_; }
  int OutputQueued() const override {
    int queued = 0;
    return ::ioctl(fd_, TIOCOUTQ, &queued) == 0 ? queued : 0;
  }
  std::string Note() const override { return note_; }
  void SetNote(std::string note) { note_ = std::move(note); }
  // A USB bridge hands bytes on after its latency timer. Nothing else is
  // known here: a pseudo-terminal passes bytes on as they are written, but
  // whatever writes them may hold them (a network serial port bridged
  // through one, a simulated adapter), so its latency is unknown too.
  int InputLatencyMs() const override { return pty_ ? -1 : adapterLatencyMs_; }
  void SetAdapterLatency(int ms) { adapterLatencyMs_ = ms; }

  bool GetSettings(PortSettings& s) override {
    termios2 t{};
    if (::ioctl(fd_, TCGETS2, &t) != 0) return false;
    s.baud = (t.c_cflag & CBAUD) == BOTHER ? static_cast<int>(t.c_ospeed) : BaudOfCode(t.c_cflag & CBAUD);
    s.dataBits = DataBitsOf(t.c_cflag);
    s.parity = !(t.c_cflag & PARENB) ? 'N'
               : (t.c_cflag & CMSPAR) ? ((t.c_cflag & PARODD) ? 'M' : 'S')
               : (t.c_cflag & PARODD) ? 'O' : 'E';
    s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    s.raw = false;
    s.native.assign(reinterpret_cast<const uint8_t*>(&t), reinterpret_cast<const uint8_t*>(&t) + sizeof t);
    return true;
  }

  bool SetSettings(const PortSettings& s) override {
    termios2 t{};
    if (s.native.size() == sizeof t)
      std::memcpy(&t, s.native.data(), sizeof t);
    else if (::ioctl(fd_, TCGETS2, &t) != 0)
      return false;
    if (s.raw) {
      t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                          IXON | IXOFF | IXANY | INPCK);
      t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
      t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
      t.c_cflag |= CLOCAL | CREAD;
      t.c_cc[VMIN] = 0;
      t.c_cc[VTIME] = 0;
    }
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    t.c_cflag |= SizeFlag(s.dataBits);
    switch (s.parity) {
      case 'E': t.c_cflag |= PARENB; break;
      case 'O': t.c_cflag |= PARENB | PARODD; break;
      case 'M': t.c_cflag |= PARENB | CMSPAR | PARODD; break;
      case 'S': t.c_cflag |= PARENB | CMSPAR; break;
      default: break;
    }
    if (s.stopBits == 2) t.c_cflag |= CSTOPB;
    if (s.baud > 0) {
      // Any rate through BOTHER; the input rate follows the output rate.
      t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
      t.c_cflag |= BOTHER;
      t.c_ospeed = static_cast<speed_t>(s.baud);
      t.c_ispeed = static_cast<speed_t>(s.baud);
    }
    return ::ioctl(fd_, TCSETS2, &t) == 0;
  }

  bool GetTimeouts(PortTimeouts& t) override {
    t = timeouts_;
    return true;
  }
  bool SetTimeouts(const PortTimeouts& t) override {
    timeouts_ = t;
    return true;
  }

  void PurgeInput() override {
    next_ = end_ = 0;
    ::ioctl(fd_, TCFLSH, TCIFLUSH);
  }

  bool SetModemLine(ModemLine line, bool asserted, std::string& error) override {
    int bits = line == ModemLine::dtr ? TIOCM_DTR : TIOCM_RTS;
    if (::ioctl(fd_, asserted ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
    // A pseudo-terminal answers ENOTTY or EINVAL: it has no modem lines.
    const int why = errno;
    error = (why == ENOTTY || why == EINVAL) ? std::string("this port has no modem control lines (") +
                                                  std::strerror(why) + ")"
                                            : std::string("cannot set ") + (line == ModemLine::dtr ? "DTR" : "RTS") +
                                                  ": " + std::strerror(why);
    return false;
  }

 private:
  // A failed read: a removed device is gone at once; anything else counts
  // as a silent line.
  int Failed(int error, long wait, std::chrono::steady_clock::time_point deadline) {
    if (GoneError(error)) {
      gone_ = true;
      return 0;
    }
    return Silent(wait, deadline);
  }
  // Whether poll's answer says the port is gone (and notes it). A real
  // port that hangs up or fails has been removed. A pseudo-terminal hangs
  // up when its other side closes, which counts as a silent line as it
  // always did; its death shows as EIO on the next write.
  bool HungUp(short revents) {
    if ((revents & POLLNVAL) || (!pty_ && (revents & (POLLHUP | POLLERR)))) gone_ = true;
    return gone_;
  }

  // A line that says nothing (a pseudo-terminal whose other end closed):
  // behave like a silent line for the rest of the time-out instead of spinning.
  static int Silent(long wait, std::chrono::steady_clock::time_point deadline) {
    if (wait < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    else
      std::this_thread::sleep_until(deadline);
    return 0;
  }

  void Fill(ssize_t got) {
    next_ = 0;
    end_ = static_cast<size_t>(got);
  }
  bool TakeBuffered(uint8_t& byte) {
    if (next_ >= end_) return false;
    byte = buffer_[next_++];
    return true;
  }

  int fd_;
  bool exclusive_;
  bool pty_;
  bool gone_ = false;
  PortTimeouts timeouts_;
  // Bytes read from the line and not handed out yet.
  uint8_t buffer_[1024];
  size_t next_ = 0, end_ = 0;
  PortCounters counters_;
  std::string note_;
  int adapterLatencyMs_ = -1;
};

// Asks the driver to hand received bytes on at once (ASYNC_LOW_LATENCY)
// and a USB bridge to shorten its latency timer. Pseudo-terminals have
// neither and say nothing. Leaves a note on the port when the adapter
// stays slow, and the timer in force.
void AskLowLatency(int fd, const std::string& path, PosixSerialPort& port) {
  serial_struct serial{};
  if (::ioctl(fd, TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
    serial.flags |= ASYNC_LOW_LATENCY;
    ::ioctl(fd, TIOCSSERIAL, &serial);  // drivers without it refuse; the timer below is what counts
  }
  std::error_code ec;
  const auto device = std::filesystem::canonical(path, ec);
  if (ec) return;
  port.SetNote(LowerAdapterLatency(device.filename().string(), "/sys"));
  port.SetAdapterLatency(AdapterLatencyMs(device.filename().string(), "/sys"));
}

class PosixPortOpener : public PortOpener {
 public:
  std::unique_ptr<SerialPort> Open(const std::string& path, std::string& error) override {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      error = ExplainOpenFailure(path, errno);
      return nullptr;
    }
    // Nobody else may open the port while we hold it.
    if (::ioctl(fd, TIOCEXCL) != 0) {
      error = ExplainOpenFailure(path, errno);
      ::close(fd);
      return nullptr;
    }
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) {
      error = ExplainOpenFailure(path, ENOTTY);
      ::ioctl(fd, TIOCNXCL);
      ::close(fd);
      return nullptr;
    }
    auto port = std::make_unique<PosixSerialPort>(fd, true);
    AskLowLatency(fd, path, *port);
    return port;
  }
};

}  // namespace

bool MakeRawTty(int fd, int baud) {
  PosixSerialPort port(::dup(fd), false);
  PortSettings settings;
  if (!port.GetSettings(settings)) return false;
  settings.native.clear();
  settings.baud = baud;
  settings.dataBits = 8;
  settings.parity = 'N';
  settings.stopBits = 1;
  settings.raw = true;
  return port.SetSettings(settings);
}

int TtyBaud(int fd) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return 0;
  return (t.c_cflag & CBAUD) == BOTHER ? static_cast<int>(t.c_ospeed) : BaudOfCode(t.c_cflag & CBAUD);
}

std::shared_ptr<PortOpener> SystemPortOpener() {
  static const auto opener = std::make_shared<PosixPortOpener>();
  return opener;
}

}  // namespace pelmora
