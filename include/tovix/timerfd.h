// Timer descriptors: the hook the clock code calls when the wall clock is
// set.
#pragma once

extern "C" {
// Descriptors armed on the wall clock re-read it, and those asked to be
// cancelled by a set are.
void timerfd_clock_was_set(void);
}
