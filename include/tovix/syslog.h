// The kernel log's readers: the syslog call (and /proc/kmsg, which reads
// through it) and /dev/kmsg.  The permission rule for both is
// check_syslog_permissions: with kernel.dmesg_restrict 0 only reading the
// whole log (3) and asking its size (10) are open to everybody.
#pragma once

#include <tovix/types.h>

#ifndef __user
#define __user
#endif

// The syslog actions (the call's `type`).
#define SYSLOG_ACTION_CLOSE 0
#define SYSLOG_ACTION_OPEN 1
#define SYSLOG_ACTION_READ 2
#define SYSLOG_ACTION_READ_ALL 3
#define SYSLOG_ACTION_READ_CLEAR 4
#define SYSLOG_ACTION_CLEAR 5
#define SYSLOG_ACTION_CONSOLE_OFF 6
#define SYSLOG_ACTION_CONSOLE_ON 7
#define SYSLOG_ACTION_CONSOLE_LEVEL 8
#define SYSLOG_ACTION_SIZE_UNREAD 9
#define SYSLOG_ACTION_SIZE_BUFFER 10

// Who asks: the call itself or the /proc/kmsg file.
#define SYSLOG_FROM_READER 0
#define SYSLOG_FROM_PROC 1

struct file_operations;

extern "C" {

// kernel.dmesg_restrict: every action needs the syslog capability.
extern int dmesg_restrict;

int check_syslog_permissions(int type, bool from_file);
int do_syslog(int type, char __user *buf, int len, bool from_file);
// The read action for a /proc/kmsg file opened non-blocking: the bytes it
// consumed, or -EAGAIN when nothing was unread.  Finding the records and
// taking them is one step, so it never sleeps, however many read at once.
int syslog_read_nonblock(char __user *buf, int len);
long sys_syslog(int type, char __user *buf, int len);

// /dev/kmsg (the memory devices' minor 11).
extern const struct file_operations kmsg_fops;

} // extern "C"
