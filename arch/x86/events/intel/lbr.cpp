// Last-branch records: the ring of recent taken branches in MSRs, turned
// into the branch stack of samples.
//
// The ring is enabled only while some event on this CPU uses it and the
// PMU is enabled; the hardware freezes it when a PMI is raised, and the
// overflow handler reads it before it looks at the counters.  Reading and
// the software filter run in NMI context: no lock, no allocation, source
// bytes fetched with the non-faulting copies, at most 16 bytes a record.
// A change of task context resets the ring, so one task's branches never
// reach another's samples.
#include "../perf_event.h"
#include "intel.h"

#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/extable.h>
#include <tovix/perf_event.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/insn.h>
#include <tovix/x86/processor.h>

namespace {

// Kernel addresses on this machine lie above the user limit.
constexpr unsigned long KERNEL_BOUNDARY = 0xC0000000ul;

bool kernel_ip(u64 ip) { return ip >= KERNEL_BOUNDARY; }

// Branch-sample type bits (the event's `branch_sample_type`) and the
// software classes each selects.
constexpr int branch_sw_classes[LBR_SEL_MAP_SIZE] = {
    X86_BR_USER,     // user
    X86_BR_KERNEL,   // kernel
    0,               // hypervisor: nothing on this machine
    X86_BR_ANY,      // any
    X86_BR_ANY_CALL, // any call
    X86_BR_RET | X86_BR_IRET | X86_BR_SYSRET, // any return
    X86_BR_IND_CALL, // indirect call
    X86_BR_ABORT,    // transaction abort
    X86_BR_IN_TX,    // in transaction
    X86_BR_NO_TX,    // not in transaction
    X86_BR_JCC,      // conditional
};
static_assert(X86_BR_ANY == 0x1ffc && X86_BR_ANY_CALL == 0xc54 &&
              (X86_BR_RET | X86_BR_IRET | X86_BR_SYSRET) == 0xa8);

// Hardware select maps: what each sample-type bit lets through; 0 means
// the hardware cannot filter on that bit (the software filter does).
constexpr int nhm_lbr_sel_map[LBR_SEL_MAP_SIZE] = {
    LBR_USER,
    LBR_KERNEL,
    0,
    LBR_JCC | LBR_REL_CALL | LBR_IND_CALL | LBR_RETURN | LBR_REL_JMP | LBR_IND_JMP | LBR_FAR,
    LBR_REL_CALL | LBR_IND_CALL | LBR_REL_JMP | LBR_IND_JMP | LBR_FAR,
    LBR_RETURN | LBR_REL_JMP | LBR_IND_JMP | LBR_FAR,
    LBR_IND_CALL | LBR_IND_JMP,
    0,
    0,
    0,
    LBR_JCC,
};
constexpr int snb_lbr_sel_map[LBR_SEL_MAP_SIZE] = {
    LBR_USER,
    LBR_KERNEL,
    0,
    LBR_JCC | LBR_REL_CALL | LBR_IND_CALL | LBR_RETURN | LBR_REL_JMP | LBR_IND_JMP | LBR_FAR,
    LBR_REL_CALL | LBR_IND_CALL | LBR_FAR,
    LBR_RETURN | LBR_FAR,
    LBR_IND_CALL,
    0,
    0,
    0,
    LBR_JCC,
};
static_assert(nhm_lbr_sel_map[3] == 0x1fc && nhm_lbr_sel_map[4] == 0x1d8 && nhm_lbr_sel_map[5] == 0x1e0 &&
              nhm_lbr_sel_map[6] == 0x50);
static_assert(snb_lbr_sel_map[4] == 0x118 && snb_lbr_sel_map[5] == 0x120 && snb_lbr_sel_map[6] == 0x10);

struct cpu_hw_events *this_cpuc() { return this_cpu_ptr(&cpu_hw_events); }

// Switches the hardware ring on or off; the select register is written
// first so that the first record taken already obeys the filter.
void lbr_hw_enable(struct cpu_hw_events *cpuc)
{
    if (cpuc->lbr_sel)
        pmu_wrmsrl(MSR_LBR_SELECT, cpuc->lbr_sel->config);
    u64 debugctl = pmu_rdmsrl(MSR_IA32_DEBUGCTLMSR);
    debugctl |= DEBUGCTLMSR_LBR | DEBUGCTLMSR_FREEZE_LBRS_ON_PMI;
    pmu_wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
}

void lbr_hw_disable()
{
    u64 debugctl = pmu_rdmsrl(MSR_IA32_DEBUGCTLMSR);
    debugctl &= ~(DEBUGCTLMSR_LBR | DEBUGCTLMSR_FREEZE_LBRS_ON_PMI);
    pmu_wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
}

u64 lbr_tos() { return pmu_rdmsrl(x86_pmu.lbr_tos); }

// Sign-extends v from bit `bit` (the flags above it are dropped).
u64 sign_extend_from(u64 v, int bit)
{
    int shift = 63 - bit;
    return (u64)((s64)(v << shift) >> shift);
}

void lbr_read_32(struct cpu_hw_events *cpuc)
{
    u64 mask = x86_pmu.lbr_nr - 1;
    u64 tos = lbr_tos();
    for (int i = 0; i < x86_pmu.lbr_nr; i++) {
        unsigned long lbr_idx = (tos - i) & mask;
        u64 v = pmu_rdmsrl(x86_pmu.lbr_from + lbr_idx);
        struct perf_branch_entry *e = &cpuc->lbr_entries[i];
        *e = {};
        e->from = (u32)v;
        e->to = (u32)(v >> 32);
    }
    cpuc->lbr_stack.nr = x86_pmu.lbr_nr;
}

void lbr_read_64(struct cpu_hw_events *cpuc)
{
    u64 mask = x86_pmu.lbr_nr - 1;
    int lbr_format = x86_pmu.intel_cap.lbr_format;
    u64 tos = lbr_tos();
    int out = 0;
    for (int i = 0; i < x86_pmu.lbr_nr; i++) {
        unsigned long lbr_idx = (tos - i) & mask;
        u64 from = pmu_rdmsrl(x86_pmu.lbr_from + lbr_idx);
        u64 to = pmu_rdmsrl(x86_pmu.lbr_to + lbr_idx);
        int mis = 0, pred = 0, in_tx = 0, abort = 0;
        if (lbr_format == LBR_FORMAT_EIP_FLAGS || lbr_format == LBR_FORMAT_EIP_FLAGS2) {
            mis = !!(from >> 63);
            pred = !mis;
            from = sign_extend_from(from, 62);
        }
        if (lbr_format == LBR_FORMAT_EIP_FLAGS2) {
            in_tx = !!(from & (1ull << 62));
            abort = !!(from & (1ull << 61));
            from = sign_extend_from(from, 60);
        }
        // Some processors log a transaction abort twice: keep one.
        if (abort && x86_pmu.lbr_double_abort && out > 0)
            out--;
        struct perf_branch_entry *e = &cpuc->lbr_entries[out];
        *e = {};
        e->from = from;
        e->to = to;
        e->mispred = mis;
        e->predicted = pred;
        e->in_tx = in_tx;
        e->abort = abort;
        out++;
    }
    cpuc->lbr_stack.nr = out;
}

// Fetches up to `len` bytes of the instruction at `from`: the non-faulting
// user copy for a user source, a probed read inside kernel text.
int fetch_insn_bytes(unsigned long from, u8 *buf, int len)
{
    if (!kernel_ip(from)) {
        struct task_struct *task = get_current();
        if (!task || !task->mm)
            return -EFAULT;
        unsigned long left = copy_from_user_nmi(buf, (const void __user *)from, len);
        if (left)
            return -EFAULT;
        return 0;
    }
    if (!kernel_text_address(from))
        return -EFAULT;
    if (probe_kernel_read(buf, (const void *)from, len))
        return -EFAULT;
    return 0;
}

// Applies the software filter over the stack read, keeping the order.
void intel_pmu_lbr_filter(struct cpu_hw_events *cpuc)
{
    int br_sel = cpuc->br_sel;
    if ((br_sel & X86_BR_ALL) == X86_BR_ALL)
        return;
    bool compress = false;
    int nr = (int)cpuc->lbr_stack.nr;
    for (int i = 0; i < nr; i++) {
        struct perf_branch_entry *e = &cpuc->lbr_entries[i];
        int type = branch_type((unsigned long)e->from, (unsigned long)e->to, e->abort);
        if (type != X86_BR_NONE && (br_sel & (X86_BR_IN_TX | X86_BR_NO_TX)))
            type |= e->in_tx ? X86_BR_IN_TX : X86_BR_NO_TX;
        if (type == X86_BR_NONE || (br_sel & type) != type) {
            e->from = 0;
            compress = true;
        }
    }
    if (!compress)
        return;
    int kept = 0;
    for (int i = 0; i < nr; i++) {
        if (!cpuc->lbr_entries[i].from)
            continue;
        if (kept != i)
            cpuc->lbr_entries[kept] = cpuc->lbr_entries[i];
        kept++;
    }
    cpuc->lbr_stack.nr = kept;
}

} // namespace

