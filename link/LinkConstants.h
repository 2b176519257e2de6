// Bytes, codes and times of the bootloader link, in one place.
#pragma once

#include <cstdint>

namespace pelmora {

// Command codes, bits 0-3 of a request's command byte. Even codes are
// answered by an acknowledgement byte, odd codes by an answer frame.
enum : uint8_t {
  NOP = 0,        // no operation; with page flags it moves the page buffer
  GET_HW_T = 1,   // hardware type answer
  SET_SPEED = 2,  // speed code; the ACK still comes at the old speed
  GET_ADR = 3,    // not sent by us
  SET_ADR = 4,    // address pointer, 2, 3 or 4 bytes little-endian
  RD_FUSES = 5,   // fuse and lock bytes
  LK_FUSES = 6,   // lock value, 2 bytes
  GET_DEBUG = 7,  // debug bytes
  SND_DATA = 8,   // bytes into the page buffer (scrambled on the wire)
  GET_DATA = 9,   // bytes from the page buffer
  SND_SPEC = 10,  // one special code
  GET_CRC = 11,   // not sent by us
  ST = 12,        // store at the address pointer
  LD = 13,        // load from the address pointer
  CMD_14 = 14,    // "?", never sent
  RESET = 15,     // leave (or restart) the bootloader
};

// Page flags in bits 4-6 of the command byte.
constexpr uint8_t FLAG_RDPG = 0x10;  // load the flash page into the page buffer first
constexpr uint8_t FLAG_ERPG = 0x20;  // erase the page
constexpr uint8_t FLAG_WRPG = 0x40;  // write the page buffer into the page

// Special codes sent with SND_SPEC.
constexpr uint8_t SPEC_PROBE = 0x2F;        // head-reading probe
constexpr uint8_t SPEC_TUNNEL_20 = 0x20;    // tunnel: closing sequence, second step
constexpr uint8_t SPEC_TUNNEL_21 = 0x21;
constexpr uint8_t SPEC_TUNNEL_28 = 0x28;
constexpr uint8_t SPEC_TUNNEL_29 = 0x29;    // tunnel: closing sequence, first step
constexpr uint8_t SPEC_PREPARE = 0xA0;      // before an upload or a direct write
constexpr uint8_t SPEC_MARK_BOOT = 0xAA;
constexpr uint8_t SPEC_FINISH_BOOT = 0xB0;

// Raw bytes outside frames.
constexpr uint8_t BYTE_POWER_ON = 0xEF;    // bootloader waiting after power-on
constexpr uint8_t BYTE_LINK_CHECK = 0xBF;  // host's link check, answered by an acknowledgement

constexpr uint16_t CRC_POLYNOMIAL = 0x1083;  // every frame's check sum
constexpr uint8_t DEFAULT_SCRAMBLE_KEY = 0x3C;
constexpr int MAX_FRAME_DATA = 256;

// Speed codes: the low 7 bits pick the rate; bit 7 means "host only".
constexpr int SPEED_57600 = 0;
constexpr int SPEED_115200 = 1;
constexpr int SPEED_250000 = 2;
constexpr int SPEED_500000 = 3;
constexpr int SPEED_1000000 = 4;
constexpr int SPEED_345500 = 34;
constexpr int SPEED_691000 = 69;
constexpr int SPEED_HOST_ONLY = 0x80;

// Baud rate of a speed code (its low 7 bits); unknown codes mean 57600.
int SpeedCodeBaud(int code);

// Read time-outs used across the system, in milliseconds.
constexpr int TIMEOUT_CONNECT_POLL_MS = 1;
constexpr int TIMEOUT_NOP_AFTER_POWER_ON_MS = 100;
constexpr int TIMEOUT_PROBE_SECOND_BYTE_MS = 100;
constexpr int TIMEOUT_CONNECTED_MS = 800;

constexpr int CONNECT_BAUD = 57600;
constexpr int RETRY_WAIT_MS = 30;      // between tries of a link primitive
constexpr int COMMAND_TRIES = 3;
constexpr int IDLE_PROBE_EVERY = 1000;  // connection polls between link checks
constexpr int STOP_WAIT_MS = 1250;      // how long StopComThread waits for the thread
// Before a failed stage is tried again, input is dropped until the line has
// been quiet this long. A line that does not fall quiet within
// QUIET_WAIT_LIMIT_MS (or MAX_DISCARDED_BYTES) is taken by something else,
// a firmware chatting on its UART say: waiting longer would not help, so the
// wait gives up and no retry follows. Bytes alone are no bound: at one byte
// every 99 ms, 4096 of them would be almost seven minutes.
constexpr int QUIET_BEFORE_RETRY_MS = 100;
constexpr int QUIET_WAIT_LIMIT_MS = 1000;
constexpr int MAX_DISCARDED_BYTES = 4096;
// This many power-on bytes in a row while waiting for a quiet line: the
// device restarted (switched off and on) and announces itself. A late
// answer may carry an 0xEF or two; an announcement goes on.
constexpr int RESTART_ANNOUNCEMENTS = 3;
// After the power-on answer 0xBF the line must be quiet this long before
// the NOP (an adapter's latency included); more announcements than this
// mean the device did not hear us. A port that knows its latency waits
// that plus QUIET_MARGIN_MS (our answer's way out and an announcement's
// bytes), never longer than the full wait.
constexpr int QUIET_AFTER_LINK_CHECK_MS = 20;
constexpr int QUIET_MARGIN_MS = 3;
constexpr int MAX_ANNOUNCEMENTS_IN_FLIGHT = 4;
// One quiet connection poll: the 1 ms pause of the com thread's loop and
// the 1 ms read. The thread blocks on the port for as many polls at once as
// it may (at most QUIET_WAIT_MAX_MS, so it still sees its quit flag) and
// counts them, so the idle probe keeps its cadence of one every 1000 polls.
constexpr int CONNECT_POLL_MS = 2;
constexpr int QUIET_WAIT_MAX_MS = 100;
// The idle probe's link checks and NOP wait this long for their answer: a
// USB adapter holds a byte up to its latency timer (16 ms by default), and
// a loaded machine adds its own delay.
constexpr int TIMEOUT_IDLE_PROBE_MS = 50;
// A connected com thread without a job sleeps until one is posted or the
// thread must end; this bounds a sleep whose wake-up went astray.
constexpr int IDLE_WAKE_MS = 250;

}  // namespace pelmora
