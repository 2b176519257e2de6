#include "sim/SimDevice.h"

#include <algorithm>

#include "link/Frame.h"

namespace pelmora {

namespace {
// Bytes the device keeps queued for a host that does not read (an idle
// pseudo-terminal): a real line would simply lose them.
constexpr size_t kMaxAnnounceBacklog = 64;
// What a chatting firmware prints: a '.', no power-on byte, no acknowledgement.
constexpr uint8_t kChatterByte = 0x2E;
// Bytes of the device behind the tunnel waiting for the host.
constexpr size_t kMaxTunnelBacklog = 4096;
constexpr uint32_t kBufferSize = MAX_FRAME_DATA;
// A serial EEPROM chip is busy this long after a page write (it does not
// acknowledge its address meanwhile).
constexpr uint64_t kChipWriteCycleMs = 5;
constexpr uint32_t kChipPage = 64;
constexpr uint8_t kChipWriteAddress = 0xA0;  // 0xA1 reads
constexpr int kDirectMaxRead = 32;
constexpr int kDirectMaxWrite = 64;
constexpr uint8_t kTwiInt = 0x80, kTwiStart = 0x20, kTwiStop = 0x10;
constexpr uint8_t kBootingSign = 0xA5;  // a stable firmware is loaded

void Place(std::vector<uint8_t>& memory, int64_t address, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int64_t a = address + static_cast<int64_t>(i);
    if (a >= 0 && a < static_cast<int64_t>(memory.size())) memory[static_cast<size_t>(a)] = bytes[i];
  }
}
}  // namespace

SimDevice::SimDevice(SimConfig config) : config_(std::move(config)) {
  if (config_.pageSize < 1) config_.pageSize = 1;
  if (config_.pageSize > MAX_FRAME_DATA) config_.pageSize = MAX_FRAME_DATA;
  flash_.assign(config_.flashSize, 0xFF);
  pageBuffer_.assign(kBufferSize, 0xFF);
  bufferWritten_.assign(kBufferSize, false);
  baud_ = config_.baud;
  announcing_ = config_.poweredOn && !config_.firmwareRunning;
  firmwareRunning_ = config_.firmwareRunning;

  for (const SimSegment& s : config_.flash) Place(flash_, s.address, s.bytes);
  if (config_.tableAddress >= 0) Place(flash_, config_.tableAddress, config_.avrTable);
  if (config_.infoAddress >= 0 && !config_.infoBlock.empty())
    Place(flash_, config_.infoAddress,
          config_.infoPacked ? SimPackInfo(config_.infoBlock) : config_.infoBlock);
  if (config_.noteAddress >= 0 && !config_.note.empty()) {
    std::vector<uint8_t> note = config_.note;
    note.resize(std::min<size_t>(note.size(), 128));
    Place(flash_, config_.noteAddress, note);
  }
  fuses_ = config_.fuses;
  eeprom_.assign(config_.eepromKind == SimEepromKind::None ? 0 : config_.eepromSize, 0xFF);
  for (const SimSegment& s : config_.eeprom) Place(eeprom_, s.address, s.bytes);
  if (config_.tunnel) inner_ = std::make_shared<SimDevice>(*config_.tunnel);
}

void SimDevice::PowerOn() {
  std::lock_guard<std::mutex> hold(lock_);
  PowerOnLocked();
}

void SimDevice::PowerOnLocked() {
  ++powerCycles_;
  heldInReset_ = false;
  announcing_ = true;
  chattering_ = false;
  firmwareRunning_ = false;
  tunnelOpen_ = false;
  innerPowered_ = false;
  index_ = 0;
  linkChecks_ = 0;
  baud_ = 57600;
  rx_.clear();
  held_.clear();
  holdInOrder_ = false;
  nextAnnounceMs_ = now_;
}

