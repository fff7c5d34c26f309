// Private to the PS/2 library: how the sender sleeps.  The kernel's
// version (libps2_wait.cpp) sleeps on the device's wait queue; the host
// tests, whose scripted device answers inside the write, supply one that
// only looks at the condition.
#pragma once

#include <tovix/libps2.h>

extern "C" {
// Sleeps until done(ps2dev) holds or timeout_ms pass; returns the
// milliseconds left (0 when the time ran out with done still false).
unsigned int ps2_wait_until(struct ps2dev *ps2dev, bool (*done)(const struct ps2dev *), unsigned int timeout_ms);
}
