// The machine-check exception handler, its cross-CPU rendezvous and panic
// path, bank polling, the two recovery paths towards memory failure and
// the /dev/mcelog file operations.
//
// The exception path (do_machine_check and everything it calls until the
// report) never sleeps, allocates or takes a lock: it uses per-CPU data,
// the lock-free log (mce-log.cpp), atomic counters and compare-and-swap on
// the recovery table.  Bring-up, the poll timer and the controls that
// switch all this on live beside it (mce_ctl.cpp).
#include <tovix/atomic.h>
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/console.h>
#include <tovix/cpumask.h>
#include <tovix/debugfs.h>
#include <tovix/delay.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/kallsyms.h>
#include <tovix/memory-failure.h>
#include <tovix/mutex.h>
#include <tovix/nmi.h>
#include <tovix/notifier.h>
#include <tovix/oflux.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/entry.h>
#include <tovix/x86/msr.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/thread_info.h>
#include <tovix/x86/mce.h>

extern "C" {

constinit struct mca_config mca_cfg = {
    .dont_log_ce = false,
    .cmci_disabled = false,
    .ignore_ce = false,
    .disabled = false,
    .ser = false,
    .bios_cmci_threshold = false,
    .banks = 0,
    .bootlog = -1,
    .tolerant = 1,
    .monarch_timeout = -1,
    .panic_timeout = 0,
    .rip_msr = 0,
};

struct mce_bank *mce_banks;

DEFINE_PER_CPU(struct mce, mces_seen);
DEFINE_PER_CPU(struct mce, injectm);
DEFINE_PER_CPU(mce_banks_t, mce_poll_banks) = {~0u};
DEFINE_PER_CPU(unsigned int, mce_exception_count);
DEFINE_PER_CPU(unsigned int, mce_poll_count);
DEFINE_PER_CPU(int, mce_polled_error);
DEFINE_PER_CPU(struct work_struct, mce_work);
DEFINE_PER_CPU(struct irq_work, mce_irq_work);

constinit atomic_t global_nwo = ATOMIC_INIT(0);
constinit atomic_t mce_callin = ATOMIC_INIT(0);
constinit atomic_t mce_executing = ATOMIC_INIT(0);
constinit atomic_t mce_paniced = ATOMIC_INIT(0);
constinit atomic_t mce_fake_paniced = ATOMIC_INIT(0);
int cpu_missing;
int fake_panic;

void (*quirk_no_way_out)(int bank, struct mce *m, struct pt_regs *regs);
mce_banks_t mce_banks_ce_disabled;
int mce_apei_read_done;

} // extern "C"