bool SimDevice::ModemLineChanged(ModemLine line, bool asserted) {
  std::lock_guard<std::mutex> hold(lock_);
  const ResetLine w = config_.resetWiring;
  if (w == ResetLine::none) return true;  // the adapter has the line; nothing is wired to it
  const bool wired = line == ModemLine::dtr ? (w == ResetLine::dtr || w == ResetLine::dtrInverted)
                                            : (w == ResetLine::rts || w == ResetLine::rtsInverted);
  if (!wired) return true;
  const bool inReset = asserted == (w == ResetLine::dtr || w == ResetLine::rts);
  if (inReset && !heldInReset_) {
    // Held in reset: the processor neither listens nor speaks.
    heldInReset_ = true;
    announcing_ = false;
    firmwareRunning_ = false;
    outbox_.clear();
    held_.clear();
    rx_.clear();
  } else if (!inReset && heldInReset_) {
    PowerOnLocked();  // let go: the bootloader starts as after power-on
  }
  return true;
}

int SimDevice::PowerCycles() const {
  std::lock_guard<std::mutex> hold(lock_);
  return powerCycles_;
}

bool SimDevice::Chattering() const {
  std::lock_guard<std::mutex> hold(lock_);
  return chattering_;
}

void SimDevice::SetFaults(const SimFaults& faults) {
  std::lock_guard<std::mutex> hold(lock_);
  faults_ = faults;
}

SimFaults SimDevice::Faults() const {
  std::lock_guard<std::mutex> hold(lock_);
  return faults_;
}

std::vector<uint8_t> SimDevice::Flash() const {
  std::lock_guard<std::mutex> hold(lock_);
  return flash_;
}

void SimDevice::SetFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  Place(flash_, address, bytes);
}

uint8_t SimDevice::DataByte(uint32_t address) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = data_.find(address);
  return it == data_.end() ? 0xFF : it->second;
}

std::vector<uint8_t> SimDevice::Eeprom() const {
  std::lock_guard<std::mutex> hold(lock_);
  return eeprom_;
}

void SimDevice::SetEeprom(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  Place(eeprom_, address, bytes);
}

std::vector<uint8_t> SimDevice::Fuses() const {
  std::lock_guard<std::mutex> hold(lock_);
  return fuses_;
}

std::vector<uint8_t> SimDevice::InfoBlockLocked() const {
  if (config_.infoAddress < 0) return {};
  const size_t n = config_.infoPacked ? 44 : 48;
  std::vector<uint8_t> stored(n, 0xFF);
  for (size_t i = 0; i < n; ++i) stored[i] = FlashAt(static_cast<uint32_t>(config_.infoAddress + static_cast<int64_t>(i)));
  return config_.infoPacked ? SimUnpackInfo(stored) : stored;
}

std::vector<uint8_t> SimDevice::InfoBlock() const {
  std::lock_guard<std::mutex> hold(lock_);
  return InfoBlockLocked();
}

std::vector<uint8_t> SimDevice::Note() const {
  std::lock_guard<std::mutex> hold(lock_);
  if (config_.noteAddress < 0) return {};
  std::vector<uint8_t> note(128);
  for (uint32_t i = 0; i < 128; ++i) note[i] = FlashAt(static_cast<uint32_t>(config_.noteAddress) + i);
  return note;
}

uint8_t SimDevice::BootingSignLocked() const {
  const std::vector<uint8_t> info = InfoBlockLocked();
  return info.empty() ? 0xFF : info[47];
}

uint8_t SimDevice::BootingSign() const {
  std::lock_guard<std::mutex> hold(lock_);
  return BootingSignLocked();
}

uint32_t SimDevice::AddressPointer() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pointer_;
}

int SimDevice::FrameIndex() const {
  std::lock_guard<std::mutex> hold(lock_);
  return index_;
}

bool SimDevice::Announcing() const {
  std::lock_guard<std::mutex> hold(lock_);
  return announcing_;
}

bool SimDevice::FirmwareRunning() const {
  std::lock_guard<std::mutex> hold(lock_);
  return firmwareRunning_;
}

