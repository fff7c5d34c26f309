// The console registry on the target: selection by "console=", the
// preferred console becoming the console device, and boot consoles giving
// way to the first real console device.
#include <tovix/console.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/early_printk.h>

#include "console_aside.h"

namespace {

// A test console: collects what it is given, forwards it to the serial
// port when asked (so the log stays visible when it replaces the early
// console), and names a made-up tty driver of its own.
struct test_console {
    console con;
    char seen[32768];
    size_t len;
    bool to_serial;
    const char *from; // record nothing before a write holding this
    bool started;
};

void test_write(console *con, const char *s, unsigned int n)
{
    test_console *tc = reinterpret_cast<test_console *>(con);
    if (tc->from && !tc->started) {
        // Keep only what comes from the first write holding the marker on.
        if (!strnstr(s, tc->from, n))
            return;
        tc->started = true;
    }
    for (unsigned int i = 0; i < n && tc->len + 1 < sizeof(tc->seen); i++)
        tc->seen[tc->len++] = s[i];
    tc->seen[tc->len] = '\0';
    if (tc->to_serial)
        early_serial_write(con, s, n);
}

tty_driver *test_device(console *con, int *index)
{
    *index = con->index;
    // Never dereferenced: it only has to tell the consoles apart.
    return reinterpret_cast<tty_driver *>(con);
}

void init_console(test_console *tc, const char *name, bool with_device, short flags = CON_PRINTBUFFER)
{
    memset(tc, 0, sizeof(*tc));
    strlcpy(tc->con.name, name, sizeof(tc->con.name));
    tc->con.write = test_write;
    tc->con.device = with_device ? test_device : nullptr;
    tc->con.flags = flags;
    tc->con.index = -1;
}

bool listed(const console *con)
{
    for (console *c = console_drivers; c; c = c->next)
        if (c == con)
            return true;
    return false;
}

test_console ta, tb, tc_, tr, tboot;

// The console device the boot chose is not these cases' to judge: they
// meet the registry as it was before it, with one plain console (as the
// early console kept with "keep" was) or with the early console alone.
console_aside aside;

// Whether the boot's "console=" options name the test console NAME.
bool named(const char *name)
{
    for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++)
        if (strcmp(console_cmdline[i].name, name) == 0)
            return true;
    return false;
}

void consoles_named_on_the_command_line(ktest *t)
{
    if (!named("ktesta")) {
        // As a boot without "console=": the first console with a tty is
        // taken as the console device and nothing after it is.
        console_set_aside(&aside, true, true);
        init_console(&ta, "ktesta", true);
        init_console(&tb, "ktestb", true);
        register_console(&ta.con);
        register_console(&tb.con);
        KT_EXPECT(t, listed(&ta.con));
        KT_EXPECT_EQ(t, console_drivers, &ta.con);
        KT_EXPECT(t, ta.con.flags & CON_CONSDEV);
        KT_EXPECT_EQ(t, ta.con.index, 0);
        KT_EXPECT(t, !listed(&tb.con));
        unregister_console(&ta.con);
        console_put_back(&aside);
        return;
    }

    // "console=ktesta0 console=ktestb1": both enabled, the last named is
    // the console device; an unnamed console is not taken.
    console_set_aside(&aside, true);
    init_console(&ta, "ktesta", true);
    init_console(&tb, "ktestb", true);
    init_console(&tc_, "ktestc", true);
    register_console(&ta.con);
    register_console(&tb.con);
    register_console(&tc_.con);

    KT_EXPECT(t, listed(&ta.con));
    KT_EXPECT(t, listed(&tb.con));
    KT_EXPECT(t, !listed(&tc_.con));
    KT_EXPECT_EQ(t, ta.con.index, 0);
    KT_EXPECT_EQ(t, tb.con.index, 1);
    KT_EXPECT_EQ(t, console_drivers, &tb.con);
    KT_EXPECT(t, tb.con.flags & CON_CONSDEV);
    KT_EXPECT(t, !(ta.con.flags & CON_CONSDEV));
    int index = -1;
    KT_EXPECT_EQ(t, console_device(&index), reinterpret_cast<tty_driver *>(&tb.con));
    KT_EXPECT_EQ(t, index, 1);

    // Both replayed the log when they registered, and both get new lines.
    KT_EXPECT(t, strstr(ta.seen, "Tovix version") != nullptr);
    KT_EXPECT(t, strstr(tb.seen, "Tovix version") != nullptr);
    KT_EXPECT(t, strstr(ta.seen, "console [ktestb1] enabled") != nullptr);
    printk(KERN_INFO "ktest: to every console\n");
    printk(KERN_DEBUG "ktest: below the console level\n");
    KT_EXPECT(t, strstr(ta.seen, "ktest: to every console\n") != nullptr);
    KT_EXPECT(t, strstr(tb.seen, "ktest: to every console\n") != nullptr);
    KT_EXPECT(t, (strstr(tb.seen, "below the console level") != nullptr) == (ignore_loglevel || console_loglevel > 7));

    // The same console again: a warning, and the list stays as it was.
    console *head = console_drivers;
    register_console(&ta.con);
    KT_EXPECT_EQ(t, console_drivers, head);
    int count = 0;
    for (console *c = console_drivers; c; c = c->next)
        count += c == &ta.con;
    KT_EXPECT_EQ(t, count, 1);

    // A stopped console gets nothing until started again.
    console_stop(&ta.con);
    printk(KERN_INFO "ktest: while stopped\n");
    console_start(&ta.con);
    KT_EXPECT(t, strstr(ta.seen, "while stopped") == nullptr);

    // Taking the console device away hands the role to the new head.
    KT_EXPECT_EQ(t, unregister_console(&tb.con), 0);
    KT_EXPECT(t, !(tb.con.flags & CON_ENABLED));
    KT_EXPECT(t, console_drivers->flags & CON_CONSDEV);
    KT_EXPECT_EQ(t, unregister_console(&tb.con), 1);
    KT_EXPECT_EQ(t, unregister_console(&ta.con), 0);
    console_put_back(&aside);
}