namespace {

// The CPU's identification; the boot CPU's per-CPU copy may still be empty
// early on, when the boot record stands for it.
const struct cpuinfo_x86 &mce_cpu_info(unsigned int cpu)
{
    const struct cpuinfo_x86 &c = per_cpu(cpu_info, cpu);
    if (c.x86 == 0 && cpu == 0)
        return boot_cpu_data;
    return c;
}

// Action-optional frames waiting for memory failure; one slot stays empty.
constexpr unsigned int MCE_RING_SIZE = 16;
struct mce_ring {
    u16 start;
    u16 end;
    unsigned long ring[MCE_RING_SIZE];
};
DEFINE_PER_CPU(struct mce_ring, mce_ring);

// Action-required errors waiting for their task to return to user space.
constexpr unsigned int MCE_INFO_MAX = 16;
struct mce_info {
    atomic_t inuse;
    struct task_struct *t;
    u64 paddr;
    int restartable;
};
struct mce_info mce_info[MCE_INFO_MAX];

ssize_t (*mce_write)(struct file *filp, const char *ubuf, size_t usize, loff_t *off);

DEFINE_SPINLOCK(mce_chrdev_state_lock);
int mce_chrdev_open_count;
int mce_chrdev_open_exclu;
DEFINE_MUTEX(mce_chrdev_read_mutex);
DECLARE_WAIT_QUEUE_HEAD(mce_chrdev_wait);

inline void full_barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// CPUID serialises the processor: the handler's and the poll's register
// accesses are all done before whatever follows.
inline void sync_core_cpuid() { (void)cpuid_eax(1); }

bool msr_read_warned;

// The injected record's field a machine-check register stands for, or
// null for a register it has none of.
u64 *injected_field(struct mce *inj, u32 msr)
{
    if (mca_cfg.rip_msr && msr == mca_cfg.rip_msr)
        return &inj->ip;
    if (msr == MSR_IA32_MCx_STATUS(inj->bank))
        return &inj->status;
    if (msr == MSR_IA32_MCx_ADDR(inj->bank))
        return &inj->addr;
    if (msr == MSR_IA32_MCx_MISC(inj->bank))
        return &inj->misc;
    if (msr == MSR_IA32_MCG_STATUS)
        return &inj->mcgstatus;
    return nullptr;
}

// Interrupts (or the exception) keep this on one CPU.
struct mce *this_injectm() { return this_cpu_ptr(&injectm); }

int mce_ring_empty()
{
    struct mce_ring *r = this_cpu_ptr(&mce_ring);
    return r->start == r->end;
}

int mce_ring_get(unsigned long *pfn)
{
    int ret = 0;
    preempt_disable();
    struct mce_ring *r = this_cpu_ptr(&mce_ring);
    if (r->start != r->end) {
        *pfn = r->ring[r->start];
        r->start = (u16)((r->start + 1) % MCE_RING_SIZE);
        ret = 1;
    }
    preempt_enable();
    return ret;
}

void mce_ring_add(unsigned long pfn)
{
    struct mce_ring *r = this_cpu_ptr(&mce_ring);
    unsigned int next = (r->end + 1u) % MCE_RING_SIZE;
    if (next == r->start)
        return; // full: dropped
    r->ring[r->end] = pfn;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    r->end = (u16)next;
}

// An address memory failure can act on: physical and no coarser than a page.
bool mce_usable_address(const struct mce *m)
{
    if (!(m->status & MCI_STATUS_MISCV) || !(m->status & MCI_STATUS_ADDRV))
        return false;
    if (MCI_MISC_ADDR_LSB(m->misc) > PAGE_SHIFT)
        return false;
    if (MCI_MISC_ADDR_MODE(m->misc) != MCI_MISC_ADDR_PHYS)
        return false;
    return true;
}

void mce_gather_info(struct mce *m, struct pt_regs *regs)
{
    mce_setup(m);
    m->mcgstatus = mce_rdmsrl(MSR_IA32_MCG_STATUS);
    if (regs) {
        if (m->mcgstatus & (MCG_STATUS_RIPV | MCG_STATUS_EIPV)) {
            m->ip = regs->ip;
            m->cs = (u8)regs->cs;
            if (regs->flags & X86_EFLAGS_VM)
                m->cs |= 3;
        }
        if (mca_cfg.rip_msr)
            m->ip = mce_rdmsrl(mca_cfg.rip_msr);
    }
}

DEFINE_RATELIMIT_STATE(mce_hint_rs, 1250, 10);

void print_mce_inner(struct mce *m)
{
    pr_emerg("mce: [Hardware Error]: CPU %d: Machine Check Exception: %llx Bank %d: %016llx\n", (int)m->extcpu,
             (unsigned long long)m->mcgstatus, m->bank, (unsigned long long)m->status);
    if (m->ip) {
        char sym[KSYM_NAME_LEN];
        const char *name = nullptr;
        if (m->cs == __KERNEL_CS && lookup_symbol_name((unsigned long)m->ip, sym) == 0)
            name = sym;
        pr_emerg("mce: [Hardware Error]: RIP%s %02x:<%016llx> ", !(m->mcgstatus & MCG_STATUS_EIPV) ? " !INEXACT!" : "",
                 m->cs, (unsigned long long)m->ip);
        if (name)
            pr_cont("{%s}", name);
        pr_cont("\n");
    }
    pr_emerg("mce: [Hardware Error]: TSC %llx ", (unsigned long long)m->tsc);
    if (m->addr)
        pr_cont("ADDR %llx ", (unsigned long long)m->addr);
    if (m->misc)
        pr_cont("MISC %llx ", (unsigned long long)m->misc);
    pr_cont("\n");
    u32 ucode = m->extcpu < nr_cpu_ids ? mce_cpu_info(m->extcpu).microcode : 0;
    pr_emerg("mce: [Hardware Error]: PROCESSOR %u:%x TIME %llu SOCKET %u APIC %x microcode %x\n", m->cpuvendor,
             m->cpuid, (unsigned long long)m->time, m->socketid, m->apicid, ucode);
}

[[noreturn]] void wait_for_panic()
{
    long timeout = 5000000; // 5 s, in microseconds
    preempt_disable();
    local_irq_enable();
    while (timeout-- > 0)
        udelay(1);
    if (panic_timeout == 0)
        panic_timeout = mca_cfg.panic_timeout;
    panic("Panicing machine check CPU died");
}

void mce_panic(const char *msg, struct mce *final, const char *exp)
{
    if (!fake_panic) {
        // Only the first CPU prints; the others wait for its reboot.
        if (atomic_add_return(1, &mce_paniced) > 1)
            wait_for_panic();
        full_barrier();
        bust_spinlocks(1);
        if (console_loglevel)
            console_loglevel = 15;
    } else if (atomic_add_return(1, &mce_fake_paniced) > 1) {
        return;
    }

    bool apei_err = false;
    auto show = [&](struct mce *m) {
        print_mce(m);
        if (!apei_err)
            apei_err = apei_write_mce(m) != 0;
    };
    // Corrected errors nobody read yet, then the other uncorrected ones,
    // then the one that decided.
    for (unsigned int i = 0; i < MCE_LOG_LEN; i++) {
        struct mce *m = &mcelog.entry[i];
        if ((m->status & MCI_STATUS_VAL) && !(m->status & MCI_STATUS_UC))
            show(m);
    }
    for (unsigned int i = 0; i < MCE_LOG_LEN; i++) {
        struct mce *m = &mcelog.entry[i];
        if (!(m->status & MCI_STATUS_VAL) || !(m->status & MCI_STATUS_UC))
            continue;
        if (final && !memcmp(m, final, sizeof(*m)))
            continue;
        show(m);
    }
    if (final)
        show(final);
    if (cpu_missing)
        pr_emerg("mce: [Hardware Error]: Some CPUs didn't answer in synchronization\n");
    if (exp)
        pr_emerg("mce: [Hardware Error]: Machine check: %s\n", exp);
    if (!fake_panic) {
        if (panic_timeout == 0)
            panic_timeout = mca_cfg.panic_timeout;
        panic("%s", msg);
    }
    pr_emerg("mce: [Hardware Error]: Fake kernel panic: %s\n", msg);
}

int mce_timed_out(u64 *t)
{
    full_barrier();
    if (atomic_read(&mce_paniced))
        wait_for_panic();
    if (!mca_cfg.monarch_timeout) {
        touch_nmi_watchdog();
        return 0;
    }
    if ((s64)*t < 100) {
        if (mca_cfg.tolerant <= 1)
            mce_panic("Timeout synchronizing machine check over CPUs", nullptr, nullptr);
        cpu_missing = 1;
        return 1;
    }
    *t -= 100;
    touch_nmi_watchdog();
    return 0;
}

void mce_reign()
{
    struct mce *m = nullptr;
    int global_worst = 0;
    char *msg = nullptr;
    char *nmsg = nullptr;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        int severity = mce_severity(&per_cpu(mces_seen, cpu), mca_cfg.tolerant, &nmsg);
        if (severity > global_worst) {
            msg = nmsg;
            global_worst = severity;
            m = &per_cpu(mces_seen, cpu);
        }
    }
    if (m && global_worst >= MCE_PANIC_SEVERITY && mca_cfg.tolerant < 3)
        mce_panic("Fatal Machine check", m, msg);
    if (global_worst <= MCE_KEEP_SEVERITY && mca_cfg.tolerant < 3)
        mce_panic("Machine check from unknown source", nullptr, nullptr);
    for_each_possible_cpu(cpu) memset(&per_cpu(mces_seen, cpu), 0, sizeof(struct mce));
}

