// The kernel log's readers: the actions of syslog(2), which /proc/kmsg
// performs too, with the caller's source telling the two apart.
#pragma once

#ifndef __user
#define __user
#endif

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

// Who asks: the system call or the /proc/kmsg file.
#define SYSLOG_FROM_READER 0
#define SYSLOG_FROM_PROC 1

extern "C" {
int do_syslog(int type, char __user *buf, int count, bool from_file);
}
