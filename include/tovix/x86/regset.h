// The i386 register sets, by their index in the view, and the operations
// each subsystem provides for them (FPU, TLS, I/O bitmap, general).
#pragma once

#include <tovix/regset.h>

struct pt_regs;
struct user_i387_struct;

enum x86_regset {
    REGSET_GENERAL,
    REGSET_FP,
    REGSET_XFP,
    REGSET_XSTATE,
    REGSET_TLS,
    REGSET_IOPERM32,
    REGSET_COUNT,
};

extern "C" {
user_regset_active_fn fpregs_active, xfpregs_active, regset_tls_active, ioperm_active;
user_regset_get_fn fpregs_get, xfpregs_get, xstateregs_get, regset_tls_get, ioperm_get;
user_regset_set_fn fpregs_set, xfpregs_set, xstateregs_set, regset_tls_set;

// The XSAVE set's length and the enabled components its software bytes
// announce, once the boot CPU knows them.
void update_regset_xstate_info(unsigned int size, u64 xstate_mask);
// The current task's i387 view for a core file: 1 when written.
int dump_fpu(struct pt_regs *regs, struct user_i387_struct *fpu);

// Kernel probes name registers by their offset in pt_regs.
int regs_query_register_offset(const char *name);
const char *regs_query_register_name(unsigned int offset);
}
