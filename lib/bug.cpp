// Assertion reports and the diagnostics every fault report leans on: the
// bug table, the serialised stack dump, the oops-printing state, the lock
// debugging switch, and the preemption checks.
#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/console.h>
#include <tovix/kernel.h>
#include <tovix/mm.h>
#include <tovix/module.h>
#include <tovix/not_built.h>
#include <tovix/panic.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/string.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/x86/stacktrace.h>
#ifndef TOVIX_HOST
#include <tovix/vt_kern.h>
#include <tovix/kallsyms.h>
#include <tovix/oflux.h>
#endif

extern "C" {
int oops_in_progress;
int debug_locks = 1;
int debug_locks_silent;
}

namespace {

// The CPU that is dumping its stack, or -1.  A CPU may nest a dump inside
// its own (from an interrupt); other CPUs wait for it.
atomic_t dump_lock = ATOMIC_INIT(-1);

__always_inline void __dump_stack()
{
    dump_stack_print_info(KERN_DEFAULT);
    show_stack(nullptr, nullptr);
}

} // namespace

extern "C" {

} // extern "C"

namespace {
// Modules whose bug tables are registered; changed under module_mutex,
// read with preemption disabled.
LIST_HEAD(module_bug_list);
} // namespace

extern "C" {

void module_bug_finalize(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, struct module *mod)
{
    const char *secstrings = (const char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;
    mod->bug_table = nullptr;
    mod->num_bugs = 0;
    for (unsigned int i = 1; i < hdr->e_shnum; i++) {
        if (strcmp(secstrings + sechdrs[i].sh_name, "__bug_table") != 0)
            continue;
        mod->bug_table = (struct bug_entry *)sechdrs[i].sh_addr;
        mod->num_bugs = sechdrs[i].sh_size / sizeof(struct bug_entry);
        break;
    }
    list_add_rcu(&mod->bug_list, &module_bug_list);
}

void module_bug_cleanup(struct module *mod) { list_del_rcu(&mod->bug_list); }

const struct bug_entry *find_bug(unsigned long bugaddr)
{
    for (const bug_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug)
        if (bug->bug_addr == bugaddr)
            return bug;
    const bug_entry *found = nullptr;
    struct module *mod;
    preempt_disable();
    list_for_each_entry_rcu(mod, &module_bug_list, bug_list) {
        for (unsigned int i = 0; i < mod->num_bugs; i++)
            if (mod->bug_table[i].bug_addr == bugaddr) {
                found = &mod->bug_table[i];
                break;
            }
        if (found)
            break;
    }
    preempt_enable();
    return found;
}

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
    if (!is_valid_bugaddr(bugaddr))
        return BUG_TRAP_TYPE_NONE;

    const bug_entry *bug = find_bug(bugaddr);
    const char *file = nullptr;
    unsigned line = 0;
    bool warning = false;
    if (bug) {
        file = bug->file;
        line = bug->line;
        warning = (bug->flags & BUGFLAG_WARNING) != 0;
    }

    if (warning) {
        printk(KERN_WARNING "------------[ cut here ]------------\n");
        if (file)
            printk(KERN_WARNING "WARNING: at %s:%u\n", file, line);
        else
            printk(KERN_WARNING "WARNING: at %p [verbose debug info unavailable]\n", (void *)bugaddr);
        print_modules();
        show_regs(regs);
        print_oops_end_marker();
        add_taint(BUG_GET_TAINT(bug), LOCKDEP_STILL_OK);
        return BUG_TRAP_TYPE_WARN;
    }

    printk(KERN_DEFAULT "------------[ cut here ]------------\n");
    if (file)
        printk(KERN_CRIT "kernel BUG at %s:%u!\n", file, line);
    else
        printk(KERN_CRIT "Kernel BUG at %p [verbose debug info unavailable]\n", (void *)bugaddr);
    return BUG_TRAP_TYPE_BUG;
}

void dump_stack(void)
{
    preempt_disable();
    bool nested;
    for (;;) {
        int cpu = raw_smp_processor_id();
        int owner = atomic_cmpxchg(&dump_lock, -1, cpu);
        if (owner == -1) {
            nested = false;
            break;
        }
        if (owner == cpu) {
            nested = true;
            break;
        }
        arch_cpu_relax();
    }
    __dump_stack();
    if (!nested)
        atomic_set(&dump_lock, -1);
    preempt_enable();
}

void show_mem(unsigned int filter)
{
    printk("Mem-Info:\n");
    show_free_areas(filter);

    unsigned long total = 0, reserved = 0, highmem = 0;
    // One memory node.
    pg_data_t *pgdat = NODE_DATA(0);
    for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
        const struct zone *zone = &pgdat->node_zones[zoneid];
        if (!populated_zone(zone))
            continue;
        total += zone->present_pages;
        reserved += zone->present_pages - zone->managed_pages;
        if (is_highmem_idx((enum zone_type)zoneid))
            highmem += zone->present_pages;
    }
    printk("%lu pages RAM\n", total);
    printk("%lu pages HighMem/MovableOnly\n", highmem);
    printk("%lu pages reserved\n", reserved);
    // Nothing takes pages out of service for memory errors yet.
    printk("%lu pages hwpoisoned\n", 0ul);
}

void bust_spinlocks(int yes)
{
    if (yes) {
        ++oops_in_progress;
        return;
    }
#ifndef TOVIX_HOST
    unblank_screen();
#endif
    console_unblank();
    if (--oops_in_progress == 0)
        wake_up_klogd();
}

int debug_locks_off(void)
{
    if (__debug_locks_off() && !debug_locks_silent) {
        if (console_loglevel)
            console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
        return 1;
    }
    return 0;
}

} // extern "C"

#ifndef TOVIX_HOST
// ---- Preemption checks: code that asks for its CPU number (or touches its
// CPU's variables) must not migrate meanwhile.

namespace {

// A task bound to this one CPU may ask freely: it cannot migrate.
bool bound_to_this_cpu(int cpu)
{
    return current->nr_cpus_allowed == 1 && cpumask_test_cpu((unsigned int)cpu, &current->cpus_allowed);
}

// Inlined, so that the caller named in the report is the caller of the
// checked operation.
__always_inline unsigned int check_preemption_disabled(const char *what1, const char *what2)
{
    int cpu = raw_smp_processor_id();

    if (likely(preempt_count()))
        return cpu;
    if (irqs_disabled())
        return cpu;
    // Over the head domain, or with the processor's interrupts off, the
    // root scheduler cannot move us.
    if (hard_irqs_disabled() || !__oflux_root_p())
        return cpu;
    // Start-up runs on one CPU and nothing migrates.
    if (system_state != SYSTEM_RUNNING)
        return cpu;
    if (bound_to_this_cpu(cpu))
        return cpu;

    preempt_count_add(1);
    if (printk_ratelimit()) {
        printk(KERN_ERR "BUG: using %s%s() in preemptible [%08x] code: %s/%d\n", what1, what2,
               preempt_count() - 1, current->comm, current->pid);
        __print_symbol(KERN_ERR "caller is %s\n", (unsigned long)__builtin_return_address(0));
        dump_stack();
    }
    preempt_count_sub(1);
    return cpu;
}

} // namespace

extern "C" {

unsigned int debug_smp_processor_id(void) { return check_preemption_disabled("smp_processor_id", ""); }

void __this_cpu_preempt_check(const char *op) { check_preemption_disabled("__this_cpu_", op); }

} // extern "C"
#endif