int SimDevice::Baud() const {
  std::lock_guard<std::mutex> hold(lock_);
  return baud_;
}

std::vector<SimFrame> SimDevice::Frames() const {
  std::lock_guard<std::mutex> hold(lock_);
  return frames_;
}

void SimDevice::ClearFrames() {
  std::lock_guard<std::mutex> hold(lock_);
  frames_.clear();
}

int SimDevice::LinkChecks() const {
  std::lock_guard<std::mutex> hold(lock_);
  return linkChecks_;
}

int SimDevice::Resets() const {
  std::lock_guard<std::mutex> hold(lock_);
  return resets_;
}

int SimDevice::ProtectedWrites() const {
  std::lock_guard<std::mutex> hold(lock_);
  return protectedWrites_;
}

bool SimDevice::TunnelOpen() const {
  std::lock_guard<std::mutex> hold(lock_);
  return tunnelOpen_;
}

// ---- the line ----

void SimDevice::RunUntil(uint64_t nowMs) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!clockStarted_) {
    clockStarted_ = true;
    nextAnnounceMs_ = nowMs;
  }
  if (nowMs > now_) now_ = nowMs;
  if (inner_ && innerPowered_) {
    inner_->RunUntil(now_);
    // A closed tunnel carries nothing: what the device behind says is lost.
    if (tunnelOpen_)
      PullTunnel();
    else
      inner_->PurgeHostInput();
  }
  if (!held_.empty() && now_ >= heldUntil_) {
    outbox_.insert(outbox_.end(), held_.begin(), held_.end());
    held_.clear();
    holdInOrder_ = false;
  }
  if (announcing_ && now_ >= nextAnnounceMs_ && outbox_.size() < kMaxAnnounceBacklog) {
    Send(BYTE_POWER_ON);
    nextAnnounceMs_ = now_ + static_cast<uint64_t>(config_.announceIntervalMs);
  }
  if (chattering_ && !firmwareRunning_ && !heldInReset_ && now_ >= nextChatterMs_ &&
      outbox_.size() < kMaxAnnounceBacklog) {
    Send(kChatterByte);
    nextChatterMs_ = now_ + static_cast<uint64_t>(config_.chatterMs);
  }
}

bool SimDevice::DeviceToHost(uint8_t& byte, int baud) {
  std::lock_guard<std::mutex> hold(lock_);
  while (!outbox_.empty()) {
    const auto [b, rate] = outbox_.front();
    outbox_.pop_front();
    // A byte sent at another rate is noise to the host; it is lost here.
    if (rate == baud || baud == kAnyRate) {
      byte = b;
      return true;
    }
  }
  return false;
}

bool SimDevice::TakeOutput(uint8_t& byte, int& rate) {
  std::lock_guard<std::mutex> hold(lock_);
  if (outbox_.empty()) return false;
  byte = outbox_.front().first;
  rate = outbox_.front().second;
  outbox_.pop_front();
  return true;
}

void SimDevice::PurgeHostInput() {
  std::lock_guard<std::mutex> hold(lock_);
  outbox_.clear();
  if (inner_ && tunnelOpen_) inner_->PurgeHostInput();
}

void SimDevice::Send(uint8_t byte) { (holdInOrder_ ? held_ : outbox_).emplace_back(byte, baud_); }

void SimDevice::SendAck(bool ack, int index) { Send(AckByte(index, ack)); }

void SimDevice::SendAnswer(const std::vector<uint8_t>& data, bool corrupt) {
  const size_t n = std::clamp<size_t>(data.size(), 1, MAX_FRAME_DATA);
  std::vector<uint8_t> out;
  out.reserve(n + 5);
  out.push_back(0x00);  // WHAT: bit 7 clear
  out.push_back(static_cast<uint8_t>(index_));
  out.push_back(static_cast<uint8_t>(n));  // 256 goes out as 0
  for (size_t i = 0; i < n; ++i)
    out.push_back(ScrambleAnswerByte(i < data.size() ? data[i] : 0, i, n, config_.scrambleKey));
  uint16_t crc = Crc16(out.data(), out.size(), CRC_POLYNOMIAL);
  if (corrupt) crc ^= 0x0101;
  out.push_back(static_cast<uint8_t>(crc & 0xFF));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  for (uint8_t b : out) Send(b);
}

