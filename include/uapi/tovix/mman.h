// Memory-mapping protections and flags as user programs pass them.
#pragma once

#define PROT_NONE 0x0
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define PROT_EXEC 0x4

// mprotect: accepted and ignored; extend the change to the start (end) of
// a growing-down (up) area.
#define PROT_SEM 0x8
#define PROT_GROWSDOWN 0x01000000
#define PROT_GROWSUP 0x02000000

// mremap flags.
#define MREMAP_MAYMOVE 1
#define MREMAP_FIXED 2
