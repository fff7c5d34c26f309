// The console registry and the console printer.
//
// The consoles form one list, the console device at its head.  The console
// lock (`console_sem`) serialises printing and changes of the list;
// releasing it prints: console_unlock() walks the records the consoles
// have not seen yet and hands each to every enabled console, dropping the
// log's lock around the driver calls.
#define MODULE_PARAM_PREFIX "printk."

#include <tovix/brl.h>
#include <tovix/bug.h>
#include <tovix/console.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/init.h>
#include <tovix/moduleparam.h>
#include <tovix/printk.h>
#include <tovix/semaphore.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/tty.h>
#include <tovix/tty_ldisc.h>

#include "console_cmdline.h"
#include "internal.h"
#include "logbuf.h"

#define for_each_console(con) for (con = console_drivers; con != nullptr; con = con->next)

extern "C" {

console *console_drivers;
DEFINE_SEMAPHORE(console_sem);
int keep_bootcon;
bool console_suspend_enabled = true;

} // extern "C"

module_param_named(console_suspend, console_suspend_enabled, bool, 0644);

namespace {

// 1 while the lock is held for printing; console_may_schedule when the
// holder came through console_lock() and may sleep.
int console_locked;
int console_may_schedule;
int console_suspended;
// The console that alone receives the replay after its registration, and
// where that replay ends: the other consoles have shown every record
// before it, and from there on all of them print together.
console *exclusive_console;
u64 exclusive_end_seq;
// The CPU holding console_sem, -1 when none.  During an oops a printk on
// that CPU prints in its place: the holder is a printer that the fault
// interrupted, and it never comes back to release the lock.
int console_owner = -1;
// log_next_seq when the printer last looked: new records wake the readers.
u64 seen_seq;

int this_cpu(void) { return this_cpu_read(cpu_number); }

void console_sem_down(void)
{
    down(&console_sem);
    console_owner = this_cpu();
}

// 0 when taken, as down_trylock.
int console_sem_trydown(void)
{
    if (down_trylock(&console_sem))
        return 1;
    console_owner = this_cpu();
    return 0;
}

void console_sem_up(void)
{
    console_owner = -1;
    up(&console_sem);
}

int keep_bootcon_setup(char *)
{
    keep_bootcon = 1;
    pr_info("debug: skip boot console de-registration.\n");
    return 0;
}

int console_suspend_disable(char *)
{
    console_suspend_enabled = false;
    return 1;
}

int console_option(char *str) { return console_setup(str); }

bool can_use_console(void)
{
    // The boot CPU before start-up marks it online may print too, so that
    // a fault that early can still be reported.
    if (cpu_online(this_cpu()) || num_online_cpus() == 0)
        return true;
    console *con;
    for_each_console(con)
        if ((con->flags & CON_ENABLED) && (con->flags & CON_ANYTIME))
            return true;
    return false;
}

// Hands one piece of text to the consoles, unless its level is filtered.
// Runs with interrupts off and without the log's lock.
void call_console_drivers(int level, const char *text, size_t len)
{
    if (level >= console_loglevel && !ignore_loglevel)
        return;
    // Before start-up marks the boot CPU online it is the only CPU there
    // is, and nothing about it is half set up.
    bool cpu_ready = cpu_online(this_cpu()) || num_online_cpus() == 0;
    console *con;
    for_each_console(con) {
        if (exclusive_console && con != exclusive_console)
            continue;
        if (!(con->flags & CON_ENABLED))
            continue;
        if (!con->write)
            continue;
        if (!cpu_ready && !(con->flags & CON_ANYTIME))
            continue;
        con->write(con, text, (unsigned int)len);
    }
}

// Prints, with the console lock held, what the consoles have not shown:
// a new console's replay first, then the records and the unprinted tail
// of an open line, each in its turn.  `text` is the caller's buffer.
// Returns once nothing is left, holding logbuf_lock with interrupts off
// (their state saved in *flags).
void console_print_pending(char *text, size_t size, unsigned long *flags, bool *wake_klogd)
{
    for (;;) {
        size_t len = 0;
        int level = 0;
        raw_spin_lock_irqsave(&logbuf_lock, *flags);
        if (seen_seq != log_next_seq) {
            *wake_klogd = true;
            seen_seq = log_next_seq;
        }
        bool replay_done = exclusive_console && console_seq >= exclusive_end_seq;
        if (replay_done) {
            // The new console still lacks the part of an open line that
            // the others printed before it came.
            len = cont_console_head(text, size, &level);
        } else {
            if (!exclusive_console)
                len = cont_console_text(text, size, &level);
            if (!len && !console_next_text(text, size, &len, &level))
                return;
        }
        raw_spin_unlock(&logbuf_lock);
        if (len)
            call_console_drivers(level, text, len);
        if (replay_done)
            exclusive_console = nullptr;
        local_irq_restore(*flags);
    }
}

} // namespace

