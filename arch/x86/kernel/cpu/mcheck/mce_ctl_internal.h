// The pure pieces of the machine-check controls, shared with their tests.
#pragma once

#include <tovix/types.h>

extern "C" {
// The value of the "mce" boot option: 1 when handled, 0 when not.
int mce_parse_option(char *str);
// The poll interval after one poll: halved (never below 2 ticks) after an
// error, else doubled up to max_iv.
unsigned long mce_next_poll_interval(unsigned long iv, bool error_seen, unsigned long max_iv);
// A write to "trigger": the stored length, plus one when a newline was cut.
ssize_t mce_set_trigger(const char *buf, size_t siz);
}
