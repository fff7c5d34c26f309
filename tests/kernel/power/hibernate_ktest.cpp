// Hibernation control seen from inside: the platform hook table (a table
// missing a required hook changes nothing; installing one switches to the
// platform mode, removing it switches back), the token that keeps
// hibernation, resume and the snapshot device apart, switched-off
// hibernation, and the speed report's arithmetic.
//
// The suite boots alone: it replaces the firmware's hook table, which it
// cannot put back (the table is private to hibernation control), so no
// other suite may run after it in the same boot.
#include <tovix/errno.h>
#include <tovix/hibernation.h>
#include <tovix/kernfs.h>
#include <tovix/kobject.h>
#include <tovix/ktest.h>
#include <tovix/ktime.h>
#include <tovix/string.h>
#include <tovix/suspend.h>
#include <tovix/vsprintf.h>

#include "../../../kernel/power/power.h"
#include "../capture.h"

namespace {

// ---- /sys/power/disk through its attribute.
struct kobj_attribute *disk_attr()
{
    struct kernfs_node *kn = kernfs_find_and_get(power_kobj->sd, "disk");
    if (!kn)
        return nullptr;
    auto *a = static_cast<struct attribute *>(kn->priv);
    kernfs_put(kn);
    return container_of(a, struct kobj_attribute, attr);
}

const char *disk_text()
{
    static char buf[256];
    struct kobj_attribute *a = disk_attr();
    if (!a)
        return "<missing>";
    ssize_t n = a->show(power_kobj, a, buf);
    if (n < 0)
        snprintf(buf, sizeof(buf), "<error %d>", static_cast<int>(n));
    return buf;
}

ssize_t disk_store(const char *text)
{
    struct kobj_attribute *a = disk_attr();
    return a ? a->store(power_kobj, a, text, strlen(text)) : -ENOENT;
}

// ---- Test hook tables: every hook counts its calls.
int begins;
int th_begin(void) { return ++begins, 0; }
void th_end(void) {}
int th_int(void) { return 0; }
void th_void(void) {}

const struct platform_hibernation_ops full_ops = {th_begin, th_end, th_int, th_void, th_int,
                                                  th_int,   th_void, th_int, th_void, th_void};
// `recover` is the one optional hook.
const struct platform_hibernation_ops no_recover_ops = {th_begin, th_end, th_int, th_void, th_int,
                                                        th_int,   th_void, th_int, th_void, nullptr};
const struct platform_hibernation_ops no_leave_ops = {th_begin, th_end, th_int, th_void, th_int,
                                                      th_int,   nullptr, th_int, th_void, th_void};
const struct platform_hibernation_ops no_begin_ops = {nullptr, th_end, th_int, th_void, th_int,
                                                      th_int,  th_void, th_int, th_void, th_void};

// Installing, refusing and removing tables: the mode and "disk" follow.
void hook_table(ktest *t)
{
    struct row {
        const char *what;
        const struct platform_hibernation_ops *ops;
        int mode_before;
        int mode_after;
        const char *disk_after;
        bool warns;
    };
    const row rows[] = {
        {"no hooks, shutdown", nullptr, HIBERNATION_SHUTDOWN, HIBERNATION_SHUTDOWN, "[shutdown] reboot suspend \n",
         false},
        {"a full table", &full_ops, HIBERNATION_SHUTDOWN, HIBERNATION_PLATFORM,
         "[platform] shutdown reboot suspend \n", false},
        // A refused table keeps the one installed and the mode.
        {"a table without leave", &no_leave_ops, HIBERNATION_PLATFORM, HIBERNATION_PLATFORM,
         "[platform] shutdown reboot suspend \n", true},
        {"a table without begin", &no_begin_ops, HIBERNATION_REBOOT, HIBERNATION_REBOOT,
         "platform shutdown [reboot] suspend \n", true},
        {"removal in the platform mode", nullptr, HIBERNATION_PLATFORM, HIBERNATION_SHUTDOWN,
         "[shutdown] reboot suspend \n", false},
        {"a table without recover", &no_recover_ops, HIBERNATION_REBOOT, HIBERNATION_PLATFORM,
         "[platform] shutdown reboot suspend \n", false},
        // Removal in another mode keeps it.
        {"removal in the reboot mode", nullptr, HIBERNATION_REBOOT, HIBERNATION_REBOOT,
         "shutdown [reboot] suspend \n", false},
    };
    // From a known start: no hooks.
    hibernation_set_ops(nullptr);
    for (const row &r : rows) {
        hibernation_mode = r.mode_before;
        ktest_util::capture cap;
        hibernation_set_ops(r.ops);
        const char *log = cap.finish();
        if (hibernation_mode != r.mode_after)
            ktest_fail(t, __FILE__, __LINE__, "%s: mode %d, wanted %d", r.what, hibernation_mode, r.mode_after);
        if (strcmp(disk_text(), r.disk_after))
            ktest_fail(t, __FILE__, __LINE__, "%s: disk reads \"%s\", wanted \"%s\"", r.what, disk_text(),
                       r.disk_after);
        if (r.warns != (strstr(log, "WARNING") != nullptr))
            ktest_fail(t, __FILE__, __LINE__, "%s: %s", r.what, r.warns ? "no warning" : "an unwanted warning");
    }
    // "platform" is a mode only while a table is installed; names match
    // whole, a newline ends the text.
    hibernation_set_ops(nullptr);
    hibernation_mode = HIBERNATION_SHUTDOWN;
    KT_EXPECT_EQ(t, disk_store("platform\n"), -EINVAL);
    KT_EXPECT_EQ(t, disk_store("shut"), -EINVAL);
    KT_EXPECT_EQ(t, disk_store("suspend\nx"), 9);
    KT_EXPECT_EQ(t, hibernation_mode, HIBERNATION_SUSPEND);
    hibernation_set_ops(&full_ops);
    KT_EXPECT_EQ(t, disk_store("platform"), 8);
    KT_EXPECT_EQ(t, hibernation_mode, HIBERNATION_PLATFORM);
    hibernation_set_ops(nullptr);
    hibernation_mode = HIBERNATION_SHUTDOWN;
}

// One of hibernation, resume and the snapshot device at a time; switched
// off, hibernation refuses and resume does nothing.
void token_and_switch(ktest *t)
{
    KT_EXPECT(t, hibernate_acquire());
    KT_EXPECT(t, !hibernate_acquire());
    KT_EXPECT_EQ(t, hibernate(), -EBUSY);
    hibernate_release();
    KT_EXPECT_EQ(t, atomic_read(&snapshot_device_available), 1);

    bool saved = nohibernate;
    nohibernate = true;
    KT_EXPECT(t, !hibernation_available());
    KT_EXPECT_EQ(t, hibernate(), -EPERM);
    KT_EXPECT_EQ(t, software_resume(), 0);
    KT_EXPECT_STREQ(t, disk_text(), "[disabled]\n");
    KT_EXPECT_EQ(t, disk_store("shutdown"), -EPERM);
    nohibernate = saved;
    KT_EXPECT(t, hibernation_available());
    // Nothing took the token on the way.
    KT_EXPECT_EQ(t, atomic_read(&snapshot_device_available), 1);
}

// "PM: <msg> <k> kbytes in <s>.<cs> seconds (<r/1000>.<(r%1000)/10> MB/s)":
// hundredths of a second at least 1, the rate from them.
void speed_report(ktest *t)
{
    struct row {
        s64 ns;
        unsigned int pages;
        const char *want;
    };
    const row rows[] = {
        {500000000, 256, "PM: Wrote 1024 kbytes in 0.50 seconds (2.04 MB/s)"},
        // Less than a hundredth counts as one.
        {0, 256, "PM: Wrote 1024 kbytes in 0.01 seconds (102.40 MB/s)"},
        {9999999, 1, "PM: Wrote 4 kbytes in 0.01 seconds (0.40 MB/s)"},
        {12340000000LL, 25600, "PM: Wrote 102400 kbytes in 12.34 seconds (8.29 MB/s)"},
    };
    for (const row &r : rows) {
        ktest_util::capture cap;
        swsusp_show_speed(1000, 1000 + r.ns, r.pages, "Wrote");
        const char *log = cap.finish();
        if (!strstr(log, r.want))
            ktest_fail(t, __FILE__, __LINE__, "wanted \"%s\", logged \"%s\"", r.want, log);
    }
}

} // namespace

KTEST_SUITE(hibernate, KTEST_CASE(token_and_switch), KTEST_CASE(speed_report), KTEST_CASE(hook_table));
