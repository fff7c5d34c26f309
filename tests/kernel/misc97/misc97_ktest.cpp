// The ISA DMA channel registry and /proc/dma, PnP's DMA check asking it,
// user-return notifiers, the 8237's resume hook and /proc/oflux.  Runs in
// the whole-suite boots and leaves the machine as it found it.
#include <initializer_list>

#include <tovix/binfmts.h>
#include <tovix/completion.h>
#include <tovix/dma.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ioport.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/oflux.h>
#include <tovix/pnp.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/syscore_ops.h>
#include <tovix/user-return-notifier.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/io.h>
#include <tovix/x86/signal.h>
#include <tovix/x86/thread_info.h>
#include <uapi/tovix/fcntl.h>

#include "../capture.h"
#include "../fs/path_ops.h"
#include "../oflux/cokernel_tcok.h"
#include "i8237_regs.h"

namespace {

const char kProcDir[] = "/misc97_proc";

// /proc mounted on its own directory for the case's life.
class proc_mount {
public:
    proc_mount()
    {
        path_ops::kernel_ds_scope ds;
        path_ops::do_mkdir(kProcDir);
        static char page[4096];
        memset(page, 0, sizeof(page));
        long rc = path_ops::do_mount("proc", kProcDir, "proc", 0, page);
        ok_ = rc == 0;
        if (!ok_)
            printk(KERN_ERR "misc97: mounting proc gave %ld\n", rc);
    }
    ~proc_mount()
    {
        path_ops::kernel_ds_scope ds;
        // A kernel thread's last fput is deferred: finish them first.
        flush_delayed_fput();
        if (ok_) {
            long rc = path_ops::do_umount(kProcDir);
            if (rc)
                printk(KERN_ERR "misc97: unmounting proc gave %ld\n", rc);
        }
        path_ops::do_rmdir(kProcDir);
    }
    bool ok() const { return ok_; }

    // The whole file (kfree it), or null when it cannot be opened.
    static char *read(const char *rel)
    {
        char name[96];
        snprintf(name, sizeof(name), "%s/%s", kProcDir, rel);
        struct file *f = filp_open(name, O_RDONLY, 0);
        if (IS_ERR(f))
            return nullptr;
        char *text = read_open(f);
        filp_close(f, nullptr);
        return text;
    }