u64 monarch_timeout_ns() { return mca_cfg.monarch_timeout > 0 ? (u64)mca_cfg.monarch_timeout * 1000 : 0; }

int mce_start(int *no_way_out)
{
    u64 timeout = monarch_timeout_ns();
    if (!timeout)
        return -1;
    atomic_add_return(*no_way_out, &global_nwo);
    full_barrier();
    int order = atomic_add_return(1, &mce_callin);
    int cpus = (int)num_online_cpus();
    while (atomic_read(&mce_callin) != cpus) {
        if (mce_timed_out(&timeout)) {
            atomic_set(&global_nwo, 0);
            return -1;
        }
        ndelay(100);
    }
    full_barrier();
    if (order == 1) {
        atomic_set(&mce_executing, 1);
    } else {
        while (atomic_read(&mce_executing) < order) {
            if (mce_timed_out(&timeout)) {
                atomic_set(&global_nwo, 0);
                return -1;
            }
            ndelay(100);
        }
    }
    *no_way_out = atomic_read(&global_nwo);
    return order;
}

void mce_rendezvous_reset()
{
    atomic_set(&global_nwo, 0);
    atomic_set(&mce_callin, 0);
    full_barrier();
    atomic_set(&mce_executing, 0);
}

int mce_end(int order)
{
    u64 timeout = monarch_timeout_ns();
    int ret = -1;
    if (!timeout || order < 0)
        goto reset;
    atomic_add_return(1, &mce_executing);
    if (order == 1) {
        int cpus = (int)num_online_cpus();
        while (atomic_read(&mce_executing) <= cpus) {
            if (mce_timed_out(&timeout))
                goto reset;
            ndelay(100);
        }
        mce_reign();
        full_barrier();
        ret = 0;
    } else {
        while (atomic_read(&mce_executing) != 0) {
            if (mce_timed_out(&timeout))
                goto reset;
            ndelay(100);
        }
        return 0;
    }
reset:
    mce_rendezvous_reset();
    return ret;
}