void boot_consoles_give_way(ktest *t)
{
    if (!(early_serial_console.flags & CON_BOOT) && listed(&early_serial_console)) {
        // The early console was kept as a real one ("keep"): no boot
        // console may join it.
        init_console(&tboot, "ktestboot", false, CON_BOOT | CON_PRINTBUFFER);
        register_console(&tboot.con);
        KT_EXPECT(t, !listed(&tboot.con));
        KT_EXPECT(t, !(tboot.con.flags & CON_ENABLED));
        return;
    }

    // As "earlyprintk=serial" without keep leaves the registry, whatever
    // real console the boot has chosen since: the early console alone, a
    // boot console that has shown the log already.
    console *const head = console_drivers;
    console_set_aside(&aside, false, true);
    const short early_flags = early_serial_console.flags, early_index = early_serial_console.index;
    early_serial_console.flags = (short)((early_flags | CON_BOOT) & ~CON_PRINTBUFFER);
    early_serial_console.index = -1;
    register_console(&early_serial_console);
    KT_EXPECT(t, listed(&early_serial_console));

    // The first real console device replaces it and does not replay what
    // it showed.
    init_console(&tr, "ktestr", true);
    tr.to_serial = true;
    register_console(&tr.con);
    KT_EXPECT(t, listed(&tr.con));
    KT_EXPECT_EQ(t, console_drivers, &tr.con);
    KT_EXPECT(t, tr.con.flags & CON_CONSDEV);
    KT_EXPECT(t, !(tr.con.flags & CON_PRINTBUFFER));
    KT_EXPECT(t, strstr(tr.seen, "Tovix version") == nullptr);
    KT_EXPECT(t, strstr(tr.seen, "console [ktestr0] enabled") != nullptr);
    KT_EXPECT_EQ(t, listed(&early_serial_console), keep_bootcon != 0);

    // Too late for another boot console.
    init_console(&tboot, "ktestboot", false, CON_BOOT | CON_PRINTBUFFER);
    register_console(&tboot.con);
    KT_EXPECT(t, !listed(&tboot.con));
    KT_EXPECT(t, strstr(tr.seen, "Too late to register bootconsole ktestboot") != nullptr);

    // The late start-up step retires what boot consoles are left, unless
    // they are to be kept.
    printk_late_init();
    KT_EXPECT_EQ(t, listed(&early_serial_console), keep_bootcon != 0);

    unregister_console(&tr.con);
    if (listed(&early_serial_console))
        unregister_console(&early_serial_console);
    early_serial_console.flags = early_flags;
    early_serial_console.index = early_index;
    console_put_back(&aside);
    KT_EXPECT_EQ(t, console_drivers, head);
}

int count(const char *haystack, const char *needle)
{
    int n = 0;
    for (const char *p = haystack; (p = strstr(p, needle)); p += strlen(needle))
        n++;
    return n;
}

// What the consoles still owe when another console registers and replays
// the log to itself: a record logged without printing (printk_deferred)
// and the newline that ended a line already partly printed.  Every
// console shows each once, the new one after its replay.
void owed_records_reach_every_console(ktest *t)
{
    console_set_aside(&aside, true, true);
    const char *start = "ktest-owed start";
    init_console(&ta, "ktesta", false, 0);
    init_console(&tb, "ktestb", false, CON_PRINTBUFFER);
    ta.from = tb.from = start;
    ktest_capture_begin();
    register_console(&ta.con);
    KT_EXPECT(t, listed(&ta.con));

    printk(KERN_INFO "%s\n", start);
    printk(KERN_INFO "ktest-owed-line(");
    // Owed until the tick prints it; if the tick comes first, every
    // console still shows it once.
    printk_deferred(KERN_INFO "ktest-owed deferred\n");
    register_console(&tb.con);
    KT_EXPECT(t, listed(&tb.con));
    printk(KERN_INFO "ktest-owed end\n");

    unregister_console(&tb.con);
    unregister_console(&ta.con);
    const char *cap = strstr(ktest_capture_end(), start);
    console_put_back(&aside);

    const struct {
        const char *name;
        const char *seen;
    } consoles[] = {{"old", ta.seen}, {"new", tb.seen}, {"capture", cap ? cap : ""}};
    for (const auto &c : consoles) {
        // The line's head and its newline arrive in two writes; together
        // they end the line.
        int start_n = count(c.seen, start);
        int line_n = count(c.seen, "ktest-owed-line(\n");
        int deferred_n = count(c.seen, "[sched_delayed] ktest-owed deferred\n");
        int end_n = count(c.seen, "ktest-owed end\n");
        if (start_n != 1 || line_n != 1 || deferred_n != 1 || end_n != 1)
            ktest_fail(t, __FILE__, __LINE__, "%s console: start %d, line %d, deferred %d, end %d times", c.name,
                       start_n, line_n, deferred_n, end_n);
        const char *line = strstr(c.seen, "ktest-owed-line(");
        const char *deferred = strstr(c.seen, "ktest-owed deferred");
        KT_EXPECT(t, line && deferred && line < deferred);
    }
}

} // namespace

KTEST_SUITE(printk_consoles, KTEST_CASE(consoles_named_on_the_command_line),
            KTEST_CASE(owed_records_reach_every_console));
KTEST_SUITE(printk_bootcon, KTEST_CASE(boot_consoles_give_way));