    static char *read_open(struct file *f)
    {
        constexpr size_t cap = 128 * 1024;
        char *text = static_cast<char *>(kzalloc(cap, GFP_KERNEL_CTX));
        size_t at = 0;
        while (text && at + 1 < cap) {
            int n = kernel_read(f, (loff_t)at, text + at, (unsigned long)(cap - 1 - at));
            if (n <= 0)
                break;
            at += (size_t)n;
        }
        return text;
    }

private:
    bool ok_ = false;
};

// ---- The DMA channel registry.

// The first channel nobody holds, taken for the case; -1 if none.
int take_free_channel(const char *name)
{
    for (unsigned int c = 0; c < MAX_DMA_CHANNELS; c++)
        if (request_dma(c, name) == 0)
            return (int)c;
    return -1;
}

void dma_registry(ktest *t)
{
    proc_mount proc;
    KT_EXPECT(t, proc.ok());
    char *text = proc_mount::read("dma");
    KT_EXPECT(t, text && strstr(text, " 4: cascade\n"));
    kfree(text);

    struct {
        unsigned int channel;
        int want;
    } refusals[] = {{4, -EBUSY}, {8, -EINVAL}, {255, -EINVAL}, {0xffffffffu, -EINVAL}};
    for (const auto &r : refusals)
        KT_EXPECT_EQ(t, request_dma(r.channel, "misc97"), r.want);

    int c = take_free_channel("misc97");
    KT_EXPECT(t, c >= 0);
    if (c < 0)
        return;
    KT_EXPECT_EQ(t, request_dma((unsigned int)c, "misc97-again"), -EBUSY);
    char line[32];
    snprintf(line, sizeof(line), "%2d: misc97\n", c);
    text = proc_mount::read("dma");
    KT_EXPECT(t, text && strstr(text, line) && !strstr(text, "misc97-again"));
    kfree(text);

    free_dma((unsigned int)c);
    text = proc_mount::read("dma");
    KT_EXPECT(t, text && !strstr(text, line) && strstr(text, " 4: cascade\n"));
    kfree(text);
    // Free again it can be taken again.
    KT_EXPECT_EQ(t, request_dma((unsigned int)c, "misc97"), 0);
    free_dma((unsigned int)c);

    // Freeing what is not held says so and changes nothing.
    char want_free[40], want_range[40];
    snprintf(want_free, sizeof(want_free), "Trying to free free DMA%d\n", c);
    snprintf(want_range, sizeof(want_range), "Trying to free DMA%d\n", 8);
    {
        ktest_util::capture cap;
        free_dma((unsigned int)c);
        free_dma(8);
        const char *out = cap.finish();
        KT_EXPECT(t, strstr(out, want_free) != nullptr);
        KT_EXPECT(t, strstr(out, want_range) != nullptr);
    }
    KT_EXPECT_EQ(t, request_dma(4, "misc97"), -EBUSY);
}

// An inactive PnP device may not be given a channel a legacy driver holds;
// a free one passes (and is left free).
void pnp_dma_check_asks_registry(ktest *t)
{
    static struct pnp_protocol proto;
    memset(&proto, 0, sizeof(proto));
    proto.name = "misc97";
    proto.number = 0x97;
    struct pnp_dev *dev = pnp_alloc_dev(&proto, 1, "TST9701");
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    int c = take_free_channel("misc97-legacy");
    KT_EXPECT(t, c >= 0);
    if (c >= 0) {
        struct pnp_resource *pr = pnp_add_dma_resource(dev, c, 0);
        KT_EXPECT(t, pr != nullptr);
        if (pr) {
            KT_EXPECT_EQ(t, dev->active, 0);
            KT_EXPECT_EQ(t, pnp_check_dma(dev, &pr->res), 0);
            free_dma((unsigned int)c);
            KT_EXPECT_EQ(t, pnp_check_dma(dev, &pr->res), 1);
            // The check handed the channel back.
            KT_EXPECT_EQ(t, request_dma((unsigned int)c, "misc97"), 0);
            free_dma((unsigned int)c);
        } else {
            free_dma((unsigned int)c);
        }
    }
    put_device(&dev->dev);
}

// ---- User-return notifiers.

struct counted_urn {
    struct user_return_notifier urn;
    int calls;
    int cpu;
    bool leave; // unregisters itself when called
};

void urn_called(struct user_return_notifier *urn)
{
    auto *c = reinterpret_cast<counted_urn *>(urn);
    c->calls++;
    c->cpu = (int)raw_smp_processor_id();
    if (c->leave)
        user_return_notifier_unregister(urn);
}

void fire_remote(void *) { fire_user_return_notifiers(); }

void user_return_notifiers(ktest *t)
{
    counted_urn stays = {{urn_called, {}}, 0, -1, false};
    counted_urn leaves = {{urn_called, {}}, 0, -1, true};

    preempt_disable();
    int cpu = (int)raw_smp_processor_id();
    KT_EXPECT(t, !test_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY));
    user_return_notifier_register(&stays.urn);
    user_return_notifier_register(&leaves.urn);
    KT_EXPECT(t, test_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY));

    // The way back to user space runs them, each once, on this CPU.
    struct pt_regs regs = {};
    do_notify_resume(&regs, nullptr, 1u << TIF_USER_RETURN_NOTIFY);
    KT_EXPECT_EQ(t, stays.calls, 1);
    KT_EXPECT_EQ(t, leaves.calls, 1);
    KT_EXPECT_EQ(t, stays.cpu, cpu);
    KT_EXPECT_EQ(t, leaves.cpu, cpu);
    // The one that left is gone; the other stays, with the flag.
    fire_user_return_notifiers();
    KT_EXPECT_EQ(t, stays.calls, 2);
    KT_EXPECT_EQ(t, leaves.calls, 1);
    KT_EXPECT(t, test_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY));

    // Another CPU's return runs its own list, not this one's.  Preemption
    // stays off throughout: a switch would hand the flag to the next task.
    for (unsigned int other = 0; other < NR_CPUS; other++) {
        if ((int)other == cpu || !cpu_online(other))
            continue;
        smp_call_function_single((int)other, fire_remote, nullptr, 1);
        break;
    }
    KT_EXPECT_EQ(t, stays.calls, 2);

    user_return_notifier_unregister(&stays.urn);
    KT_EXPECT(t, !test_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY));
    fire_user_return_notifiers();
    KT_EXPECT_EQ(t, stays.calls, 2);
    preempt_enable();
}

