// What Kesh needs from the security framework that is being built beside
// it: the capability rules it asks first, and the list of security
// initcalls it joins.  The framework's own header and start-up replace
// this file.
#pragma once

#include <tovix/init.h>

struct task_struct;

extern "C" {
int cap_ptrace_access_check(struct task_struct *child, unsigned int mode);
int cap_ptrace_traceme(struct task_struct *parent);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
}

// Until the framework's start-up runs the security initcalls, Kesh starts
// with the device initcalls.
#ifndef security_initcall
#define security_initcall(fn) device_initcall(fn)
#endif
