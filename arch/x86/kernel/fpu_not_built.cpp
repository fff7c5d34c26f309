// Stand-ins for the FPU state code while it is being built: signal frames
// without an FPU part fail (the signal core then forces SIGSEGV), exec keeps
// nothing to flush.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/x86/fpu-internal.h>

extern "C" {

unsigned int xstate_size;

int init_fpu(struct task_struct *)
{
    NOT_BUILT("init_fpu (FPU save areas)");
    return -ENOMEM;
}

void fpu_finit(struct fpu *) { NOT_BUILT("fpu_finit (the initial FPU image)"); }
void unlazy_fpu(struct task_struct *) { NOT_BUILT("unlazy_fpu (saving live FPU registers)"); }
void drop_fpu(struct task_struct *) { NOT_BUILT("drop_fpu (forgetting a task's FPU state)"); }

int save_xstate_sig(void __user *, void __user *, int)
{
    NOT_BUILT("save_xstate_sig (the FPU part of a signal frame)");
    return -1;
}

int __restore_xstate_sig(void __user *, void __user *, int)
{
    NOT_BUILT("__restore_xstate_sig (the FPU part of a signal frame)");
    return -1;
}

void flush_thread(void) { NOT_BUILT("flush_thread (TLS, breakpoints and FPU state at exec)"); }

} // extern "C"
