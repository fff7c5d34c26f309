// Early boot look-ups in the raw command line, before parameters are parsed.
#pragma once

#include <tovix/x86/bootparam.h> // COMMAND_LINE_SIZE

extern "C" {

// 1-based position of the first character of the first whole-word
// occurrence of option in cmdline (words are separated by any byte up to
// and including ' '); 0 when there is none within the first
// COMMAND_LINE_SIZE characters, -1 when cmdline is NULL.
int cmdline_find_option_bool(const char *cmdline, const char *option);

} // extern "C"