early_param("keep_bootcon", keep_bootcon_setup);
__setup("no_console_suspend", console_suspend_disable);
__setup("console=", console_option);

extern "C" {

void console_lock(void)
{
    console_sem_down();
    if (console_suspended)
        return;
    console_locked = 1;
    console_may_schedule = 1;
}

int console_trylock(void)
{
    if (console_sem_trydown())
        return 0;
    if (console_suspended) {
        console_sem_up();
        return 0;
    }
    console_locked = 1;
    console_may_schedule = 0;
    return 1;
}

int console_trylock_for_printk(void)
{
    if (!console_trylock())
        return 0;
    // The records stay; a CPU that can print takes them later.
    if (!can_use_console()) {
        console_locked = 0;
        console_sem_up();
        return 0;
    }
    return 1;
}

void zap_console_sem(void)
{
    sema_init(&console_sem, 1);
    console_owner = -1;
}

bool console_print_for_oops(void)
{
    if (console_owner != this_cpu())
        return false;
    // Its own buffer: the interrupted printer's text may still be on its
    // way to the other consoles if the nested printk was not a fault's.
    static char text[LOG_LINE_MAX + PREFIX_MAX];
    unsigned long flags;
    bool wake_klogd = false;
    // The report goes to every console, a replay in progress or not.
    exclusive_console = nullptr;
    console_print_pending(text, sizeof(text), &flags, &wake_klogd);
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    return true;
}

int is_console_locked(void) { return console_locked; }

void console_conditional_schedule(void)
{
    if (console_may_schedule)
        cond_resched();
}

void console_unlock(void)
{
    static char text[LOG_LINE_MAX + PREFIX_MAX];
    unsigned long flags;
    bool wake_klogd = false;

    if (console_suspended) {
        console_sem_up();
        return;
    }
    console_may_schedule = 0;

    for (;;) {
        console_print_pending(text, sizeof(text), &flags, &wake_klogd);
        console_locked = 0;
        exclusive_console = nullptr;
        raw_spin_unlock(&logbuf_lock);
        console_sem_up();

        // A printk that failed to get the lock while we printed left its
        // record to us: look again now that the lock is free.
        raw_spin_lock(&logbuf_lock);
        bool retry = console_seq != log_next_seq;
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        if (!retry || !console_trylock())
            break;
    }

    if (wake_klogd)
        wake_up_klogd();
}

struct tty_driver *console_device(int *index)
{
    struct tty_driver *driver = nullptr;
    console *c;
    console_lock();
    for_each_console(c) {
        if (!c->device)
            continue;
        driver = c->device(c, index);
        if (driver)
            break;
    }
    console_unlock();
    return driver;
}

void console_stop(console *con)
{
    console_lock();
    con->flags &= ~CON_ENABLED;
    console_unlock();
}

void console_start(console *con)
{
    console_lock();
    con->flags |= CON_ENABLED;
    console_unlock();
}

void console_unblank(void)
{
    // During an oops the holder may never come back: only try.
    if (oops_in_progress) {
        if (console_sem_trydown() != 0)
            return;
    } else {
        console_lock();
    }
    console_locked = 1;
    console_may_schedule = 0;
    console *c;
    for_each_console(c)
        if ((c->flags & CON_ENABLED) && c->unblank)
            c->unblank();
    console_unlock();
}

void suspend_console(void)
{
    if (!console_suspend_enabled)
        return;
    printk("Suspending console(s) (use no_console_suspend to debug)\n");
    console_lock();
    console_suspended = 1;
    console_sem_up();
}

void resume_console(void)
{
    if (!console_suspend_enabled)
        return;
    console_sem_down();
    console_suspended = 0;
    console_unlock();
}

int console_cpu_notify(struct notifier_block *, unsigned long action, void *)
{
    switch (action) {
    case 2: // online
    case 4: // bring-up cancelled
    case 6: // removal failed
    case 7: // dead
        console_lock();
        console_unlock();
    }
    return 1;
}

void register_console(console *newcon)
{
    console *bcon = nullptr;
    struct console_cmdline *c;
    unsigned long flags;
    int i;

    if (console_drivers)
        for_each_console(bcon)
            if (WARN(bcon == newcon, "console '%s%d' already registered\n", bcon->name, bcon->index))
                return;

    // A boot console comes too late once a real one prints.
    if (console_drivers && (newcon->flags & CON_BOOT)) {
        for_each_console(bcon) {
            if (!(bcon->flags & CON_BOOT)) {
                pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
                return;
            }
        }
    }

    bcon = nullptr;
    if (console_drivers && (console_drivers->flags & CON_BOOT))
        bcon = console_drivers;

    if (preferred_console < 0 || bcon || !console_drivers)
        preferred_console = selected_console;

    if (newcon->early_setup)
        newcon->early_setup();

    // Nothing named on the command line: the first console that works is
    // taken, and the first with a tty behind it is the console device.
    if (preferred_console < 0) {
        if (newcon->index < 0)
            newcon->index = 0;
        if (newcon->setup == nullptr || newcon->setup(newcon, nullptr) == 0) {
            newcon->flags |= CON_ENABLED;
            if (newcon->device) {
                newcon->flags |= CON_CONSDEV;
                preferred_console = 0;
            }
        }
    }

    // Named on the command line: the first entry for this name and index.
    for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
        if (strcmp(c->name, newcon->name) != 0)
            continue;
        if (newcon->index >= 0 && newcon->index != c->index)
            continue;
        if (newcon->index < 0)
            newcon->index = (short)c->index;
        // A braille entry hands the console to the braille driver, which
        // keeps it off this list whatever it answers.
        if (_braille_register_console(newcon, c) != 0)
            return;
        if (newcon->setup && newcon->setup(newcon, c->options) != 0)
            break;
        newcon->flags |= CON_ENABLED;
        newcon->index = (short)c->index;
        if (i == selected_console) {
            newcon->flags |= CON_CONSDEV;
            preferred_console = selected_console;
        }
        break;
    }

    if (!(newcon->flags & CON_ENABLED))
        return;

    // The boot console already showed everything logged so far.
    if (bcon && ((newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV))
        newcon->flags &= ~CON_PRINTBUFFER;

    console_lock();
    if ((newcon->flags & CON_CONSDEV) || console_drivers == nullptr) {
        newcon->next = console_drivers;
        console_drivers = newcon;
        if (newcon->next)
            newcon->next->flags &= ~CON_CONSDEV;
    } else {
        newcon->next = console_drivers->next;
        console_drivers->next = newcon;
    }
    if (newcon->flags & CON_PRINTBUFFER) {
        // Replay from where the log reader stands, to this console only,
        // up to where the other consoles stand: what they still owe (a
        // deferred record, the end of a line) comes after the replay, to
        // every console.  A reader ahead of them means no replay at all.
        raw_spin_lock_irqsave(&logbuf_lock, flags);
        if (!exclusive_console)
            exclusive_end_seq = console_seq;
        if (syslog_seq <= console_seq) {
            console_seq = syslog_seq;
            console_idx = syslog_idx;
            console_prev = syslog_prev;
        }
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        exclusive_console = newcon;
    }
    console_unlock();
    console_sysfs_notify();

    pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "", newcon->name, newcon->index);
    if (bcon && ((newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV) && !keep_bootcon) {
        // The real console device takes over: retire the boot consoles.
        console *next;
        for (bcon = console_drivers; bcon; bcon = next) {
            next = bcon->next;
            if (bcon->flags & CON_BOOT)
                unregister_console(bcon);
        }
    }
}

int unregister_console(console *con)
{
    console *a, *b;
    int res;

    pr_info("%sconsole [%s%d] disabled\n", (con->flags & CON_BOOT) ? "boot" : "", con->name, con->index);
    res = _braille_unregister_console(con);
    if (res != 0)
        return res;

    res = 1;
    console_lock();
    if (console_drivers == con) {
        console_drivers = con->next;
        res = 0;
    } else if (console_drivers) {
        for (a = console_drivers->next, b = console_drivers; a; b = a, a = b->next) {
            if (a == con) {
                b->next = a->next;
                res = 0;
                break;
            }
        }
    }

    // The next console in line becomes the console device.
    if (res == 0 && console_drivers != nullptr && (con->flags & CON_CONSDEV))
        console_drivers->flags |= CON_CONSDEV;

    con->flags &= ~CON_ENABLED;
    console_unlock();
    console_sysfs_notify();
    return res;
}

void console_init(void)
{
    // The default discipline first: a console driver may open a line.
    tty_ldisc_begin();
    // Then the console drivers that print before the initcalls, in link
    // order; the early consoles are registered already by "earlyprintk=".
    for (const initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
        (*call)();
}

int printk_late_init(void)
{
    console *con, *next;
    if (!keep_bootcon) {
        for (con = console_drivers; con; con = next) {
            next = con->next;
            if (con->flags & CON_BOOT)
                unregister_console(con);
        }
    }
    static struct notifier_block console_nb = {console_cpu_notify, nullptr, 0};
    register_cpu_notifier(&console_nb);
    return 0;
}

} // extern "C"
