// The settings record a terminal keeps and the speed arithmetic on it.
// Kept apart from <tovix/tty.h> so that portable code can use it alone.
#pragma once

#include <uapi/tovix/termbits.h>

// The kernel's name for termios2: the settings ioctls copy it to and from
// user space as it stands, so it must never gain a field of its own.
struct ktermios : termios2 {};
static_assert(sizeof(struct ktermios) == 44);

extern "C" {
// ---- drivers/tty/tty_baudrate.cpp (portable)
// The output speed in bits per second; an extension code without low bits
// reads as 0 and is cleared from the record.
speed_t tty_termios_baud_rate(struct ktermios *termios);
// The input speed; the output speed when the input field is 0.
speed_t tty_termios_input_baud_rate(struct ktermios *termios);
// Encodes both speeds into the record's speed fields and speed words.
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
}