// What the device behind the tunnel says goes out on this device's line.
void SimDevice::PullTunnel() {
  uint8_t b = 0;
  while (outbox_.size() < kMaxTunnelBacklog && inner_->DeviceToHost(b, kAnyRate)) Send(b);
}

void SimDevice::ForwardTunnelByte(uint8_t byte) {
  inner_->HostToDevice(byte, kAnyRate);
  PullTunnel();
}

void SimDevice::HostToDevice(uint8_t byte, int baud) {
  std::lock_guard<std::mutex> hold(lock_);
  if (baud != baud_ && baud != kAnyRate) return;  // not the rate the device listens on: noise
  if (firmwareRunning_ || heldInReset_) return;  // the firmware does not speak the bootloader's protocol
  if (announcing_) {
    if (byte == BYTE_LINK_CHECK) {
      announcing_ = false;
      index_ = 0;
    }
    return;
  }
  if (!rx_.empty() && now_ - lastByteMs_ > static_cast<uint64_t>(config_.frameGapMs)) rx_.clear();
  lastByteMs_ = now_;
  if (rx_.empty() && (byte & 0x80)) {
    // Between frames a byte with bit 7 set is no command byte.
    if (tunnelOpen_) {
      ForwardTunnelByte(byte);
    } else if (byte == BYTE_LINK_CHECK) {
      ++linkChecks_;
      SendAck(true, index_);
    }
    return;
  }
  rx_.push_back(byte);
  if (rx_.size() < 2) return;
  const size_t n = rx_[1] == 0 ? MAX_FRAME_DATA : rx_[1];
  if (rx_.size() != n + 4) return;
  const bool crcGood = Crc16(rx_.data(), n + 2, CRC_POLYNOMIAL) == (rx_[n + 2] | (rx_[n + 3] << 8));
  // While the tunnel is open this device only listens for the code that
  // closes it; every other frame is for the device behind.
  const bool closesTunnel = crcGood && rx_[0] == SND_SPEC && n == 1 && rx_[2] == SPEC_TUNNEL_29;
  if (tunnelOpen_ && !closesTunnel) {
    const std::vector<uint8_t> frame = rx_;
    rx_.clear();
    for (uint8_t b : frame) ForwardTunnelByte(b);
    // A speed change for the device behind changes this line too, once its
    // acknowledgement has gone out at the old rate.
    if (crcGood && (frame[0] & 0x0F) == SET_SPEED) baud_ = inner_->Baud();
    return;
  }
  HandleFrame();
  rx_.clear();
}

bool SimDevice::TakeCut(uint8_t command) {
  SimFaults& f = faults_;
  if (f.cutAnswers == 0 || (command & 0x0F) != f.cutCommand) return false;
  if (f.cutUntil > f.cutFrom && (pointer_ < f.cutFrom || pointer_ >= f.cutUntil)) return false;
  if (f.cutAnswers > 0) --f.cutAnswers;
  return true;
}

bool SimDevice::TakeFault(int& counter, uint8_t command) {
  if (counter <= 0) return false;
  if (faults_.onlyCommand >= 0 && (command & 0x0F) != faults_.onlyCommand) return false;
  --counter;
  return true;
}

