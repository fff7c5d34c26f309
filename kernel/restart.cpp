// The restart function of a system call that must not be restarted.
#include <tovix/errno.h>
#include <tovix/x86/thread_info.h>

extern "C" long do_no_restart_syscall(restart_block *) { return -EINTR; }
