/*
 * Models each direction of the serial line as a queue of bytes stamped with their arrival times.
 * SimWire sends bytes back to back when paced, counts them per rate and adds a fixed receive
 * latency. SimLine feeds the host's bytes to the SimDevice in arrival order, advancing the
 * device's millisecond clock to each byte first, and puts its output on the return wire. PacedLine
 * wraps one SimLine behind a mutex on a clock that only moves forward.
 */
#include "sim/SimWire.h"

#include <cstdio>

namespace pelmora {

namespace {
constexpr uint64_t kNsPerMs = 1000000;
constexpr uint64_t kBitsPerByte = 10;
// What the host has not read stays in its driver's input queue; a real
// one holds some thousand bytes and then loses the rest.
constexpr size_t kHostQueue = 4096;

// The map keeps the rates in ascending order, so the text lists them that way.
std::string Rates(const std::map<int, uint64_t>& counts, bool json) {
  std::string text;
  for (const auto& [rate, n] : counts) {
    if (!text.empty()) text += ", ";
    text += json ? "\"" + std::to_string(rate) + "\": " + std::to_string(n)
                 : std::to_string(rate) + " baud: " + std::to_string(n);
  }
  return text;
}
}  // namespace

uint64_t ByteTimeNs(int rate) {
  // At 57600 baud: 10 * 1e9 / 57600 = 173611 ns after integer division.
  return rate > 0 ? kBitsPerByte * 1000000000ull / static_cast<uint64_t>(rate) : 0;
}

void SimWire::Send(uint8_t value, int rate, uint64_t nowNs, int tag) {
  // Counted even on a wire that is not paced, so summaries still report traffic.
  ++counts_[rate];
  uint64_t arrives = nowNs;
  if (paced_) {
    // A byte waits until the one before it is through: two bytes sent at time 0 at 57600 arrive at
    // 173611 and 347222. Latency is added after freeAtNs_, so it delays delivery without occupying
    // the wire.
    const uint64_t start = freeAtNs_ > nowNs ? freeAtNs_ : nowNs;
    freeAtNs_ = start + ByteTimeNs(rate);
    arrives = freeAtNs_;
  }
  bytes_.push_back({value, rate, tag, arrives + latencyNs});
}

bool SimWire::Receive(uint64_t nowNs, Byte& out) {
  // Only the front byte is checked, so bytes leave in the order they were sent.
  if (bytes_.empty() || bytes_.front().arrivesNs > nowNs) return false;
  out = bytes_.front();
  bytes_.pop_front();
  return true;
}

std::optional<uint64_t> SimWire::NextArrivalNs() const {
  if (bytes_.empty()) return std::nullopt;
  return bytes_.front().arrivesNs;
}

std::optional<uint64_t> SimWire::LastArrivalNs() const {
  if (bytes_.empty()) return std::nullopt;
  return bytes_.back().arrivesNs;
}

void SimWire::DropArrived(uint64_t nowNs) {
  while (!bytes_.empty() && bytes_.front().arrivesNs <= nowNs) bytes_.pop_front();
}

uint64_t SimWire::Bytes() const {
  uint64_t n = 0;
  for (const auto& [rate, count] : counts_) n += count;
  return n;
}

double SimWire::BoundSeconds() const {
  double seconds = 0;
  for (const auto& [rate, n] : counts_)
    if (rate > 0) seconds += static_cast<double>(n * kBitsPerByte) / rate;
  return seconds;
}

// ---- SimLine ----

SimLine::SimLine(SimDevice& device, bool paced) : toDevice(paced), toHost(paced), device_(device) {}

void SimLine::FromHost(uint8_t value, int rate, int heardAs, uint64_t nowNs) {
  toDevice.Send(value, rate, nowNs, heardAs);
}

void SimLine::TakeOutput(uint64_t atNs) {
  uint8_t value = 0;
  int rate = 0;
  while (device_.TakeOutput(value, rate)) {
    // The device's output queue is still drained, so bytes beyond a full host queue are discarded
    // rather than left with the device.
    if (toHost.Waiting() >= kHostQueue) continue;  // nobody reads: lost, as on a wire
    toHost.Send(value, rate, atNs);
  }
}

void SimLine::Run(uint64_t nowNs) {
  SimWire::Byte in;
  while (toDevice.Receive(nowNs, in)) {
    // The device answers the moment a frame's last byte is through.
    device_.RunUntil(in.arrivesNs / kNsPerMs);
    device_.HostToDevice(in.value, in.tag);
    // Replies are stamped at the arrival of the byte that caused them, not at nowNs.
    TakeOutput(in.arrivesNs);
  }
  // This final run lets the device's timers act even when no byte arrived.
  device_.RunUntil(nowNs / kNsPerMs);
  TakeOutput(nowNs);
}

bool SimLine::ToHost(uint64_t nowNs, uint8_t& value, int& rate) {
  SimWire::Byte out;
  if (!toHost.Receive(nowNs, out)) return false;
  value = out.value;
  rate = out.rate;
  return true;
}

std::optional<uint64_t> SimLine::NextEventNs() const {
  // The device's answer departs at the moment the byte that completes a
  // request arrives, whenever Run hands it over: so what matters on the way
  // in is the last byte on the wire, not each one.
  const auto a = toDevice.LastArrivalNs(), b = toHost.NextArrivalNs();
  // The earlier of the two times, or whichever one exists.
  if (a && b) return *a < *b ? a : b;
  return a ? a : b;
}

void SimLine::PurgeHost(uint64_t nowNs) { toHost.DropArrived(nowNs); }

std::string SimLine::Summary() const {
  char bound[64];
  std::snprintf(bound, sizeof bound, "%.3f", toDevice.BoundSeconds() + toHost.BoundSeconds());
  return "host to device " + std::to_string(toDevice.Bytes()) + " bytes (" + Rates(toDevice.BytesAtRate(), false) +
         "), device to host " + std::to_string(toHost.Bytes()) + " bytes (" + Rates(toHost.BytesAtRate(), false) +
         "); at least " + bound + " s on the wire";
}

std::string SimLine::SummaryJson() const {
  char bound[64];
  std::snprintf(bound, sizeof bound, "%.6f", toDevice.BoundSeconds() + toHost.BoundSeconds());
  return "{\"hostToDevice\": {" + Rates(toDevice.BytesAtRate(), true) + "}, \"deviceToHost\": {" +
         Rates(toHost.BytesAtRate(), true) + "}, \"boundSeconds\": " + bound + "}";
}

// ---- PacedLine ----

PacedLine::PacedLine(std::shared_ptr<SimDevice> device, uint64_t latencyMs)
    : device_(std::move(device)), line_(*device_, true) {
  // Latency applies only on the way to the host.
  line_.toHost.latencyNs = latencyMs * kNsPerMs;
}

void PacedLine::HostToDevice(uint8_t byte, int baud) {
  std::lock_guard<std::mutex> hold(lock_);
  // The port carries a rate, so the device hears each byte at the rate it was sent.
  line_.FromHost(byte, baud, baud, nowNs_);
}

void PacedLine::RunUntil(uint64_t nowMs) {
  std::lock_guard<std::mutex> hold(lock_);
  // An earlier time than the current one leaves the clock where it is but still runs the line.
  if (nowMs * kNsPerMs > nowNs_) nowNs_ = nowMs * kNsPerMs;
  line_.Run(nowNs_);
}

bool PacedLine::DeviceToHost(uint8_t& byte, int baud) {
  std::lock_guard<std::mutex> hold(lock_);
  int rate = 0;
  while (line_.ToHost(nowNs_, byte, rate))
    if (rate == baud || baud == kAnyRate) return true;  // else noise to the host: lost
  return false;
}

void PacedLine::PurgeHostInput() {
  std::lock_guard<std::mutex> hold(lock_);
  line_.PurgeHost(nowNs_);
}

std::string PacedLine::Summary() const {
  std::lock_guard<std::mutex> hold(lock_);
  return line_.Summary();
}

uint64_t PacedLine::BytesToDevice() const {
  std::lock_guard<std::mutex> hold(lock_);
  return line_.toDevice.Bytes();
}

uint64_t PacedLine::BytesToHost() const {
  std::lock_guard<std::mutex> hold(lock_);
  return line_.toHost.Bytes();
}

double PacedLine::BoundSeconds() const {
  std::lock_guard<std::mutex> hold(lock_);
  return line_.toDevice.BoundSeconds() + line_.toHost.BoundSeconds();
}

}  // namespace pelmora
