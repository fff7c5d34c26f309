// The statistical profiler: the "profile=" option, the counters and the
// per-CPU hit tables in front of them, /proc/profile and its CPU mask
// file, the CPU notifier that gives new CPUs their tables, and the three
// notifier chains kept for profiling tools loaded as modules.
//
// A hit is counted on the current CPU with preemption and interrupts
// disabled, in that CPU's current table only; the shared counters change
// only by atomic additions, so spilling, draining and counting on other
// CPUs interleave freely.  Readers and resetters hold the CPUs and
// profile_flip_mutex and switch every CPU to its other table with a
// waiting cross-CPU call before they touch the table it left.  Each CPU
// keeps its own index: a CPU brought online starts at table 0 whatever
// the others' count of flips, so the table a CPU left is found from that
// CPU's index, never from the reader's.
#include <tovix/profile.h>
#include <tovix/bitmap.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/kstrtox.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/nodemask.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/timer.h>

// Operation tables name only the operations they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" char _stext[], _etext[];

extern "C" {
int prof_on;
int prof_shift;
int prof_len;
atomic_t *prof_buffer;
}
EXPORT_SYMBOL_GPL(prof_on);

namespace {

cpumask prof_cpu_mask;
DEFINE_MUTEX(profile_flip_mutex);

struct profile_tables {
    struct profile_hit *hits[2];
};
DEFINE_PER_CPU(profile_tables, cpu_profile_hits);
DEFINE_PER_CPU(int, cpu_profile_flip);

BLOCKING_NOTIFIER_HEAD(task_exit_notifier);
BLOCKING_NOTIFIER_HEAD(munmap_notifier);
ATOMIC_NOTIFIER_HEAD(task_free_notifier);

constexpr unsigned int NR_PROFILE_GROUPS = NR_PROFILE_HIT / NR_PROFILE_GRP;

// The optional ",shift" after a keyword.
void profile_keyword_shift(char *str, size_t len)
{
    if (str[len] == ',') {
        char *p = str + len + 1;
        int shift;
        if (get_option(&p, &shift))
            prof_shift = shift;
    }
}

// One memory node: every CPU's table comes from node 0.
struct profile_hit *profile_table_alloc(int)
{
    struct page *page = alloc_pages_node(numa_node_id(), GFP_KERNEL_CTX | GFP_ZEROED, 0);
    return page ? (struct profile_hit *)page_address(page) : nullptr;
}

void profile_table_free(struct profile_hit *&table)
{
    if (table) {
        free_page((unsigned long)table);
        table = nullptr;
    }
}

void profile_free_tables(int cpu)
{
    profile_tables &t = per_cpu(cpu_profile_hits, cpu);
    profile_table_free(t.hits[0]);
    profile_table_free(t.hits[1]);
}

void profile_nop(void *) {}

void __profile_flip_buffers(void *)
{
    int &flip = *this_cpu_ptr(&cpu_profile_flip);
    flip = !flip;
}

// Flips every CPU to its other table.  Under profile_flip_mutex, with
// the CPUs held: no CPU comes or goes between the flip and the use of
// the tables left.
void profile_flip_all(void)
{
    on_each_cpu(__profile_flip_buffers, nullptr, 1);
}

// The table `cpu` left at the last flip, by that CPU's own index.
struct profile_hit *profile_left_table(int cpu)
{
    return per_cpu(cpu_profile_hits, cpu).hits[!per_cpu(cpu_profile_flip, cpu)];
}

// Adds a table no CPU is counting in to the counters and empties it.
void profile_drain_table(struct profile_hit *hits)
{
    if (!hits)
        return;
    for (unsigned int i = 0; i < NR_PROFILE_HIT; ++i) {
        if (hits[i].hits) {
            (void)atomic_add_return((int)hits[i].hits, &prof_buffer[hits[i].pc]);
            hits[i].hits = hits[i].pc = 0;
        } else if (hits[i].pc) {
            hits[i].pc = 0;
        }
    }
}

void profile_flip_buffers(void)
{
    get_online_cpus();
    mutex_lock(&profile_flip_mutex);
    profile_flip_all();
    int cpu;
    for_each_online_cpu(cpu) profile_drain_table(profile_left_table(cpu));
    mutex_unlock(&profile_flip_mutex);
    put_online_cpus();
}

void profile_discard_flip_buffers(void)
{
    get_online_cpus();
    mutex_lock(&profile_flip_mutex);
    profile_flip_all();
    int cpu;
    for_each_online_cpu(cpu) {
        struct profile_hit *hits = profile_left_table(cpu);
        if (hits)
            memset(hits, 0, NR_PROFILE_HIT * sizeof(struct profile_hit));
    }
    mutex_unlock(&profile_flip_mutex);
    put_online_cpus();
}

// Adds the hits to the entry of `index` or to a free one, probing from
// its primary group; false when every entry holds another index.
bool profile_table_add(struct profile_hit *hits, unsigned int index, unsigned int nr_hits)
{
    unsigned int primary = (index % NR_PROFILE_GROUPS) * NR_PROFILE_GRP;
    // An odd number of groups: the probe visits all 64 before it comes back.
    unsigned int secondary = ((~(index << 1)) % NR_PROFILE_GROUPS) * NR_PROFILE_GRP;
    unsigned int i = primary;
    do {
        for (unsigned int j = 0; j < NR_PROFILE_GRP; ++j) {
            struct profile_hit &h = hits[i + j];
            if (h.pc == index) {
                h.hits += nr_hits;
                return true;
            }
            if (!h.hits) {
                h.pc = index;
                h.hits = nr_hits;
                return true;
            }
        }
        i = (i + secondary) % NR_PROFILE_HIT;
    } while (i != primary);
    return false;
}

void do_profile_hits(unsigned int index, unsigned int nr_hits)
{
    // The table is chosen with interrupts already disabled: the flip is a
    // cross-CPU call, so once every CPU has run it none can still be
    // adding to the table a reader is about to drain.
    preempt_disable();
    unsigned long flags;
    local_irq_save(flags);
    int flip = *this_cpu_ptr(&cpu_profile_flip);
    struct profile_hit *hits = this_cpu_ptr(&cpu_profile_hits)->hits[flip];
    if (hits && !profile_table_add(hits, index, nr_hits)) {
        // The table is full: this hit and every one it holds go to the counters.
        (void)atomic_add_return((int)nr_hits, &prof_buffer[index]);
        for (unsigned int k = 0; k < NR_PROFILE_HIT; ++k) {
            (void)atomic_add_return((int)hits[k].hits, &prof_buffer[hits[k].pc]);
            hits[k].pc = hits[k].hits = 0;
        }
    }
    local_irq_restore(flags);
    preempt_enable();
}

int profile_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(unsigned long)hcpu;
    profile_tables &t = per_cpu(cpu_profile_hits, cpu);

    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        per_cpu(cpu_profile_flip, cpu) = 0;
        if (!t.hits[1]) {
            t.hits[1] = profile_table_alloc(cpu);
            if (!t.hits[1])
                return notifier_from_errno(-ENOMEM);
        }
        if (!t.hits[0]) {
            t.hits[0] = profile_table_alloc(cpu);
            if (!t.hits[0]) {
                profile_table_free(t.hits[1]);
                return notifier_from_errno(-ENOMEM);
            }
        }
        break;
    case CPU_ONLINE:
        cpumask_set_cpu((unsigned int)cpu, &prof_cpu_mask);
        break;
    case CPU_UP_CANCELED:
    case CPU_DEAD:
        // The hits a CPU counted since the last read are kept: readers
        // hold the CPUs, so neither table is being drained here.
        cpumask_clear_cpu((unsigned int)cpu, &prof_cpu_mask);
        profile_drain_table(t.hits[0]);
        profile_drain_table(t.hits[1]);
        profile_free_tables(cpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block profile_cpu_nb = {.notifier_call = profile_cpu_callback, .next = nullptr, .priority = 0};

ssize_t read_profile(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
    unsigned long p = (unsigned long)*ppos;
    unsigned long total = ((unsigned long)prof_len + 1) * sizeof(unsigned int);
    unsigned int sample_step = 1u << prof_shift;

    profile_flip_buffers();
    if (p >= total)
        return 0;
    if (count > total - p)
        count = total - p;
    ssize_t read = 0;
    while (p < sizeof(unsigned int) && count > 0) {
        if (put_user(((const char *)&sample_step)[p], buf))
            return -EFAULT;
        buf++;
        p++;
        count--;
        read++;
    }
    const char *pnt = (const char *)prof_buffer + p - sizeof(atomic_t);
    if (copy_to_user(buf, pnt, count))
        return -EFAULT;
    read += (ssize_t)count;
    *ppos += read;
    return read;
}

ssize_t write_profile(struct file *, const char __user *buf, size_t count, loff_t *)
{
    if (count == sizeof(int)) {
        unsigned int multiplier;
        if (copy_from_user(&multiplier, buf, sizeof(int)))
            return -EFAULT;
        if (setup_profiling_timer(multiplier))
            return -EINVAL;
    }
    profile_discard_flip_buffers();
    memset(prof_buffer, 0, (size_t)prof_len * sizeof(atomic_t));
    return (ssize_t)count;
}


int prof_cpu_mask_proc_show(struct seq_file *m, void *)
{
    char text[3 * sizeof(bitmap_word) * 2 + 8];
    bitmap_scnprintf(text, sizeof(text), cpumask_bits(&prof_cpu_mask), (int)nr_cpu_ids);
    seq_printf(m, "%s\n", text);
    return 0;
}

int prof_cpu_mask_proc_open(struct inode *, struct file *file)
{
    return single_open(file, prof_cpu_mask_proc_show, nullptr);
}

ssize_t prof_cpu_mask_proc_write(struct file *, const char __user *buffer, size_t count, loff_t *)
{
    cpumask new_value;
    cpumask_clear(&new_value);
    int err = bitmap_parse_user(buffer, (unsigned int)count, cpumask_bits(&new_value), (int)nr_cpumask_bits);
    if (err)
        return err;
    cpumask_copy(&prof_cpu_mask, &new_value);
    return (ssize_t)count;
}

const struct file_operations prof_cpu_mask_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = prof_cpu_mask_proc_write,
    .open = prof_cpu_mask_proc_open,
    .release = single_release,
};

} // namespace

