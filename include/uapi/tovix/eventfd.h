// Event counters as user space creates them: the flags of eventfd2.
#pragma once

#define EFD_SEMAPHORE 0x1
#define EFD_NONBLOCK 0x800
#define EFD_CLOEXEC 0x80000
