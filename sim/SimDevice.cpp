#include "sim/SimDevice.h"

#include <algorithm>

#include "link/Frame.h"

namespace pelmora {

namespace {
// Bytes the device keeps queued for a host that does not read (an idle
// pseudo-terminal): a real line would simply lose them.
constexpr size_t kMaxAnnounceBacklog = 64;
}  // namespace

SimDevice::SimDevice(SimConfig config) : config_(std::move(config)) {
  if (config_.pageSize < 1) config_.pageSize = 1;
  if (config_.pageSize > MAX_FRAME_DATA) config_.pageSize = MAX_FRAME_DATA;
  flash_.assign(config_.flashSize, 0xFF);
  pageBuffer_.assign(MAX_FRAME_DATA, 0xFF);
  baud_ = config_.baud;
  announcing_ = config_.poweredOn;
}

void SimDevice::PowerOn() {
  std::lock_guard<std::mutex> hold(lock_);
  announcing_ = true;
  index_ = 0;
  linkChecks_ = 0;
  baud_ = 57600;
  rx_.clear();
  nextAnnounceMs_ = now_;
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
  for (size_t i = 0; i < bytes.size() && address + i < flash_.size(); ++i) flash_[address + i] = bytes[i];
}

uint8_t SimDevice::DataByte(uint32_t address) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = data_.find(address);
  return it == data_.end() ? 0xFF : it->second;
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

// ---- the line ----

void SimDevice::RunUntil(uint64_t nowMs) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!clockStarted_) {
    clockStarted_ = true;
    nextAnnounceMs_ = nowMs;
  }
  if (nowMs > now_) now_ = nowMs;
  if (announcing_ && now_ >= nextAnnounceMs_ && outbox_.size() < kMaxAnnounceBacklog) {
    Send(BYTE_POWER_ON);
    nextAnnounceMs_ = now_ + static_cast<uint64_t>(config_.announceIntervalMs);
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

void SimDevice::PurgeHostInput() {
  std::lock_guard<std::mutex> hold(lock_);
  outbox_.clear();
}

void SimDevice::Send(uint8_t byte) { outbox_.emplace_back(byte, baud_); }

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

void SimDevice::HostToDevice(uint8_t byte, int baud) {
  std::lock_guard<std::mutex> hold(lock_);
  if (baud != baud_ && baud != kAnyRate) return;  // not the rate the device listens on: noise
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
    if (byte == BYTE_LINK_CHECK) {
      ++linkChecks_;
      SendAck(true, index_);
    }
    return;
  }
  rx_.push_back(byte);
  if (rx_.size() >= 2) {
    const size_t n = rx_[1] == 0 ? MAX_FRAME_DATA : rx_[1];
    if (rx_.size() == n + 4) {
      HandleFrame();
      rx_.clear();
    }
  }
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
  if (crc != (rx_[n + 2] | (rx_[n + 3] << 8)) || TakeFault(faults_.nackFrames, command)) {
    SendAck(false, index_);
    return;
  }
  index_ = NextFrameIndex(index_);
  bool answered = (command & 1) != 0;
  const int oldBaud = baud_;
  std::vector<uint8_t> answer = Serve(command, seen.data, answered);
  const int newBaud = baud_;
  baud_ = oldBaud;  // the reply still goes out at the old rate
  if (!TakeFault(faults_.dropReplies, command)) {
    if (answered)
      SendAnswer(answer, TakeFault(faults_.corruptCrc, command));
    else
      SendAck(true, TakeFault(faults_.wrongAckIndex, command) ? NextFrameIndex(index_) : index_);
  }
  baud_ = newBaud;
  if ((command & 0x0F) == RESET) {
    // Restart the bootloader: it announces itself again.
    ++resets_;
    announcing_ = true;
    index_ = 0;
    baud_ = 57600;
    nextAnnounceMs_ = now_ + static_cast<uint64_t>(config_.announceIntervalMs);
  }
}

uint32_t SimDevice::PageBase() const {
  return pointer_ - pointer_ % static_cast<uint32_t>(config_.pageSize);
}

std::vector<uint8_t> SimDevice::Serve(uint8_t command, const std::vector<uint8_t>& data, bool& answered) {
  const int code = command & 0x0F;
  const auto page = static_cast<uint32_t>(config_.pageSize);
  if (code == SET_ADR) {
    pointer_ = 0;
    for (size_t i = 0; i < data.size() && i < 4; ++i) pointer_ |= static_cast<uint32_t>(data[i]) << (8 * i);
  }
  if (command & FLAG_RDPG) {
    for (uint32_t i = 0; i < page; ++i) {
      const uint32_t a = PageBase() + i;
      pageBuffer_[i] = a < flash_.size() ? flash_[a] : 0xFF;
    }
  }
  std::vector<uint8_t> answer{0x00};
  uint32_t advance = 0;
  switch (code) {
    case SND_DATA: {
      const uint32_t offset = pointer_ % page;
      for (size_t i = 0; i < data.size() && offset + i < MAX_FRAME_DATA; ++i) pageBuffer_[offset + i] = data[i];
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
      for (uint32_t i = 0; i < count; ++i) answer[i] = pageBuffer_[(offset + i) % MAX_FRAME_DATA];
      break;
    }
    case SET_SPEED:
      baud_ = SpeedCodeBaud(data[0]);
      break;
    case ST:
      for (size_t i = 0; i < data.size(); ++i) data_[pointer_ + static_cast<uint32_t>(i)] = data[i];
      break;
    case LD: {
      auto it = data_.find(pointer_);
      answer = {it == data_.end() ? uint8_t{0xFF} : it->second};
      break;
    }
    case GET_HW_T:
      answer = config_.hwTypeAnswer;
      break;
    default:
      break;
  }
  if (command & FLAG_ERPG) {
    const uint32_t base = PageBase();
    for (uint32_t i = 0; i < page && base + i < flash_.size(); ++i) flash_[base + i] = 0xFF;
  }
  if (command & FLAG_WRPG) {
    const uint32_t base = PageBase();
    for (uint32_t i = 0; i < page && base + i < flash_.size(); ++i) flash_[base + i] = pageBuffer_[i];
  }
  pointer_ += advance;
  if (!answered) answer.clear();
  return answer;
}

}  // namespace pelmora
