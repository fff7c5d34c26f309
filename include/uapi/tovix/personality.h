// Personality flags: behaviour bits above the execution domain's number
// in a task's personality word.
#pragma once

#define ADDR_NO_RANDOMIZE 0x0040000
#define MMAP_PAGE_ZERO 0x0100000
#define ADDR_COMPAT_LAYOUT 0x0200000
#define READ_IMPLIES_EXEC 0x0400000

// Cleared at an exec that raises privileges: they would let the new
// program's memory be laid out by its less privileged caller.
#define PER_CLEAR_ON_SETID (READ_IMPLIES_EXEC | ADDR_NO_RANDOMIZE | ADDR_COMPAT_LAYOUT | MMAP_PAGE_ZERO)