void SimDevice::HandleFrame() {
  const uint8_t command = rx_[0];
  const size_t n = rx_.size() - 4;
  const uint16_t crc = Crc16(rx_.data(), n + 2, CRC_POLYNOMIAL);
  SimFrame seen{command, std::vector<uint8_t>(rx_.begin() + 2, rx_.begin() + 2 + static_cast<long>(n))};
  if ((command & 0x0F) == SND_DATA)
    for (size_t i = 0; i < n; ++i) seen.data[i] = DescrambleRequestByte(seen.data[i], i, config_.scrambleKey);
  frames_.push_back(seen);

  // A damaged or refused frame is not served; the NACK names the last
  // frame that was.
  bool refuse = false;
  if (faults_.nackFrames > 0 && faults_.nackAfter > 0) {
    int passing = faults_.nackAfter;
    if (TakeFault(passing, command)) --faults_.nackAfter;
  } else {
    refuse = TakeFault(faults_.nackFrames, command);
  }
  if (crc != (rx_[n + 2] | (rx_[n + 3] << 8)) || refuse) {
    SendAck(false, index_);
    return;
  }
  const int lastServed = index_;
  index_ = NextFrameIndex(index_);
  if (config_.chatterMs > 0 && !chattering_) {
    // The handshake is through: from now on the line carries chatter too.
    chattering_ = true;
    nextChatterMs_ = now_ + static_cast<uint64_t>(config_.chatterMs);
  }
  bool answered = (command & 1) != 0;
  bool refused = false;
  doubleAck_ = false;
  const int oldBaud = baud_;
  mergeWrite_ = false;
  std::vector<uint8_t> answer = Serve(command, seen.data, answered, refused);
  if (refused) {
    index_ = lastServed;
    SendAck(false, index_);
    return;
  }
  const int newBaud = baud_;
  baud_ = oldBaud;  // the reply still goes out at the old rate
  const size_t before = outbox_.size();
  const bool late = TakeFault(faults_.lateReplies, command);
  const bool delayed = !late && !holdInOrder_ && TakeFault(faults_.delayedReplies, command);
  bool dropped = TakeFault(faults_.dropReplies, command);
  if (!dropped && mergeWrite_ && faults_.dropMergeAcks > 0) {
    --faults_.dropMergeAcks;
    dropped = true;
  }
  if (!dropped) {
    if (answered) {
      if (TakeCut(command) && answer.size() > static_cast<size_t>(std::max(faults_.cutTo, 1)))
        answer.resize(static_cast<size_t>(std::max(faults_.cutTo, 1)));
      SendAnswer(answer, TakeFault(faults_.corruptCrc, command));
    } else {
      const int ackIndex = TakeFault(faults_.wrongAckIndex, command) ? NextFrameIndex(index_) : index_;
      SendAck(true, ackIndex);
      if (doubleAck_) SendAck(true, ackIndex);
    }
  }
  if (late) {
    held_.insert(held_.end(), outbox_.begin() + static_cast<long>(before), outbox_.end());
    outbox_.resize(before);
    heldUntil_ = now_ + static_cast<uint64_t>(faults_.lateReplyMs);
  }
  if (delayed) {
    held_.insert(held_.end(), outbox_.begin() + static_cast<long>(before), outbox_.end());
    outbox_.resize(before);
    heldUntil_ = now_ + static_cast<uint64_t>(faults_.delayReplyMs);
    holdInOrder_ = true;
  }
  baud_ = newBaud;
  if ((command & 0x0F) == RESET) {
    ++resets_;
    index_ = 0;
    baud_ = 57600;
    tunnelOpen_ = false;
    innerPowered_ = false;
    if (BootingSignLocked() == kBootingSign) {
      // A stable firmware is loaded: the bootloader hands over and is gone.
      firmwareRunning_ = true;
      announcing_ = false;
    } else {
      // Restart the bootloader: it announces itself again.
      announcing_ = true;
      nextAnnounceMs_ = now_ + static_cast<uint64_t>(config_.announceIntervalMs);
    }
  }
}

uint32_t SimDevice::PageBase() const {
  return pointer_ - pointer_ % static_cast<uint32_t>(config_.pageSize);
}

uint8_t SimDevice::FlashAt(uint32_t address) const {
  return address < flash_.size() ? flash_[address] : 0xFF;
}

