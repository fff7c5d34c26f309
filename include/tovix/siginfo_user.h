// The signal record as user space sees it: the classes that the upper half
// of an in-kernel code carries and the class-by-class copy of a record
// into a user buffer.
//
// Portable: no C-library name is declared here, so the host test program,
// which has the C library's own signal record, can use it.  A record is
// the i386 layout word by word, in the kernel and in user memory alike;
// the copy reads it through byte offsets and never through its type.
#pragma once

#include <tovix/types.h>

#ifndef __user
#define __user
#endif

// Inside the kernel the upper half of a non-negative si_code names the
// union member in use; user space sees only the low 16 bits.
#define SICLASS_KILL (0 << 16)
#define SICLASS_TIMER (1 << 16)
#define SICLASS_POLL (2 << 16)
#define SICLASS_FAULT (3 << 16)
#define SICLASS_CHLD (4 << 16)
#define SICLASS_RT (5 << 16)
#define SICLASS_MESGQ (6 << 16)
#define SICLASS_SYS (7 << 16)
#define SICODE_KERNEL 0x80

// Bytes of a record, in the kernel and in user memory.
#define SIGINFO_BYTES 128

struct siginfo;

extern "C" {

// A user-made record (negative code) goes whole; otherwise the three
// header words, the code cut to its low half, and the fields of its class.
// Other bytes of the buffer are left as they were.  0 or -EFAULT.
int copy_siginfo_to_user(struct siginfo __user *to, const struct siginfo *from);

} // extern "C"
