// Execution domains (personalities): a task's personality value picks the
// handler record that serves it.
#pragma once

#include <tovix/types.h>

struct module;
struct pt_regs;

struct exec_domain {
    const char *name;
    void (*handler)(int segment, struct pt_regs *regs);
    unsigned char pers_low;  // personality values served, low byte
    unsigned char pers_high;
    unsigned long *signal_map;
    unsigned long *signal_invmap;
    unsigned long *err_map;
    unsigned long *socktype_map;
    unsigned long *sockopt_map;
    unsigned long *af_map;
    struct module *module; // pinned while a task runs in the domain
    exec_domain *next;
};

extern "C" {
extern exec_domain default_exec_domain;
int __set_personality(unsigned int personality);
long sys_personality(unsigned int personality);
// 0, -EINVAL (NULL or not found), -EBUSY (already linked).
int register_exec_domain(struct exec_domain *ep);
int unregister_exec_domain(struct exec_domain *ep);
}