bool SimDevice::Protected(uint32_t address) const {
  if (config_.keepResetVector && address < 8) return true;
  return address >= config_.bootStart && address - config_.bootStart < config_.bootSize;
}

void SimDevice::LoadPageBuffer() {
  const uint32_t base = PageBase();
  const auto page = static_cast<uint32_t>(config_.pageSize);
  if (base != bufferBase_) std::fill(bufferWritten_.begin(), bufferWritten_.end(), false);
  bufferBase_ = base;
  for (uint32_t i = 0; i < kBufferSize; ++i) {
    if (i < page || !bufferWritten_[i]) {
      pageBuffer_[i] = FlashAt(base + i);
      bufferWritten_[i] = false;
    }
  }
}

void SimDevice::CommitPages(uint32_t base, uint32_t span, bool erase, bool write, uint8_t command) {
  bool refused = false;
  for (uint32_t i = 0; i < span; ++i) {
    const uint32_t a = base + i;
    if (a >= flash_.size()) break;
    // Flash written without an erase can only lose bits.
    const uint8_t value = !write ? 0xFF : erase ? pageBuffer_[i] : static_cast<uint8_t>(flash_[a] & pageBuffer_[i]);
    if (Protected(a)) {
      refused |= value != flash_[a];
      continue;
    }
    flash_[a] = value;
  }
  if (refused) ++protectedWrites_;
  if (!write) return;
  std::fill(bufferWritten_.begin(), bufferWritten_.begin() + span, false);
  // A spoilt write: one byte in the middle of the page comes out wrong.
  const bool inRange = faults_.spoilUntil <= faults_.spoilFrom ||
                       (base < faults_.spoilUntil && base + span > faults_.spoilFrom);
  if (!inRange) return;
  for (uint32_t i = span / 2; i < span; ++i) {
    const uint32_t a = base + i;
    if (a >= flash_.size() || Protected(a)) continue;
    const bool every = faults_.corruptPageWrites < 0 &&
                       (faults_.onlyCommand < 0 || (command & 0x0F) == faults_.onlyCommand);
    if (every || TakeFault(faults_.corruptPageWrites, command)) flash_[a] ^= 0x10;
    break;
  }
}

