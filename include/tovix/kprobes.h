// Kprobes: handlers attached by modules to almost any instruction of kernel
// text.  The first byte of the probed instruction becomes a breakpoint; on
// a hit the pre-handler runs, a copy of the instruction is single-stepped
// in an executable slot and the post-handler runs.  A jprobe runs a handler
// with a function's own arguments at its entry; a kretprobe runs one when
// the function returns, by replacing its return address.
//
// Contract: registration, unregistration, enabling and disabling sleep
// (they take kprobe_mutex and wait for every CPU to pass a scheduling
// point); the hit path runs in trap context with preemption disabled from
// the breakpoint to the end of the single step, takes no sleeping lock and
// allocates nothing.  Handlers run there too and must not sleep.
#pragma once

#include <tovix/compiler.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <tovix/x86/insn.h>
#include <tovix/x86/ptrace.h>

struct task_struct;
struct notifier_block;
struct kprobe;
struct kretprobe;
struct kretprobe_instance;

// Functions that the hit path runs: never probed (their section is in the
// architecture's forbidden range).
#define __kprobes __section(".kprobes.text")

// Puts a function's address on the start-up list of functions that may not
// be probed (built into the blacklist by init_kprobes).
#define NOKPROBE_SYMBOL(fname)                                                                  \
    static unsigned long __used __section("_kprobe_blacklist") __attribute__((aligned(4)))     \
        _kbl_addr_##fname = (unsigned long)(&fname)

inline constexpr u32 KPROBE_FLAG_GONE = 1;
inline constexpr u32 KPROBE_FLAG_DISABLED = 2;
inline constexpr u32 KPROBE_FLAG_OPTIMIZED = 4;
inline constexpr u32 KPROBE_FLAG_FTRACE = 8;

// kprobe_ctlblk.kprobe_status
inline constexpr unsigned long KPROBE_HIT_ACTIVE = 1;
inline constexpr unsigned long KPROBE_HIT_SS = 2;
inline constexpr unsigned long KPROBE_REENTER = 4;
inline constexpr unsigned long KPROBE_HIT_SSDONE = 8;

inline constexpr unsigned char BREAKPOINT_INSTRUCTION = 0xcc;
inline constexpr int MAX_STACK_SIZE = 64;
inline constexpr unsigned int KPROBE_TABLE_SIZE = 64;

typedef int (*kprobe_pre_handler_t)(struct kprobe *, struct pt_regs *);
typedef int (*kprobe_break_handler_t)(struct kprobe *, struct pt_regs *);
typedef void (*kprobe_post_handler_t)(struct kprobe *, struct pt_regs *, unsigned long flags);
typedef int (*kprobe_fault_handler_t)(struct kprobe *, struct pt_regs *, int trapnr);
typedef int (*kretprobe_handler_t)(struct kretprobe_instance *, struct pt_regs *);

// The architecture part of a probe.
struct arch_specific_insn {
    u8 *insn;       // the copy, in an executable slot
    int boostable;  // -1 never unsupervised, 0 may be, 1 prepared
    bool if_modifier; // popf, iret, cli, sti
};

struct kprobe {
    struct hlist_node hlist;
    struct list_head list; // member link, or the members' head in an aggregate
    unsigned long nmissed;
    u8 *addr;
    const char *symbol_name;
    unsigned int offset;
    kprobe_pre_handler_t pre_handler;
    kprobe_post_handler_t post_handler;
    kprobe_fault_handler_t fault_handler;
    kprobe_break_handler_t break_handler;
    u8 opcode;
    struct arch_specific_insn ainsn;
    u32 flags;
};

struct jprobe {
    struct kprobe kp;
    void *entry;
};

struct kretprobe {
    struct kprobe kp;
    kretprobe_handler_t handler;
    kretprobe_handler_t entry_handler;
    int maxactive;
    int nmissed;
    size_t data_size;
    struct hlist_head free_instances;
    raw_spinlock_t lock;
};

struct kretprobe_instance {
    struct hlist_node hlist;
    struct kretprobe *rp;
    u8 *ret_addr;
    struct task_struct *task;
    char data[];
};

// The outer probe's state while a nested hit is single-stepped.
struct prev_kprobe {
    struct kprobe *kp;
    unsigned long status;
    unsigned long old_flags;
    unsigned long saved_flags;
};

