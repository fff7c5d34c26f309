// Kernel error numbers: the user-visible ones plus the restart codes that
// never reach user space.
#pragma once

#include <uapi/tovix/errno.h>

#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ENOIOCTLCMD 515
#define ERESTART_RESTARTBLOCK 516
#define EPROBE_DEFER 517
#define EOPENSTALE 518
#define EBADHANDLE 521
#define ENOTSUPP 524
#define ETOOSMALL 525
#define EIOCBQUEUED 529