std::vector<uint8_t> SimDevice::Serve(uint8_t command, const std::vector<uint8_t>& data, bool& answered,
                                      bool& refused) {
  const int code = command & 0x0F;
  const auto page = static_cast<uint32_t>(config_.pageSize);
  if (code == SET_ADR) {
    pointer_ = 0;
    for (size_t i = 0; i < data.size() && i < 4; ++i) pointer_ |= static_cast<uint32_t>(data[i]) << (8 * i);
  }
  if (command & FLAG_RDPG) {
    LoadPageBuffer();
    bufferLoaded_ = true;
  }
  std::vector<uint8_t> answer{0x00};
  uint32_t advance = 0;
  uint32_t span = page;  // bytes from the page base that an erase or write covers
  switch (code) {
    case SND_DATA: {
      const uint32_t base = PageBase();
      if (base != bufferBase_) {
        std::fill(bufferWritten_.begin(), bufferWritten_.end(), false);
        bufferLoaded_ = false;  // the buffer holds another page's load
      }
      bufferBase_ = base;
      const uint32_t offset = pointer_ % page;
      uint32_t end = offset;
      for (size_t i = 0; i < data.size() && offset + i < kBufferSize; ++i) {
        pageBuffer_[offset + i] = data[i];
        bufferWritten_[offset + i] = true;
        end = offset + static_cast<uint32_t>(i) + 1;
      }
      span = std::min(kBufferSize, std::max(page, (end + page - 1) / page * page));
      // Writing moves the pointer on, so consecutive pages need no SET_ADR.
      advance = static_cast<uint32_t>(data.size());
      break;
    }
    case GET_DATA: {
      uint32_t count = data[0] == 0 ? MAX_FRAME_DATA : data[0];
      if (config_.shortPageReads && count > page) count = page;
      const uint32_t offset = pointer_ % page;
      answer.assign(count, 0xFF);
      // Reading leaves the pointer alone, so the host may simply ask again.
      for (uint32_t i = 0; i < count; ++i) answer[i] = pageBuffer_[(offset + i) % kBufferSize];
      break;
    }
    case SET_SPEED:
      baud_ = SpeedCodeBaud(data[0]);
      break;
    case RD_FUSES:
      answer = fuses_.empty() ? std::vector<uint8_t>{0xFF} : fuses_;
      break;
    case LK_FUSES:
      // Atmel: the value and its complement; from the bootloader only the
      // boot lock bits (2-5) can be programmed, and only from 1 to 0.
      if (config_.family == 0) {
        if (data.size() < 2 || data[1] != static_cast<uint8_t>(~data[0])) {
          refused = true;
          return {};
        }
        if (fuses_.size() > 1) fuses_[1] &= static_cast<uint8_t>(data[0] | 0xC3);
      }
      break;
    case GET_DEBUG: {
      const uint32_t words[8] = {static_cast<uint32_t>(frames_.size()), static_cast<uint32_t>(resets_),
                                 static_cast<uint32_t>(linkChecks_), pointer_, static_cast<uint32_t>(baud_),
                                 page, config_.flashSize, static_cast<uint32_t>(protectedWrites_)};
      answer.clear();
      for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) answer.push_back(static_cast<uint8_t>(w >> (8 * i)));
      break;
    }
    case SND_SPEC:
      ServeSpecial(data[0]);
      break;
    case ST:
      ServeStore(data, refused);
      break;
    case LD:
      answer = ServeLoad(data, refused);
      break;
    case GET_HW_T:
      answer = config_.hwTypeAnswer;
      break;
    default:
      break;
  }
  if (refused) return {};
  const bool erase = (command & FLAG_ERPG) != 0, write = (command & FLAG_WRPG) != 0;
  if (write) {
    mergeWrite_ = code == SND_DATA && bufferLoaded_ && bufferBase_ == PageBase();
    bufferLoaded_ = false;
  }
  if (erase || write) CommitPages(PageBase(), span, erase, write, command);
  // A written page leaves the pointer at the page that follows it, so the
  // next page needs no SET_ADR (also after a NOP that writes the buffer).
  if (write)
    pointer_ = PageBase() + span;
  else
    pointer_ += advance;
  if (!answered) answer.clear();
  return answer;
}

void SimDevice::ServeSpecial(uint8_t code) {
  switch (code) {
    case SPEC_PROBE:
      if (config_.behindTunnel) doubleAck_ = true;
      break;
    case SPEC_TUNNEL_21:  // power the device behind
      if (inner_) {
        inner_->PowerOn();
        innerPowered_ = true;
      }
      break;
    case SPEC_TUNNEL_28:  // open the tunnel
      tunnelOpen_ = inner_ && innerPowered_;
      break;
    case SPEC_TUNNEL_29:  // close it
      tunnelOpen_ = false;
      break;
    case SPEC_TUNNEL_20:  // switch the device behind off
      tunnelOpen_ = false;
      innerPowered_ = false;
      break;
    default:  // 0xA0, 0xAA, 0xB0: acknowledged, nothing to model
      break;
  }
}

std::vector<uint8_t> SimDevice::ServeLoad(const std::vector<uint8_t>& data, bool& refused) {
  if (config_.eepromKind == SimEepromKind::Direct && data.size() == 3) {
    const uint32_t address = data[0] | data[1] << 8;
    const int count = data[2];
    if (count < 1 || count > kDirectMaxRead || address + count > eeprom_.size()) {
      refused = true;
      return {};
    }
    std::vector<uint8_t> answer(data);
    answer.insert(answer.end(), eeprom_.begin() + address, eeprom_.begin() + address + count);
    return answer;
  }
  return {LoadData(pointer_)};
}

