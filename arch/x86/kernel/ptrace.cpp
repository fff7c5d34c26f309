// The architecture's half of process tracing.  For now only the signal a
// debug trap raises: a single step, a hardware breakpoint or a user's int1
// ends here, whether a tracer asked for it or the program set TF itself.
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/traps.h>
#include <uapi/tovix/signal.h>

extern "C" {

// Forced: a blocked or ignored SIGTRAP still reaches the task (and kills
// it unless it has a handler), as the trap would otherwise repeat at
// every instruction.  The address is where the task resumes, for a user
// frame; a trap in kernel mode (a step into a system call) gives none.
void send_sigtrap(struct task_struct *tsk, struct pt_regs *regs, long error_code, int si_code)
{
    tsk->thread.trap_nr = X86_TRAP_DB;
    tsk->thread.error_code = (unsigned long)error_code;

    struct siginfo info;
    memset(&info, 0, sizeof(info));
    info.si_signo = SIGTRAP;
    info.si_code = si_code;
    info.si_addr = user_mode_vm(regs) ? reinterpret_cast<void *>(regs->ip) : nullptr;
    force_sig_info(SIGTRAP, &info, tsk);
}

} // extern "C"
