// Hardware breakpoints: the four debug address registers offered as perf
// events of the "breakpoint" PMU, the slot accounting that keeps every
// admitted pinned breakpoint installable, and the x86 encoding into DR7.
//
// This header stays free of the event core's header so that the core can
// embed `arch_hw_breakpoint` in its `hw_perf_event`; everything else here
// takes the core's records by pointer.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/hw_breakpoint.h>

struct perf_event;
struct perf_event_attr;
struct perf_sample_data;
struct pt_regs;
struct task_struct;
struct notifier_block;

// The same callback type the event core declares for overflow handlers.
typedef void (*perf_overflow_handler_t)(struct perf_event *, struct perf_sample_data *, struct pt_regs *);

// x86 length codes (also the instruction length of an execute breakpoint)
// and access codes; the low nibble of len | type is a slot's DR7 control
// nibble (R/W in bits 0-1, LEN in bits 2-3).
#define X86_BREAKPOINT_LEN_X 0x40
#define X86_BREAKPOINT_LEN_1 0x40
#define X86_BREAKPOINT_LEN_2 0x44
#define X86_BREAKPOINT_LEN_4 0x4c
#define X86_BREAKPOINT_EXECUTE 0x80
#define X86_BREAKPOINT_WRITE 0x81
#define X86_BREAKPOINT_RW 0x83

#define HBP_NUM 4

// DR7: the enable bits of slot i at 2i (local) and 2i + 1 (global), its
// control nibble at 16 + 4i, global exact at bit 9.
#define DR_ENABLE_SIZE 2
#define DR_CONTROL_SHIFT 16
#define DR_CONTROL_SIZE 4
#define DR_GLOBAL_ENABLE 0x2
#define DR_LOCAL_ENABLE 0x1
#define DR_GLOBAL_SLOWDOWN 0x200
// Bits a tracer may not set in DR7.
#define DR7_RESERVED_BITS 0xfc00

// Where kernel addresses start: a range entirely above it is a kernel watch.
#define HW_BREAKPOINT_KERNEL_START 0xc0000000ul

// The x86 form of a breakpoint, kept in the event's `hw.info`.
struct arch_hw_breakpoint {
    unsigned long address;
    u8 len;
    u8 type;
};

// Slot classes: instruction and data breakpoints share one pool.
enum bp_type_idx {
    TYPE_INST = 0,
    TYPE_DATA = 0,
    TYPE_MAX,
};

extern "C" {

// ---- The registration interface (kernel users: ptrace, wide watches).

// A kernel counter for `task` on any CPU; an event or an error pointer.
struct perf_event *register_user_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
                                               void *context, struct task_struct *task);
// Moves an existing breakpoint; on failure the previous address, type and
// length stay in force.  The slot accounting is not redone.
int modify_user_hw_breakpoint(struct perf_event *bp, struct perf_event_attr *attr);
// Releases `bp` (nothing for none).
void unregister_hw_breakpoint(struct perf_event *bp);
// One kernel counter per online CPU: a per-CPU array of event pointers
// (indexed by CPU number, NR_CPUS entries), or an error pointer.
struct perf_event **register_wide_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
                                                void *context);
void unregister_wide_hw_breakpoint(struct perf_event **cpu_events);

// The slot accounting, under the accounting mutex.
int reserve_bp_slot(struct perf_event *bp);
void release_bp_slot(struct perf_event *bp);

// Start-up, from the event core's start-up: tables, the PMU, the notifier.
int init_hw_breakpoint(void);

// The PMU's operations.
int hw_breakpoint_event_init(struct perf_event *bp);
int hw_breakpoint_add(struct perf_event *bp, int flags);
void hw_breakpoint_del(struct perf_event *bp, int flags);
void hw_breakpoint_start(struct perf_event *bp, int flags);
void hw_breakpoint_stop(struct perf_event *bp, int flags);
void hw_breakpoint_pmu_read(struct perf_event *bp);
int hw_breakpoint_event_idx(struct perf_event *bp);

// A hit on `bp` (from the debug exception): one count and, for sampling
// events, an overflow with the breakpoint's address.
void perf_bp_event(struct perf_event *bp, void *regs);

// ---- x86.

unsigned long encode_dr7(int drnum, unsigned int len, unsigned int type);
// The two enable bits of slot `bpnum`, and its length and access codes.
int decode_dr7(unsigned long dr7, int bpnum, unsigned int *len, unsigned int *type);
// x86 codes back to the generic `bp_len`/`bp_type`; -EINVAL for none.
int arch_bp_generic_fields(int x86_len, int x86_type, int *gen_len, int *gen_type);
int arch_check_bp_in_kernelspace(struct perf_event *bp);
int arch_validate_hwbkpt_settings(struct perf_event *bp);
int arch_install_hw_breakpoint(struct perf_event *bp);
void arch_uninstall_hw_breakpoint(struct perf_event *bp);
// Reloads this CPU's debug registers from its images (after something
// clobbered them).
void hw_breakpoint_restore(void);
// At exec: the task's ptrace breakpoints go, DR6 and DR7 are cleared.
void flush_ptrace_hw_breakpoint(struct task_struct *tsk);
// For a.out core dumps: DR0-DR7 as the tracer would see them.
void aout_dump_debugregs(unsigned long *u_debugreg);
int hw_breakpoint_exceptions_notify(struct notifier_block *unused, unsigned long val, void *data);

// The checks of arch_validate_hwbkpt_settings over the bare attribute
// words: fills `info`, or -EINVAL for a type, length or alignment the
// processor cannot watch.
int hw_breakpoint_x86_form(u32 bp_type, u64 bp_addr, u64 bp_len, struct arch_hw_breakpoint *info);
// The whole watched range lies in the kernel's quarter.
bool hw_breakpoint_in_kernelspace(const struct arch_hw_breakpoint *info);

} // extern "C"

// Accessors over the event's attributes and x86 form.
#define counter_arch_bp(bp) (&(bp)->hw.info)
#define hw_breakpoint_addr(bp) ((bp)->attr.bp_addr)
#define hw_breakpoint_type(bp) ((bp)->attr.bp_type)
#define hw_breakpoint_len(bp) ((bp)->attr.bp_len)
