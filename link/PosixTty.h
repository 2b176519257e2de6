// Small termios helpers for code that holds a terminal descriptor itself
// (pelmora-sim on its pseudo-terminal). They live beside the termios
// backend because only that file may include the kernel's termios2.
#pragma once

namespace pelmora {

// Raw 8N1 at `baud` (any rate). Returns false when the call failed.
bool MakeRawTty(int fd, int baud);
// The output rate currently set on the terminal, 0 when unknown.
int TtyBaud(int fd);

}  // namespace pelmora