void SimDevice::ServeStore(const std::vector<uint8_t>& data, bool& refused) {
  if (config_.eepromKind == SimEepromKind::Direct && data.size() > 1) {
    const uint32_t address = data.size() >= 3 ? data[0] | data[1] << 8 : 0;
    const int count = data.size() >= 3 ? data[2] : 0;
    if (data.size() < 4 || static_cast<size_t>(count) != data.size() - 3 || count > kDirectMaxWrite ||
        address + count > eeprom_.size()) {
      refused = true;
      return;
    }
    std::copy(data.begin() + 3, data.end(), eeprom_.begin() + address);
    return;
  }
  for (size_t i = 0; i < data.size(); ++i) StoreData(pointer_ + static_cast<uint32_t>(i), data[i]);
}

void SimDevice::StoreData(uint32_t address, uint8_t value) {
  data_[address] = value;
  if (config_.eepromKind != SimEepromKind::Twi) return;
  if (address == config_.twi.data) twiData_ = value;
  if (address == config_.twi.control) TwiControl(value);
}

uint8_t SimDevice::LoadData(uint32_t address) {
  if (config_.eepromKind == SimEepromKind::Twi && address == config_.twi.data) return twiData_;
  auto it = data_.find(address);
  uint8_t value = it == data_.end() ? 0xFF : it->second;
  // The interface has always finished its step by the time the host looks.
  if (config_.eepromKind == SimEepromKind::Twi && address == config_.twi.control) value |= kTwiInt;
  return value;
}

void SimDevice::TwiControl(uint8_t value) {
  if (!(value & kTwiInt)) return;  // nothing starts without the interrupt flag written
  if (value & kTwiStart) {
    // A (repeated) start; a page write not ended by a stop is dropped.
    chipPending_.clear();
    twi_ = Twi::Address;
    return;
  }
  if (value & kTwiStop) {
    if (twi_ == Twi::Write && !chipPending_.empty()) {
      for (const auto& [a, b] : chipPending_) eeprom_[a] = b;
      chipBusyUntil_ = now_ + kChipWriteCycleMs;
    }
    chipPending_.clear();
    twi_ = Twi::Idle;
    return;
  }
  const auto size = static_cast<uint32_t>(eeprom_.size());
  switch (twi_) {
    case Twi::Address: {
      const auto port = data_.find(config_.twi.port);
      const uint8_t portValue = port == data_.end() ? 0 : port->second;
      const bool pulledUp = (portValue & config_.twi.pullups) == config_.twi.pullups;
      // No pull-ups, a busy chip or another address: nobody answers.
      if (!pulledUp || size == 0 || now_ < chipBusyUntil_ || (twiData_ & 0xFE) != kChipWriteAddress)
        twi_ = Twi::NoAnswer;
      else
        twi_ = (twiData_ & 1) ? Twi::Read : Twi::AddressHigh;
      break;
    }
    case Twi::AddressHigh:
      chipAddress_ = static_cast<uint32_t>(twiData_) << 8;
      twi_ = Twi::AddressLow;
      break;
    case Twi::AddressLow:
      chipAddress_ = (chipAddress_ | twiData_) % size;
      twi_ = Twi::Write;
      break;
    case Twi::Write:
      chipPending_[chipAddress_] = twiData_;
      // Within a page the chip's counter rolls over, as a real chip's does.
      chipAddress_ = (chipAddress_ & ~(kChipPage - 1)) | ((chipAddress_ + 1) & (kChipPage - 1));
      break;
    case Twi::Read:
      twiData_ = eeprom_[chipAddress_];
      chipAddress_ = (chipAddress_ + 1) % size;
      break;
    case Twi::NoAnswer:
      twiData_ = 0xFF;  // an idle bus reads all ones
      break;
    case Twi::Idle:
      break;
  }
}

}  // namespace pelmora
