// Command numbers of the ioctl calls every file answers, and those of
// regular files and filesystems.
#pragma once

#define FIONREAD 0x541B // bytes readable (int)
#define FIONBIO 0x5421  // non-blocking mode on/off (int)
#define FIONCLEX 0x5450 // clear close-on-exec
#define FIOCLEX 0x5451  // set close-on-exec
#define FIOASYNC 0x5452 // asynchronous notification on/off (int)
#define FIOQSIZE 0x5460 // bytes used by the inode (64-bit)

#define FIBMAP 1  // logical block to device block (int)
#define FIGETBSZ 2 // the filesystem's block size (int)

#define FIFREEZE 0xC0045877u // freeze the filesystem
#define FITHAW 0xC0045878u   // thaw it

#define FS_IOC_FIEMAP 0xC020660Bu // extent map (struct fiemap)

// Preallocation (struct space_resv), in its 32- and 64-bit forms.
#define FS_IOC_RESVSP 0x402C5828u
#define FS_IOC_RESVSP64 0x402C582Au
