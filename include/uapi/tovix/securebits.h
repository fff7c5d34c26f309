// The secure bits of a task's credentials.  Each odd bit locks the bit
// below it: once set, neither of the two can change again.
#pragma once

// uid 0 gets no capabilities when it executes a program.
#define SECURE_NOROOT 0x01
#define SECURE_NOROOT_LOCKED 0x02
// Capabilities do not follow changes of the user ids.
#define SECURE_NO_SETUID_FIXUP 0x04
#define SECURE_NO_SETUID_FIXUP_LOCKED 0x08
// The permitted set survives giving up every root user id.
#define SECURE_KEEP_CAPS 0x10
#define SECURE_KEEP_CAPS_LOCKED 0x20

#define SECURE_ALL_BITS (SECURE_NOROOT | SECURE_NO_SETUID_FIXUP | SECURE_KEEP_CAPS)
#define SECURE_ALL_LOCKS (SECURE_ALL_BITS << 1)
