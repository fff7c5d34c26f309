// Linear addresses of user code: a code selector may name an LDT segment
// with a base of its own.
#pragma once

struct task_struct;
struct pt_regs;

extern "C" {
// Where the instruction at regs' CS:IP lies in child's address space: in
// vm86 mode (CS << 4) + IP's low 16 bits; through an LDT code segment its
// base plus IP (cut to 16 bits for a 16-bit segment), or ~0 when the
// selector lies beyond the table; otherwise IP.  May sleep (the table's
// mutex).
unsigned long user_ip_linear(struct task_struct *child, const struct pt_regs *regs);
}