int mce_no_way_out(struct mce *m, char **msg, bitmap_word *validp, struct pt_regs *regs)
{
    int ret = 0;
    for (int i = 0; i < mca_cfg.banks; i++) {
        m->status = mce_rdmsrl(MSR_IA32_MCx_STATUS(i));
        if (m->status & MCI_STATUS_VAL) {
            __set_bit(i, validp);
            if (quirk_no_way_out)
                quirk_no_way_out(i, m, regs);
        }
        if (mce_severity(m, mca_cfg.tolerant, msg) >= MCE_PANIC_SEVERITY)
            ret = 1;
    }
    return ret;
}

void mce_clear_state(bitmap_word *toclear)
{
    for (int i = 0; i < mca_cfg.banks; i++)
        if (test_bit(i, toclear))
            mce_wrmsrl(MSR_IA32_MCx_STATUS(i), 0);
}

void mce_report_event(struct pt_regs *regs)
{
    if (regs->flags & (X86_EFLAGS_VM | X86_EFLAGS_IF)) {
        mce_notify_irq();
        mce_schedule_work();
        return;
    }
    irq_work_queue(this_cpu_ptr(&mce_irq_work));
}

void mce_save_info(u64 addr, int c)
{
    for (auto &mi : mce_info) {
        if (atomic_cmpxchg(&mi.inuse, 0, 1) == 0) {
            mi.t = current;
            mi.paddr = addr;
            mi.restartable = c;
            return;
        }
    }
    mce_panic("Too many concurrent recoverable errors", nullptr, nullptr);
}

struct mce_info *mce_find_info()
{
    for (auto &mi : mce_info)
        if (atomic_read(&mi.inuse) && mi.t == current)
            return &mi;
    return nullptr;
}

void mce_clear_info(struct mce_info *mi) { atomic_set(&mi->inuse, 0); }

void collect_tscs(void *data)
{
    unsigned long *cpu_tsc = static_cast<unsigned long *>(data);
    cpu_tsc[(unsigned int)raw_smp_processor_id()] = (unsigned long)(u32)rdtsc();
}

DEFINE_RATELIMIT_STATE(mce_notify_rs, 15000, 2);

