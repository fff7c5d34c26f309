// The thread-local-storage descriptors of a thread (GDT entries 6-8).
#pragma once

#include <tovix/percpu.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/thread_struct.h>
#include <uapi/tovix/ldt.h>

#ifndef __user
#define __user
#endif

#define GDT_ENTRY_TLS_MAX (GDT_ENTRY_TLS_MIN + GDT_ENTRY_TLS_ENTRIES - 1)

struct task_struct;

extern "C" {
// Sets n consecutive descriptors from idx (a GDT index, 6-8) on; the
// current thread's go into this CPU's GDT at once.
void set_tls_desc(struct task_struct *p, int idx, const struct user_desc *info, int n);
// idx -1: the index from the description (which, if also -1 and
// can_allocate, asks for the first free slot and gets its index written
// back).  0, -EFAULT, -EINVAL or -ESRCH (no free slot).
int do_set_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info, int can_allocate);
int do_get_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info);
long sys_set_thread_area(struct user_desc __user *u_info);
long sys_get_thread_area(struct user_desc __user *u_info);
}

// Copies a thread's descriptors into this CPU's GDT (preemption disabled).
static inline void load_TLS(const struct thread_struct *t)
{
    desc_struct *gdt = this_cpu_ptr(&gdt_page)->gdt;
    for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
        gdt[GDT_ENTRY_TLS_MIN + i] = t->tls_array[i];
}
