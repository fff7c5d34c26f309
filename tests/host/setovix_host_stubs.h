// For a SETovix host test program that does not link the main host
// program's framework fixtures: the host library's clock and panic paths
// reach the security framework, whose Kesh hooks and (empty) module table
// are given here.  Nothing in such a program calls them.  Include it in
// one source file of the program.
#pragma once

#include <tovix/errno.h>

struct task_struct;
extern "C" {
int kesh_ptrace_access_check(struct task_struct *, unsigned int) { return 0; }
int kesh_ptrace_traceme(struct task_struct *) { return 0; }
void kesh_task_free(struct task_struct *) {}
int kesh_task_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long) { return -ENOSYS; }
}

asm(".pushsection .data.rel.ro.setovix_host_security_initcalls,\"aw\"\n"
    ".balign 8\n"
    ".globl __security_initcall_start\n"
    "__security_initcall_start:\n"
    ".globl __security_initcall_end\n"
    "__security_initcall_end:\n"
    ".popsection\n");