ssize_t __mce_read_apei(char *ubuf, size_t usize)
{
    if (usize < sizeof(struct mce))
        return -EINVAL;
    struct mce m;
    u64 record_id;
    ssize_t rc = apei_read_mce(&m, &record_id);
    if (rc <= 0) {
        mce_apei_read_done = 1;
        // No record, or no store: the in-memory log comes next.
        if (rc == -ENODEV || rc == 0)
            return 0;
        return rc;
    }
    if (copy_to_user(ubuf, &m, sizeof(m)))
        return -EFAULT;
    // Erasing after the copy: a record lost on the way to user space is
    // better read twice than never.
    int err = apei_clear_mce(record_id);
    if (err) {
        mce_apei_read_done = 1;
        return err;
    }
    return sizeof(m);
}

} // namespace

extern "C" {

u64 mce_rdmsrl(u32 msr)
{
    struct mce *inj = this_injectm();
    if (inj->finished) {
        u64 *f = injected_field(inj, msr);
        return f ? *f : 0;
    }
    u64 v;
    if (rdmsrl_safe(msr, &v)) {
        if (!msr_read_warned) {
            msr_read_warned = true;
            pr_warn("mce: Unable to read msr %d!\n", (int)msr);
        }
        v = 0;
    }
    return v;
}

void mce_wrmsrl(u32 msr, u64 v)
{
    struct mce *inj = this_injectm();
    if (inj->finished) {
        u64 *f = injected_field(inj, msr);
        if (f)
            *f = v;
        return;
    }
    wrmsrl(msr, v);
}

void mce_setup(struct mce *m)
{
    memset(m, 0, sizeof(*m));
    unsigned int cpu = (unsigned int)raw_smp_processor_id();
    const struct cpuinfo_x86 &c = mce_cpu_info(cpu);
    m->cpu = (u8)cpu;
    m->extcpu = cpu;
    m->tsc = rdtsc();
    m->time = get_seconds();
    m->cpuvendor = boot_cpu_data.x86_vendor;
    m->cpuid = cpuid_eax(1);
    m->socketid = c.phys_proc_id;
    m->apicid = c.initial_apicid;
    m->mcgcap = mce_rdmsrl(MSR_IA32_MCG_CAP);
}

void mce_read_aux(struct mce *m, int i)
{
    if (m->status & MCI_STATUS_MISCV)
        m->misc = mce_rdmsrl(MSR_IA32_MCx_MISC(i));
    if (m->status & MCI_STATUS_ADDRV) {
        m->addr = mce_rdmsrl(MSR_IA32_MCx_ADDR(i));
        // Bits below the reported granularity carry no address.
        if (mca_cfg.ser && (m->status & MCI_STATUS_MISCV)) {
            unsigned int shift = MCI_MISC_ADDR_LSB(m->misc);
            if (shift < 64) {
                m->addr >>= shift;
                m->addr <<= shift;
            }
        }
    }
}

void machine_check_poll(enum mcp_flags flags, mce_banks_t *b)
{
    struct mce m;
    this_cpu_add(mce_poll_count, 1);
    mce_gather_info(&m, nullptr);
    for (int i = 0; i < mca_cfg.banks; i++) {
        if (!mce_banks[i].ctl || !test_bit(i, *b))
            continue;
        m.misc = 0;
        m.addr = 0;
        m.bank = (u8)i;
        full_barrier();
        m.status = mce_rdmsrl(MSR_IA32_MCx_STATUS(i));
        if (!(m.status & MCI_STATUS_VAL))
            continue;
        this_cpu_write(mce_polled_error, 1);
        // An uncorrected error, or with recovery one that was signalled,
        // belongs to the exception handler.
        if (!(flags & MCP_UC) && (m.status & (mca_cfg.ser ? MCI_STATUS_S : MCI_STATUS_UC)))
            continue;
        mce_read_aux(&m, i);
        m.tsc = (flags & MCP_TIMESTAMP) ? rdtsc() : 0;
        if (!(flags & MCP_DONTLOG) && !mca_cfg.dont_log_ce)
            mce_log(&m);
        mce_wrmsrl(MSR_IA32_MCx_STATUS(i), 0);
    }
    sync_core_cpuid();
}

void do_machine_check(struct pt_regs *regs, long error_code)
{
    (void)error_code;
    struct mce m;
    struct mce *final;
    int order = -1;
    int i;
    int worst = 0;
    int severity;
    int no_way_out = 0;
    int kill_it = 0;
    bool locks_off_note = false;
    char *msg = const_cast<char *>("Unknown");
    DECLARE_BITMAP(toclear, MAX_NR_BANKS) = {0};
    DECLARE_BITMAP(valid_banks, MAX_NR_BANKS) = {0};

    this_cpu_add(mce_exception_count, 1);
    if (!mca_cfg.banks)
        goto out;

    mce_gather_info(&m, regs);
    final = this_cpu_ptr(&mces_seen);
    *final = m;

    no_way_out = mce_no_way_out(&m, &msg, valid_banks, regs);
    full_barrier();

    // Without a valid restart address the interrupted context cannot go on.
    if (!(m.mcgstatus & MCG_STATUS_RIPV))
        kill_it = 1;

    order = mce_start(&no_way_out);
    for (i = 0; i < mca_cfg.banks; i++) {
        __clear_bit(i, toclear);
        if (!test_bit(i, valid_banks))
            continue;
        if (!mce_banks[i].ctl)
            continue;
        m.misc = 0;
        m.addr = 0;
        m.bank = (u8)i;
        m.status = mce_rdmsrl(MSR_IA32_MCx_STATUS(i));
        if (!(m.status & MCI_STATUS_VAL))
            continue;
        // Corrected (or, with recovery, unsignalled) errors are the poll's.
        if (!(m.status & (mca_cfg.ser ? MCI_STATUS_S : MCI_STATUS_UC)) && !no_way_out)
            continue;
        // Lock debugging goes off now, but its message waits for the end
        // of the rendezvous: a CPU held in it may own the console's port
        // lock, and a printk here would spin on it for good.
        if (__debug_locks_off())
            locks_off_note = true;
        add_taint(TAINT_MACHINE_CHECK, LOCKDEP_STILL_OK);
        severity = mce_severity(&m, mca_cfg.tolerant, nullptr);
        if (severity == MCE_KEEP_SEVERITY && !no_way_out)
            continue;
        __set_bit(i, toclear);
        if (severity == MCE_NO_SEVERITY)
            continue;
        mce_read_aux(&m, i);
        if (severity == MCE_AO_SEVERITY && mce_usable_address(&m))
            mce_ring_add((unsigned long)(m.addr >> PAGE_SHIFT));
        mce_log(&m);
        if (severity > worst) {
            *final = m;
            worst = severity;
        }
    }
    m = *final;

    if (!no_way_out)
        mce_clear_state(toclear);

    // A rendezvous that failed leaves the verdict to this CPU alone.
    if (mce_end(order) < 0)
        no_way_out = worst >= MCE_PANIC_SEVERITY;
    if (locks_off_note)
        pr_warn("Disabling lock debugging due to kernel taint\n");

    if (mca_cfg.tolerant < 3) {
        if (no_way_out)
            mce_panic("Fatal machine check on current CPU", &m, msg);
        if (worst == MCE_AR_SEVERITY) {
            mce_save_info(m.addr, (int)!!(m.mcgstatus & MCG_STATUS_RIPV));
            set_tsk_thread_flag(current, TIF_MCE_NOTIFY);
        } else if (kill_it) {
            force_sig(SIGBUS, current);
        }
    }

    if (worst > 0)
        mce_report_event(regs);
    mce_wrmsrl(MSR_IA32_MCG_STATUS, 0);
out:
    sync_core_cpuid();
}

int mce_vector_entry(struct pt_regs *regs, long error_code)
{
    do_machine_check(regs, error_code);
    return 0;
}

int mce_trampoline(struct pt_regs *regs, long error_code)
{
    unsigned long flags;
    int ret = __oflux_trap_prologue(regs, MCE_TRAPNO, &flags);
    if (ret > 0)
        return 1;
    do_machine_check(regs, error_code);
    if (ret == 0) {
        unsigned long hw = hard_local_irq_save();
        __oflux_restore_root_nosync(flags);
        hard_local_irq_restore(hw);
    }
    return 0;
}

void mce_notify_process(void)
{
    struct mce_info *mi = mce_find_info();
    if (!mi) {
        mce_panic("Lost physical address for unconsumed uncorrectable error", nullptr, nullptr);
        // Only a faked panic returns: the flag goes, there is nothing to act on.
        clear_tsk_thread_flag(current, TIF_MCE_NOTIFY);
        return;
    }
    clear_tsk_thread_flag(current, TIF_MCE_NOTIFY);
    int flags = MF_ACTION_REQUIRED;
    pr_err("mce: Uncorrected hardware memory error in user-access at %llx", (unsigned long long)mi->paddr);
    if (!mi->restartable)
        flags |= MF_MUST_KILL;
    if (memory_failure((unsigned long)(mi->paddr >> PAGE_SHIFT), MCE_TRAPNO, flags) < 0) {
        pr_err("mce: Memory error not recovered");
        force_sig(SIGBUS, current);
    }
    mce_clear_info(mi);
}

void mce_process_work(struct work_struct *)
{
    unsigned long pfn;
    while (mce_ring_get(&pfn))
        memory_failure(pfn, MCE_TRAPNO, 0);
}

void mce_schedule_work(void)
{
    if (!mce_ring_empty())
        schedule_work(this_cpu_ptr(&mce_work));
}

void mce_irq_work_cb(struct irq_work *)
{
    mce_notify_irq();
    mce_schedule_work();
}

int mce_notify_irq(void)
{
    if (test_and_clear_bit(0, &mce_need_notify)) {
        wake_up(&mce_chrdev_wait);
        if (mce_helper[0])
            schedule_work(&mce_trigger_work);
        if (__ratelimit(&mce_notify_rs))
            pr_info("mce: [Hardware Error]: Machine check events logged\n");
        return 1;
    }
    return 0;
}

void mce_log_therm_throt_event(u64 status)
{
    struct mce m;
    mce_setup(&m);
    m.bank = MCE_EXTENDED_BANK;
    m.status = status;
    mce_log(&m);
}

bool mce_available(struct cpuinfo_x86 *c)
{
    if (mca_cfg.disabled)
        return false;
    return cpu_has(c, X86_FEATURE_MCE) && cpu_has(c, X86_FEATURE_MCA);
}

void print_mce(struct mce *m)
{
    print_mce_inner(m);
    if (atomic_notifier_call_chain(&x86_mce_decoder_chain, 0, m) != NOTIFY_STOP && __ratelimit(&mce_hint_rs))
        pr_emerg("mce: [Hardware Error]: Run the above through 'mcelog --ascii'\n");
}

static void __mce_disable_bank(void *arg)
{
    int bank = *static_cast<int *>(arg);
    __clear_bit(bank, *this_cpu_ptr(&mce_poll_banks));
    cmci_disable_bank(bank);
}

void mce_disable_bank(int bank)
{
    if (bank < 0 || bank >= mca_cfg.banks) {
        pr_warn("mce: [Firmware Bug]: Ignoring request to disable invalid MCA bank %d.\n", bank);
        return;
    }
    set_bit(bank, mce_banks_ce_disabled);
    on_each_cpu(__mce_disable_bank, &bank, 1);
}

struct dentry *mce_get_debugfs_dir(void)
{
    static struct dentry *dmce;
    if (!dmce)
        dmce = debugfs_create_dir("mce", nullptr);
    return dmce;
}

void register_mce_write_callback(ssize_t (*fn)(struct file *filp, const char *ubuf, size_t usize, loff_t *off))
{
    mce_write = fn;
}

int mce_chrdev_open(struct inode *inode, struct file *file)
{
    spin_lock(&mce_chrdev_state_lock);
    if (mce_chrdev_open_exclu || (mce_chrdev_open_count && (file->f_flags & O_EXCL))) {
        spin_unlock(&mce_chrdev_state_lock);
        return -EBUSY;
    }
    if (file->f_flags & O_EXCL)
        mce_chrdev_open_exclu = 1;
    mce_chrdev_open_count++;
    spin_unlock(&mce_chrdev_state_lock);
    return nonseekable_open(inode, file);
}

int mce_chrdev_release(struct inode *, struct file *)
{
    spin_lock(&mce_chrdev_state_lock);
    mce_chrdev_open_count--;
    mce_chrdev_open_exclu = 0;
    spin_unlock(&mce_chrdev_state_lock);
    return 0;
}

ssize_t mce_chrdev_read(struct file *, char *ubuf, size_t usize, loff_t *off)
{
    char *buf = ubuf;
    ssize_t err = 0;
    u32 next, prev;
    unsigned long *cpu_tsc =
        static_cast<unsigned long *>(kmalloc(nr_cpu_ids * sizeof(long), GFP_KERNEL_CTX));
    if (!cpu_tsc)
        return -ENOMEM;

    mutex_lock(&mce_chrdev_read_mutex);
    if (!mce_apei_read_done) {
        err = __mce_read_apei(buf, usize);
        if (err)
            goto out;
    }
    // The in-memory log is only read whole.
    if (*off != 0 || usize < MCE_LOG_LEN * sizeof(struct mce)) {
        err = -EINVAL;
        goto out;
    }
    next = __atomic_load_n(&mcelog.next, __ATOMIC_ACQUIRE);
    prev = 0;
    err = 0;
    do {
        for (u32 i = prev; i < next && i < MCE_LOG_LEN; i++) {
            unsigned long start = jiffies;
            struct mce *m = &mcelog.entry[i];
            bool lost = false;
            while (!__atomic_load_n(&m->finished, __ATOMIC_ACQUIRE)) {
                if (time_after_eq(jiffies, start + 2)) {
                    memset(m, 0, sizeof(*m));
                    lost = true;
                    break;
                }
                arch_cpu_relax();
            }
            if (lost)
                continue;
            full_barrier();
            if (copy_to_user(buf, m, sizeof(*m)))
                err = -EFAULT;
            buf += sizeof(*m);
        }
        u32 end = next < MCE_LOG_LEN ? next : MCE_LOG_LEN;
        memset(mcelog.entry + prev, 0, (end - prev) * sizeof(struct mce));
        prev = next;
        u32 seen = prev;
        __atomic_compare_exchange_n(&mcelog.next, &seen, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        next = seen;
    } while (next != prev);

    // A writer that reserved an entry before the reset may finish it only
    // now: once every CPU passed a scheduling point, an entry still
    // finished past `next` and older than its CPU's present TSC is one.
    synchronize_sched();
    on_each_cpu(collect_tscs, cpu_tsc, 1);
    for (u32 i = next; i < MCE_LOG_LEN; i++) {
        struct mce *m = &mcelog.entry[i];
        if (m->finished && m->cpu < nr_cpu_ids && (unsigned long)(u32)m->tsc < cpu_tsc[m->cpu]) {
            if (copy_to_user(buf, m, sizeof(*m)))
                err = -EFAULT;
            full_barrier();
            buf += sizeof(*m);
            memset(m, 0, sizeof(*m));
        }
    }
    if (!err)
        err = buf - ubuf;
out:
    mutex_unlock(&mce_chrdev_read_mutex);
    kfree(cpu_tsc);
    return err;
}

ssize_t mce_chrdev_write(struct file *filp, const char *ubuf, size_t usize, loff_t *off)
{
    if (mce_write)
        return mce_write(filp, ubuf, usize, off);
    return -EINVAL;
}

unsigned int mce_chrdev_poll(struct file *file, struct poll_table_struct *wait)
{
    poll_wait(file, &mce_chrdev_wait, wait);
    if (__atomic_load_n(&mcelog.next, __ATOMIC_ACQUIRE))
        return POLLIN | POLLRDNORM;
    if (!mce_apei_read_done && apei_check_mce())
        return POLLIN | POLLRDNORM;
    return 0;
}

long mce_chrdev_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
    int *p = reinterpret_cast<int *>(arg);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    switch (cmd) {
    case MCE_GET_RECORD_LEN:
        return put_user((int)sizeof(struct mce), p);
    case MCE_GET_LOG_LEN:
        return put_user((int)MCE_LOG_LEN, p);
    case MCE_GETCLEAR_FLAGS: {
        u32 flags = __atomic_exchange_n(&mcelog.flags, 0u, __ATOMIC_SEQ_CST);
        return put_user((int)flags, p);
    }
    default:
        return -ENOTTY;
    }
}

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
constinit const struct file_operations mce_chrdev_ops = {
    .llseek = no_llseek,
    .read = mce_chrdev_read,
    .write = mce_chrdev_write,
    .poll = mce_chrdev_poll,
    .unlocked_ioctl = mce_chrdev_ioctl,
    .open = mce_chrdev_open,
    .release = mce_chrdev_release,
};

} // extern "C"
