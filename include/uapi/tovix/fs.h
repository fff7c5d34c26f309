// File-system calls' flags shared with user programs.
#pragma once

// renameat2: swap the two names instead of replacing the second.
#define RENAME_EXCHANGE (1 << 1)