extern "C" {

int branch_type(unsigned long from, unsigned long to, int abort)
{
    int to_plm = kernel_ip(to) ? X86_BR_KERNEL : X86_BR_USER;
    int from_plm = kernel_ip(from) ? X86_BR_KERNEL : X86_BR_USER;

    if (from == 0 || to == 0)
        return X86_BR_NONE;
    if (abort)
        return X86_BR_ABORT | to_plm;

    u8 buf[MAX_INSN_SIZE];
    if (fetch_insn_bytes(from, buf, MAX_INSN_SIZE))
        return X86_BR_NONE;

    struct insn insn;
    insn_init(&insn, buf, 0);
    insn_get_opcode(&insn);
    if (!insn.opcode.got)
        return X86_BR_NONE;

    int ret = X86_BR_NONE;
    u8 op0 = insn.opcode.bytes[0];
    switch (op0) {
    case 0x0f:
        switch (insn.opcode.bytes[1]) {
        case 0x05: // syscall
        case 0x34: // sysenter
            ret = X86_BR_SYSCALL;
            break;
        case 0x07: // sysret
        case 0x35: // sysexit
            ret = X86_BR_SYSRET;
            break;
        case 0x80 ... 0x8f: // jcc rel32
            ret = X86_BR_JCC;
            break;
        default:
            ret = X86_BR_NONE;
        }
        break;
    case 0x70 ... 0x7f: // jcc rel8
        ret = X86_BR_JCC;
        break;
    case 0xc2: // ret near, with or without an immediate
    case 0xc3:
    case 0xca: // ret far
    case 0xcb:
        ret = X86_BR_RET;
        break;
    case 0xcf: // iret
        ret = X86_BR_IRET;
        break;
    case 0xcc ... 0xce: // int3, int n, into
        ret = X86_BR_INT;
        break;
    case 0xe8: // call rel
    case 0x9a: // call far
        ret = X86_BR_CALL;
        break;
    case 0xe0 ... 0xe3: // loop, jcxz
        ret = X86_BR_JCC;
        break;
    case 0xe9 ... 0xeb: // jmp rel, far, rel8
        ret = X86_BR_JMP;
        break;
    case 0xff: {
        insn_get_modrm(&insn);
        if (!insn.modrm.got)
            return X86_BR_NONE;
        switch (X86_MODRM_REG(insn.modrm.value)) {
        case 2:
        case 3:
            ret = X86_BR_IND_CALL;
            break;
        case 4:
        case 5:
            ret = X86_BR_JMP;
            break;
        }
        break;
    }
    default:
        ret = X86_BR_NONE;
    }

    // A user source landing in the kernel without asking is an interrupt,
    // a trap or a fault.
    if (from_plm == X86_BR_USER && to_plm == X86_BR_KERNEL && ret != X86_BR_SYSCALL && ret != X86_BR_INT)
        ret = X86_BR_IRQ;
    if (ret != X86_BR_NONE)
        ret |= to_plm;
    return ret;
}

void intel_pmu_lbr_reset(void)
{
    if (!x86_pmu.lbr_nr)
        return;
    for (int i = 0; i < x86_pmu.lbr_nr; i++) {
        pmu_wrmsrl(x86_pmu.lbr_from + i, 0);
        if (x86_pmu.intel_cap.lbr_format != LBR_FORMAT_32)
            pmu_wrmsrl(x86_pmu.lbr_to + i, 0);
    }
}

void intel_pmu_lbr_enable(struct perf_event *event)
{
    struct cpu_hw_events *cpuc = this_cpuc();
    if (!x86_pmu.lbr_nr)
        return;
    // A task context's branches must not show in another's samples.
    if (event->ctx->task && cpuc->lbr_context != event->ctx) {
        intel_pmu_lbr_reset();
        cpuc->lbr_context = event->ctx;
    }
    cpuc->br_sel = (int)event->hw.branch_reg.reg;
    cpuc->lbr_users++;
}

void intel_pmu_lbr_disable(struct perf_event *event)
{
    (void)event;
    struct cpu_hw_events *cpuc = this_cpuc();
    if (!x86_pmu.lbr_nr)
        return;
    cpuc->lbr_users--;
    WARN_ON_ONCE(cpuc->lbr_users < 0);
    if (cpuc->enabled && !cpuc->lbr_users) {
        lbr_hw_disable();
        cpuc->lbr_context = nullptr;
    }
}

void intel_pmu_lbr_enable_all(void)
{
    struct cpu_hw_events *cpuc = this_cpuc();
    if (cpuc->lbr_users)
        lbr_hw_enable(cpuc);
}

void intel_pmu_lbr_disable_all(void)
{
    struct cpu_hw_events *cpuc = this_cpuc();
    if (cpuc->lbr_users)
        lbr_hw_disable();
}

void intel_pmu_lbr_read(void)
{
    struct cpu_hw_events *cpuc = this_cpuc();
    if (!cpuc->lbr_users)
        return;
    if (x86_pmu.intel_cap.lbr_format == LBR_FORMAT_32)
        lbr_read_32(cpuc);
    else
        lbr_read_64(cpuc);
    intel_pmu_lbr_filter(cpuc);
}

int intel_pmu_setup_lbr_filter(struct perf_event *event)
{
    if (!x86_pmu.lbr_nr)
        return -EOPNOTSUPP;

    u64 br_type = event->attr.branch_sample_type;
    int mask = 0;
    for (int i = 0; i < LBR_SEL_MAP_SIZE; i++)
        if (br_type & (1ull << i))
            mask |= branch_sw_classes[i];
    event->hw.branch_reg.reg = mask;

    if (!x86_pmu.lbr_sel_map)
        return 0;
    u64 sel = 0;
    for (int i = 0; i < LBR_SEL_MAP_SIZE; i++) {
        if (!(br_type & (1ull << i)))
            continue;
        int v = x86_pmu.lbr_sel_map[i];
        if (v == -1)
            return -EOPNOTSUPP;
        sel |= (u64)v;
    }
    struct hw_perf_event_extra *reg = &event->hw.branch_reg;
    reg->idx = EXTRA_REG_LBR;
    // The register suppresses what is set.
    reg->config = ~sel & x86_pmu.lbr_sel_mask;
    return 0;
}

void intel_pmu_lbr_init_core(void)
{
    x86_pmu.lbr_nr = 4;
    x86_pmu.lbr_tos = MSR_LBR_TOS;
    x86_pmu.lbr_from = MSR_LBR_CORE_FROM;
    x86_pmu.lbr_to = MSR_LBR_CORE_TO;
    pr_cont("4-deep LBR, ");
}

void intel_pmu_lbr_init_nhm(void)
{
    x86_pmu.lbr_nr = 16;
    x86_pmu.lbr_tos = MSR_LBR_TOS;
    x86_pmu.lbr_from = MSR_LBR_NHM_FROM;
    x86_pmu.lbr_to = MSR_LBR_NHM_TO;
    x86_pmu.lbr_sel_mask = LBR_SEL_MASK;
    x86_pmu.lbr_sel_map = nhm_lbr_sel_map;
    pr_cont("16-deep LBR, ");
}

void intel_pmu_lbr_init_snb(void)
{
    x86_pmu.lbr_nr = 16;
    x86_pmu.lbr_tos = MSR_LBR_TOS;
    x86_pmu.lbr_from = MSR_LBR_NHM_FROM;
    x86_pmu.lbr_to = MSR_LBR_NHM_TO;
    x86_pmu.lbr_sel_mask = LBR_SEL_MASK;
    x86_pmu.lbr_sel_map = snb_lbr_sel_map;
    pr_cont("16-deep LBR, ");
}

void intel_pmu_lbr_init_atom(void)
{
    // Early Atom steppings record branches wrongly.
    if (boot_cpu_data.x86_model == 28 && boot_cpu_data.x86_mask < 10) {
        pr_cont("LBR disabled due to erratum");
        return;
    }
    x86_pmu.lbr_nr = 8;
    x86_pmu.lbr_tos = MSR_LBR_TOS;
    x86_pmu.lbr_from = MSR_LBR_CORE_FROM;
    x86_pmu.lbr_to = MSR_LBR_CORE_TO;
    pr_cont("8-deep LBR, ");
}

} // extern "C"
