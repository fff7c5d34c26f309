// tps2m: a test-only serio driver for the i8042's auxiliary port alone.
// It enables reporting on the PS/2 mouse behind the port and turns each
// 3-byte packet into relative motion (X, Y) and the buttons 272-274 on an
// input device of its own, named "tps2m PS/2 mouse".  Booted with the
// option "tps2m", the test image binds it from the start (for sessions
// that read the mouse through the mouse device).
#pragma once

#include <tovix/serio.h>

extern "C" {
extern struct serio_driver tps2m_driver;
// The port tps2m is bound to, or null.
struct serio *tps2m_port(void);
// Packets decoded and bytes dropped as out of step since connect.
unsigned int tps2m_packets(void);
unsigned int tps2m_resyncs(void);
}
