// The handler of the table slots that have no system call.
#include <tovix/errno.h>

extern "C" long sys_ni_syscall(void) { return -ENOSYS; }