extern "C" {

const struct file_operations proc_profile_operations = {
    .llseek = default_llseek,
    .read = read_profile,
    .write = write_profile,
};

int profile_setup(char *str)
{
    static const char schedstr[] = "schedule";
    static const char sleepstr[] = "sleep";
    static const char hvqstr[] = "hvq";
    int par;

    if (!strncmp(str, sleepstr, strlen(sleepstr))) {
        pr_warn("kernel sleep profiling requires CONFIG_SCHEDSTATS\n");
    } else if (!strncmp(str, schedstr, strlen(schedstr))) {
        prof_on = SCHED_PROFILING;
        profile_keyword_shift(str, strlen(schedstr));
        pr_info("kernel schedule profiling enabled (shift: %ld)\n", (long)prof_shift);
    } else if (!strncmp(str, hvqstr, strlen(hvqstr))) {
        prof_on = HVQ_PROFILING;
        profile_keyword_shift(str, strlen(hvqstr));
        pr_info("kernel HVQ profiling enabled (shift: %ld)\n", (long)prof_shift);
    } else if (get_option(&str, &par)) {
        prof_shift = par;
        prof_on = CPU_PROFILING;
        pr_info("kernel profiling enabled (shift: %ld)\n", (long)prof_shift);
    }
    return 1;
}

int profile_init(void)
{
    if (!prof_on)
        return 0;
    prof_len = (int)(((unsigned long)_etext - (unsigned long)_stext) >> prof_shift);
    cpumask_copy(&prof_cpu_mask, cpu_possible_mask);
    size_t buffer_bytes = (size_t)prof_len * sizeof(atomic_t);

    prof_buffer = (atomic_t *)kzalloc(buffer_bytes, GFP_KERNEL_CTX | GFP_QUIET);
    if (prof_buffer)
        return 0;
    prof_buffer = (atomic_t *)alloc_pages_exact(buffer_bytes, GFP_KERNEL_CTX | GFP_ZEROED | GFP_QUIET);
    if (prof_buffer)
        return 0;
    prof_buffer = (atomic_t *)vzalloc(buffer_bytes);
    if (prof_buffer)
        return 0;
    return -ENOMEM;
}

unsigned int profile_index(unsigned long pc)
{
    unsigned int index = (unsigned int)(pc - (unsigned long)_stext) >> prof_shift;
    unsigned int last = (unsigned int)prof_len - 1;
    return index < last ? index : last;
}

void profile_hits(int type, void *__pc, unsigned int nr_hits)
{
    if (prof_on != type || !prof_buffer)
        return;
    do_profile_hits(profile_index((unsigned long)__pc), nr_hits);
}
EXPORT_SYMBOL_GPL(profile_hits);

void profile_tick(int type)
{
    struct pt_regs *regs = get_irq_regs();
    if (!regs || user_mode(regs))
        return;
    if (!cpumask_test_cpu((unsigned int)raw_smp_processor_id(), &prof_cpu_mask))
        return;
    profile_hits(type, (void *)profile_pc(regs), 1);
}

int create_proc_profile(void)
{
    if (!prof_on)
        return 0;
    int cpu;
    cpu_maps_update_begin();
    for_each_online_cpu(cpu) {
        profile_tables &t = per_cpu(cpu_profile_hits, cpu);
        per_cpu(cpu_profile_flip, cpu) = 0;
        if (!t.hits[1])
            t.hits[1] = profile_table_alloc(cpu);
        if (!t.hits[1])
            goto out_cleanup;
        if (!t.hits[0])
            t.hits[0] = profile_table_alloc(cpu);
        if (!t.hits[0])
            goto out_cleanup;
    }
    {
        struct proc_dir_entry *entry = proc_create("profile", S_IWUSR | S_IRUGO, nullptr, &proc_profile_operations);
        if (entry) {
            proc_set_size(entry, ((loff_t)prof_len + 1) * (loff_t)sizeof(atomic_t));
            __register_cpu_notifier(&profile_cpu_nb);
        }
    }
    cpu_maps_update_done();
    return 0;

out_cleanup:
    prof_on = 0;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    on_each_cpu(profile_nop, nullptr, 1);
    for_each_online_cpu(cpu) profile_free_tables(cpu);
    cpu_maps_update_done();
    return -ENOMEM;
}

int create_prof_cpu_mask(void)
{
    return proc_create("irq/prof_cpu_mask", 0600, nullptr, &prof_cpu_mask_proc_fops) ? 0 : -ENOMEM;
}

void profile_task_exit(struct task_struct *task)
{
    blocking_notifier_call_chain(&task_exit_notifier, 0, task);
}

int profile_handoff_task(struct task_struct *task)
{
    int ret = atomic_notifier_call_chain(&task_free_notifier, 0, task);
    return ret == NOTIFY_OK ? 1 : 0;
}

void profile_munmap(unsigned long addr)
{
    blocking_notifier_call_chain(&munmap_notifier, 0, (void *)addr);
}

int task_handoff_register(struct notifier_block *n)
{
    return atomic_notifier_chain_register(&task_free_notifier, n);
}
EXPORT_SYMBOL_GPL(task_handoff_register);

int task_handoff_unregister(struct notifier_block *n)
{
    return atomic_notifier_chain_unregister(&task_free_notifier, n);
}
EXPORT_SYMBOL_GPL(task_handoff_unregister);

int profile_event_register(enum profile_type type, struct notifier_block *n)
{
    switch (type) {
    case PROFILE_TASK_EXIT:
        return blocking_notifier_chain_register(&task_exit_notifier, n);
    case PROFILE_MUNMAP:
        return blocking_notifier_chain_register(&munmap_notifier, n);
    }
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(profile_event_register);

int profile_event_unregister(enum profile_type type, struct notifier_block *n)
{
    switch (type) {
    case PROFILE_TASK_EXIT:
        return blocking_notifier_chain_unregister(&task_exit_notifier, n);
    case PROFILE_MUNMAP:
        return blocking_notifier_chain_unregister(&munmap_notifier, n);
    }
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(profile_event_unregister);

} // extern "C"

__setup("profile=", profile_setup);
subsys_initcall(create_proc_profile);