// ---- The 8237's resume hook.

void i8237_resume_resets_channels(ktest *t)
{
    // The system-core list that resume walks holds the hook.
    LIST_HEAD(taken);
    syscore_swap_list(&taken);
    bool listed = false;
    for (struct syscore_ops &ops : list_entries(&taken, struct syscore_ops, node))
        if (&ops == &i8237_syscore_ops && ops.resume == i8237A_resume)
            listed = true;
    syscore_swap_list(&taken);
    KT_EXPECT(t, listed);

    KT_EXPECT(t, i8237_regs::scramble());
    i8237_syscore_ops.resume();
    KT_EXPECT_EQ(t, i8237_regs::left_scrambled(), 0);
}

// ---- /proc/oflux.

// The line of `irq` in a domain file, or null.
const char *irq_line(const char *text, unsigned int irq, char *buf, size_t size)
{
    char key[16];
    snprintf(key, sizeof(key), "\n %4u:  ", irq);
    const char *at = text ? strstr(text, key) : nullptr;
    if (!at)
        return nullptr;
    at++;
    size_t n = 0;
    while (at[n] && at[n] != '\n' && n + 1 < size)
        n++;
    memcpy(buf, at, n);
    buf[n] = 0;
    return buf;
}

void oflux_proc_files(ktest *t)
{
    proc_mount proc;
    KT_EXPECT(t, proc.ok());
    char *text = proc_mount::read("oflux/version");
    KT_EXPECT_STREQ(t, text, "5\n");
    kfree(text);

    text = proc_mount::read("oflux/Tovix");
    KT_EXPECT(t, text != nullptr);
    if (text) {
        KT_EXPECT(t, !strncmp(text,
                              "        +--- Handled\n        |+-- Locked\n        ||+- Virtual\n"
                              " [IRQ]  |||  Handler\n    0:  ",
                              strlen("        +--- Handled\n        |+-- Locked\n        ||+- Virtual\n"
                                     " [IRQ]  |||  Handler\n    0:  ")));
        char buf[96];
        char want[96];
        snprintf(want, sizeof(want), " %4u:  H..  __oflux_do_critical_sync", (unsigned int)OFLUX_CRITICAL_IPI);
        KT_EXPECT_EQ(t, OFLUX_CRITICAL_IPI, 2307);
        KT_EXPECT_STREQ(t, irq_line(text, OFLUX_CRITICAL_IPI, buf, sizeof(buf)), want);
        // The last APIC IRQ is listed; the never-valid gap is not.
        KT_EXPECT(t, irq_line(text, 2321, buf, sizeof(buf)) != nullptr);
        for (unsigned int irq : {2322u, 2335u})
            KT_EXPECT(t, irq_line(text, irq, buf, sizeof(buf)) == nullptr);
        // Virtual IRQs: the allocated ones only, marked V.
        unsigned int virq = __oflux_printk_virq;
        const char *l = irq_line(text, virq, buf, sizeof(buf));
        KT_EXPECT(t, l && l[10] == 'V');
        unsigned int spare = oflux_alloc_virq();
        KT_EXPECT(t, spare != 0);
        KT_EXPECT(t, irq_line(text, spare, buf, sizeof(buf)) == nullptr);
        kfree(text);
        text = proc_mount::read("oflux/Tovix");
        l = irq_line(text, spare, buf, sizeof(buf));
        KT_EXPECT_STREQ(t, l ? l + 8 : nullptr, "..V");
        oflux_free_virq(spare);
        kfree(text);
    }

    // The head domain's file lives as long as its registration.
    KT_EXPECT(t, !tcok::running());
    tcok::start();
    unsigned int mine = oflux_alloc_virq();
    KT_EXPECT(t, mine != 0);
    KT_EXPECT_EQ(t, tcok::claim(mine), 0);
    text = proc_mount::read("oflux/tcok");
    char buf[96];
    const char *l = irq_line(text, mine, buf, sizeof(buf));
    KT_EXPECT(t, l && !strncmp(l + 8, "H.V  ", 5));
    // Every domain takes the critical-section IPI.
    l = irq_line(text, OFLUX_CRITICAL_IPI, buf, sizeof(buf));
    KT_EXPECT(t, l && !strncmp(l + 8, "H..", 3));
    l = irq_line(text, 3, buf, sizeof(buf));
    KT_EXPECT_STREQ(t, l ? l + 8 : nullptr, "...");
    kfree(text);
    tcok::release(mine);
    oflux_free_virq(mine);
    tcok::stop();
    text = proc_mount::read("oflux/tcok");
    KT_EXPECT(t, text == nullptr);
    kfree(text);
}

