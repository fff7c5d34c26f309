// File-system calls' flags shared with user programs.
#pragma once

// renameat2: fail when the second name exists.
#define RENAME_NOCLOBBER (1 << 0)
// renameat2: swap the two names instead of replacing the second.
#define RENAME_EXCHANGE (1 << 1)
#define RENAME_SWAP RENAME_EXCHANGE