struct kprobe_ctlblk {
    unsigned long kprobe_status;
    unsigned long kprobe_old_flags;
    unsigned long kprobe_saved_flags;
    unsigned long *jprobe_saved_sp;
    struct pt_regs jprobe_saved_regs;
    u8 jprobes_stack[MAX_STACK_SIZE];
    struct prev_kprobe prev_kprobe;
};

struct kprobe_blacklist_entry {
    struct list_head list;
    unsigned long start_addr;
    unsigned long end_addr;
};

// One executable page of instruction slots.
struct kprobe_insn_cache;
enum kprobe_slot_state { SLOT_CLEAN = 0, SLOT_DIRTY = 1, SLOT_USED = 2 };

struct kprobe_insn_page {
    struct list_head list;
    u8 *insns;
    struct kprobe_insn_cache *cache;
    int nused;
    int ngarbage;
    char slot_used[];
};

struct kprobe_insn_cache {
    struct mutex mutex;
    void *(*alloc)(void);
    void (*free)(void *);
    struct list_head pages;
    size_t insn_size;
    int nr_garbage;
};

extern "C" {
int register_kprobe(struct kprobe *p);
int register_kprobes(struct kprobe **kps, int num);
void unregister_kprobe(struct kprobe *p);
void unregister_kprobes(struct kprobe **kps, int num);
int register_jprobe(struct jprobe *jp);
int register_jprobes(struct jprobe **jps, int num);
void unregister_jprobe(struct jprobe *jp);
void unregister_jprobes(struct jprobe **jps, int num);
void jprobe_return(void);
int register_kretprobe(struct kretprobe *rp);
int register_kretprobes(struct kretprobe **rps, int num);
void unregister_kretprobe(struct kretprobe *rp);
void unregister_kretprobes(struct kretprobe **rps, int num);
int enable_kprobe(struct kprobe *kp);
int disable_kprobe(struct kprobe *kp);

struct kprobe *get_kprobe(void *addr);
void kprobes_inc_nmissed_count(struct kprobe *p);
void recycle_rp_inst(struct kretprobe_instance *ri, struct hlist_head *head);
void kretprobe_hash_lock(struct task_struct *tsk, struct hlist_head **head, unsigned long *flags);
void kretprobe_hash_unlock(struct task_struct *tsk, unsigned long *flags);
void kprobe_flush_task(struct task_struct *tk);
void dump_kprobe(struct kprobe *kp);

// The architecture half (arch/x86/kernel/kprobes.cpp).
int arch_prepare_kprobe(struct kprobe *p);
void arch_arm_kprobe(struct kprobe *p);
void arch_disarm_kprobe(struct kprobe *p);
void arch_remove_kprobe(struct kprobe *p);
bool arch_within_kprobe_blacklist(unsigned long addr);
void arch_prepare_kretprobe(struct kretprobe_instance *ri, struct pt_regs *regs);
int arch_trampoline_kprobe(struct kprobe *p);
int arch_init_kprobes(void);
unsigned long arch_deref_entry_point(void *entry);
int setjmp_pre_handler(struct kprobe *p, struct pt_regs *regs);
int longjmp_break_handler(struct kprobe *p, struct pt_regs *regs);
void kretprobe_trampoline(void);
u8 *__get_insn_slot(struct kprobe_insn_cache *c);
void __free_insn_slot(struct kprobe_insn_cache *c, u8 *slot, int dirty);

// From the trap code: 1 when the trap was a probe's and is fully handled.
int kprobe_int3_handler(struct pt_regs *regs);
int kprobe_debug_handler(struct pt_regs *regs);
int kprobe_fault_handler(struct pt_regs *regs, int trapnr);
int kprobe_exceptions_notify(struct notifier_block *self, unsigned long val, void *data);
// True while a probe runs on this CPU (the page-fault path asks first).
bool kprobe_running(void);

extern struct kprobe_insn_cache kprobe_insn_slots;
extern char __kprobes_text_start[], __kprobes_text_end[];
extern char __entry_text_start[], __entry_text_end[];
extern unsigned long __start_kprobe_blacklist[], __stop_kprobe_blacklist[];
} // extern "C"