struct reader_job {
    struct file *file;
    char *text;
    struct completion done;
};

int reader_fn(void *arg)
{
    auto *job = static_cast<reader_job *>(arg);
    job->text = proc_mount::read_open(job->file);
    complete(&job->done);
    return 0;
}

struct stopper_job {
    struct completion done;
};

int stopper_fn(void *arg)
{
    tcok::stop();
    complete(&static_cast<stopper_job *>(arg)->done);
    return 0;
}

// Blocks until `task` sleeps (or a generous bound passes: then false).
bool wait_sleeping(struct task_struct *task)
{
    for (long i = 0; i < 2000000; i++) {
        if (READ_ONCE(task->state) == TASK_UNINTERRUPTIBLE)
            return true;
        schedule();
    }
    return false;
}

// A reader inside the head domain's file holds unregistration back until
// its walk is done; it gets the whole table, and the file is gone after.
void oflux_unregistration_waits_for_reader(ktest *t)
{
    proc_mount proc;
    KT_EXPECT(t, proc.ok());
    KT_EXPECT(t, !tcok::running());
    tcok::start();
    char name[64];
    snprintf(name, sizeof(name), "%s/oflux/tcok", kProcDir);
    struct file *f = filp_open(name, O_RDONLY, 0);
    KT_EXPECT(t, !IS_ERR(f));
    if (IS_ERR(f)) {
        tcok::stop();
        return;
    }

    // The reader blocks inside its walk on the domain's mutex, held here.
    static reader_job rj;
    static stopper_job sj;
    rj.file = f;
    rj.text = nullptr;
    init_completion(&rj.done);
    init_completion(&sj.done);
    mutex_lock(&tcok::domain.mutex);
    struct task_struct *reader = kthread_run(reader_fn, &rj, "misc97-reader");
    KT_EXPECT(t, !IS_ERR(reader));
    KT_EXPECT(t, wait_sleeping(reader));
    struct task_struct *stopper = kthread_run(stopper_fn, &sj, "misc97-stop");
    KT_EXPECT(t, !IS_ERR(stopper));
    KT_EXPECT(t, wait_sleeping(stopper));
    // Neither can have finished: the walk has not begun.
    KT_EXPECT(t, !try_wait_for_completion(&sj.done));
    KT_EXPECT(t, !try_wait_for_completion(&rj.done));
    mutex_unlock(&tcok::domain.mutex);

    wait_for_completion(&rj.done);
    wait_for_completion(&sj.done);
    KT_EXPECT(t, rj.text && strstr(rj.text, " [IRQ]  |||  Handler\n") && strstr(rj.text, " 2321:  "));
    kfree(rj.text);
    filp_close(f, nullptr);
    KT_EXPECT(t, !tcok::running());
    char *text = proc_mount::read("oflux/tcok");
    KT_EXPECT(t, text == nullptr);
    kfree(text);
}

} // namespace

KTEST_SUITE(misc97, KTEST_CASE(dma_registry), KTEST_CASE(pnp_dma_check_asks_registry),
            KTEST_CASE(user_return_notifiers), KTEST_CASE(i8237_resume_resets_channels),
            KTEST_CASE(oflux_proc_files), KTEST_CASE(oflux_unregistration_waits_for_reader));
