// Dynamic debug in the image: the boot options' queries, the control
// file's listing of every descriptor, queries against the image's own
// descriptors (counted independently by walking the section), the message
// prefixes in process and interrupt context, the device forms, and the
// control file's size limit.  The boot passes
//   ddebug_query="func ddebug_ktest_boot_site +p"
//   dynamic_debug_ktest.dyndbg="func ddebug_ktest_dyndbg_site +pf"
#include <tovix/completion.h>
#include <tovix/device.h>
#include <tovix/dynamic_debug.h>
#include <tovix/errno.h>
#include <tovix/interrupt.h>
#include <tovix/irq_work.h>
#include <tovix/ktest.h>
#include <tovix/netdevice.h>
#include <tovix/parser.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>

#include "../capture.h"
#include "../fs/path_ops.h"

using ktest_util::capture;
using path_ops::kernel_ds_scope;

// The sites this suite switches; their lines are what the listing shows.
namespace {

constexpr unsigned int site_line = __LINE__ + 3;
noinline void ddebug_ktest_site(int n)
{
    pr_debug("ddebug_ktest: site %d\n", n);
}

constexpr unsigned int quoted_line = __LINE__ + 1;
noinline void ddebug_ktest_quoted_site(void) { pr_debug("ddebug_ktest: \"quoted\"\ttab\n"); }

noinline void ddebug_ktest_boot_site(void) { pr_debug("ddebug_ktest: boot\n"); }
noinline void ddebug_ktest_dyndbg_site(void) { pr_debug("ddebug_ktest: dyndbg\n"); }

// 68 characters: the function name alone overflows the prefix.
noinline void ddebug_ktest_a_function_whose_name_is_longer_than_the_prefix_room_xx(void)
{
    pr_debug("ddebug_ktest: long\n");
}

noinline void ddebug_ktest_device_sites(const struct device *dev, const struct net_device *ndev)
{
    dev_dbg(dev, "ddebug_ktest: device\n");
    netdev_dbg(ndev, "ddebug_ktest: netdev\n");
}

constexpr const char *kMod = "dynamic_debug_ktest";

struct _ddebug *find_site(const char *function)
{
    for (struct _ddebug *d = __start___verbose; d < __stop___verbose; d++)
        if (strcmp(d->function, function) == 0)
            return d;
    return nullptr;
}

// Runs a query text from a writable copy.
int exec(const char *text, const char *modname = nullptr)
{
    static char buf[512];
    strlcpy(buf, text, sizeof(buf));
    return ddebug_exec_queries(buf, modname);
}

void reset(ktest *t) { KT_EXPECT(t, exec("=_") > 0); }

// ---- the boot options

void boot_options_applied(ktest *t)
{
    struct _ddebug *boot = find_site("ddebug_ktest_boot_site");
    struct _ddebug *dyn = find_site("ddebug_ktest_dyndbg_site");
    struct _ddebug *other = find_site("ddebug_ktest_site");
    KT_EXPECT(t, boot && dyn && other);
    if (!boot || !dyn || !other)
        return;
    KT_EXPECT_EQ(t, boot->flags, _DPRINTK_FLAGS_PRINT);
    KT_EXPECT_EQ(t, dyn->flags, _DPRINTK_FLAGS_PRINT | _DPRINTK_FLAGS_INCL_FUNCNAME);
    KT_EXPECT_EQ(t, other->flags, 0);
    KT_EXPECT_STREQ(t, boot->modname, kMod);
    capture c;
    ddebug_ktest_boot_site();
    ddebug_ktest_dyndbg_site();
    ddebug_ktest_site(0);
    const char *text = c.finish();
    KT_EXPECT(t, strstr(text, "ddebug_ktest: boot\n"));
    KT_EXPECT(t, strstr(text, "ddebug_ktest_dyndbg_site: ddebug_ktest: dyndbg\n"));
    KT_EXPECT(t, !strstr(text, "ddebug_ktest: site 0"));
    reset(t);
}

// ---- the control file

constexpr const char *kMountDir = "/ddebug_ktest";
constexpr const char *kControl = "/ddebug_ktest/dynamic_debug/control";

struct debugfs_mount {
    explicit debugfs_mount(ktest *t)
    {
        kernel_ds_scope ds;
        KT_EXPECT_EQ(t, path_ops::do_mkdir(kMountDir), 0);
        ok = path_ops::do_mount("none", kMountDir, "debugfs", 0) == 0;
        KT_EXPECT(t, ok);
    }
    ~debugfs_mount()
    {
        // The files' last references go before the mount can.
        path_ops::settle();
        kernel_ds_scope ds;
        if (ok)
            path_ops::do_umount(kMountDir);
        path_ops::do_rmdir(kMountDir);
    }
    bool ok = false;
};

// The whole listing, read in small pieces so that each read call starts
// the walk again from its position; its length, or the error.
long read_control(char *buf, size_t size)
{
    kernel_ds_scope ds;
    long fd = path_ops::do_open(kControl, O_RDONLY);
    if (fd < 0)
        return fd;
    size_t total = 0;
    for (;;) {
        size_t want = size - 1 - total < 333 ? size - 1 - total : 333;
        long n = sys_read((unsigned int)fd, buf + total, want);
        if (n <= 0) {
            path_ops::do_close(fd);
            if (n < 0)
                return n;
            break;
        }
        total += (size_t)n;
    }
    buf[total] = '\0';
    return (long)total;
}

long write_control(const char *text, size_t len)
{
    kernel_ds_scope ds;
    long fd = path_ops::do_open(kControl, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = sys_write((unsigned int)fd, text, len);
    path_ops::do_close(fd);
    return n;
}

unsigned int count_lines(const char *s)
{
    unsigned int n = 0;
    for (; *s; s++)
        n += *s == '\n';
    return n;
}

void control_listing(ktest *t)
{
    debugfs_mount m(t);
    if (!m.ok)
        return;
    constexpr size_t size = 512 * 1024;
    char *buf = static_cast<char *>(vmalloc(size));
    KT_EXPECT(t, buf);
    if (!buf)
        return;
    KT_EXPECT_EQ(t, exec("func ddebug_ktest_site =pmflt"), 1);
    ddebug_ktest_quoted_site(); // silent: its flags are clear
    long n = read_control(buf, size);
    KT_EXPECT(t, n > 0 && (size_t)n < size - 1);
    if (n > 0) {
        static const char header[] = "# filename:lineno [module]function flags format\n";
        KT_EXPECT(t, strncmp(buf, header, sizeof(header) - 1) == 0);
        // A line per descriptor of the image (no module is loaded).
        KT_EXPECT_EQ(t, count_lines(buf), 1 + (unsigned int)(__stop___verbose - __start___verbose));
        char line[256];
        snprintf(line, sizeof(line),
                 "\ntests/kernel/lib/dynamic_debug_ktest.cpp:%u [dynamic_debug_ktest]ddebug_ktest_quoted_site =_ "
                 "\"ddebug_ktest: \\042quoted\\042\\011tab\\012\"\n",
                 quoted_line);
        KT_EXPECT(t, strstr(buf, line));
        snprintf(line, sizeof(line),
                 "\ntests/kernel/lib/dynamic_debug_ktest.cpp:%u [dynamic_debug_ktest]ddebug_ktest_site =pmflt "
                 "\"ddebug_ktest: site %%d\\012\"\n",
                 site_line);
        KT_EXPECT(t, strstr(buf, line));
        // Built-in files are grouped under their names.
        KT_EXPECT(t, strstr(buf, "\nlib/kobject.cpp:"));
        KT_EXPECT(t, strstr(buf, " [kobject]kobject_"));
        // The first descriptor of the image comes first.
        const struct _ddebug *first = __start___verbose;
        snprintf(line, sizeof(line), "%u [%s]%s =", (unsigned int)first->lineno, first->modname, first->function);
        const char *second = buf + sizeof(header) - 1;
        const char *nl = strchr(second, '\n');
        KT_EXPECT(t, nl && strstr(second, line) && strstr(second, line) < nl);
    }
    vfree(buf);
    reset(t);
}

void control_writes(ktest *t)
{
    debugfs_mount m(t);
    if (!m.ok)
        return;
    static char big[4097];
    static const char q[] = "func ddebug_ktest_site +p";
    memset(big, ' ', sizeof(big) - 1);
    memcpy(big, q, sizeof(q) - 1);
    struct _ddebug *site = find_site("ddebug_ktest_site");
    KT_EXPECT(t, site);
    if (!site)
        return;
    {
        capture c;
        KT_EXPECT_EQ(t, write_control(big, 4096), -E2BIG);
        KT_EXPECT(t, strstr(c.finish(), "expected <4096 bytes into control\n"));
    }
    KT_EXPECT_EQ(t, site->flags, 0);
    KT_EXPECT_EQ(t, write_control(big, 4095), 4095);
    KT_EXPECT_EQ(t, site->flags, _DPRINTK_FLAGS_PRINT);
    // The failing query is reported; the other one is applied.
    static const char two[] = "func ddebug_ktest_site +pl; func ddebug_ktest_quoted_site +x";
    {
        capture c;
        KT_EXPECT_EQ(t, write_control(two, sizeof(two) - 1), -EINVAL);
        const char *text = c.finish();
        KT_EXPECT(t, strstr(text, "unknown flag 'x' in \"+x\"\n"));
        KT_EXPECT(t, strstr(text, "flags parse failed\n"));
    }
    KT_EXPECT_EQ(t, site->flags, _DPRINTK_FLAGS_PRINT | _DPRINTK_FLAGS_INCL_LINENO);
    reset(t);
}

// ---- queries against the image's descriptors

template <typename Pred> int count_where(Pred pred)
{
    int n = 0;
    for (const struct _ddebug *d = __start___verbose; d < __stop___verbose; d++)
        n += pred(d) ? 1 : 0;
    return n;
}

template <typename Pred> bool flags_where(Pred pred, unsigned int flags)
{
    for (const struct _ddebug *d = __start___verbose; d < __stop___verbose; d++)
        if (pred(d) && d->flags != flags)
            return false;
    return true;
}

const char *last_component(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void queries_on_the_image(ktest *t)
{
    auto kobject = [](const _ddebug *d) { return strcmp(d->modname, "kobject") == 0; };
    int nkobj = count_where(kobject);
    KT_EXPECT(t, nkobj >= 5);

    KT_EXPECT_EQ(t, exec("module kobject +p"), nkobj);
    KT_EXPECT(t, flags_where(kobject, _DPRINTK_FLAGS_PRINT));
    KT_EXPECT_EQ(t, exec("module kobject -p"), nkobj);
    KT_EXPECT(t, flags_where(kobject, 0));
    KT_EXPECT_EQ(t, exec("+m"), (int)(__stop___verbose - __start___verbose));
    KT_EXPECT_EQ(t, exec("module kobject =pf"), nkobj);
    KT_EXPECT(t, flags_where(kobject, _DPRINTK_FLAGS_PRINT | _DPRINTK_FLAGS_INCL_FUNCNAME));
    KT_EXPECT(t, flags_where([](const _ddebug *d) { return strcmp(d->modname, "kobject") != 0; },
                             _DPRINTK_FLAGS_INCL_MODNAME));
    reset(t);

    // The last path component, and the name as recorded.
    auto kobj_100_200 = [](const _ddebug *d) {
        return strcmp(last_component(d->filename), "kobject.cpp") == 0 && d->lineno >= 100 && d->lineno <= 200;
    };
    KT_EXPECT(t, count_where(kobj_100_200) > 0);
    KT_EXPECT_EQ(t, exec("file kobject.cpp line 100-200 +p"), count_where(kobj_100_200));
    KT_EXPECT(t, flags_where(kobj_100_200, _DPRINTK_FLAGS_PRINT));
    reset(t);
    const struct _ddebug *some = nullptr;
    for (const struct _ddebug *d = __start___verbose; d < __stop___verbose && !some; d++)
        if (kobject(d))
            some = d;
    if (some) {
        char q[256];
        snprintf(q, sizeof(q), "file %s +p", some->filename);
        // The name as recorded has the build tree's directory in front.
        size_t len = strlen(some->filename);
        KT_EXPECT(t, len > 16 && strcmp(some->filename + len - 16, "/lib/kobject.cpp") == 0);
        KT_EXPECT_EQ(t, exec(q), nkobj);
    }
    reset(t);

    auto kobj_func = [](const _ddebug *d) { return strncmp(d->function, "kobj", 4) == 0; };
    KT_EXPECT_EQ(t, exec("func kobj* +p"), count_where(kobj_func));
    auto cleanup_fmt = [](const _ddebug *d) { return strstr(d->format, "auto cleanup") != nullptr; };
    KT_EXPECT(t, count_where(cleanup_fmt) > 0);
    KT_EXPECT_EQ(t, exec("format \"auto cleanup\" +p"), count_where(cleanup_fmt));
    reset(t);

    // A failing query leaves the others of the text applied.
    struct _ddebug *site = find_site("ddebug_ktest_site");
    KT_EXPECT(t, site);
    {
        capture c;
        KT_EXPECT_EQ(t, exec("module kobject module dd +p; module dynamic_debug_ktest +p"), -EINVAL);
        KT_EXPECT(t, strstr(c.finish(), "match-spec:module val:kobject overridden by dd\n"));
    }
    KT_EXPECT(t, site && site->flags == _DPRINTK_FLAGS_PRINT);
    KT_EXPECT(t, flags_where(kobject, 0));
    reset(t);
    {
        capture c;
        KT_EXPECT_EQ(t, exec("func a file b module c format d line +p"), -EINVAL);
        KT_EXPECT(t, strstr(c.finish(), "too many words, legal max <=9\n"));
    }

    // Line bounds, within this file.
    auto here = [](const _ddebug *d) { return strcmp(d->modname, "dynamic_debug_ktest") == 0; };
    auto from = [here](const _ddebug *d) { return here(d) && d->lineno >= site_line; };
    auto upto = [here](const _ddebug *d) { return here(d) && d->lineno <= site_line; };
    char q[128];
    snprintf(q, sizeof(q), "module dynamic_debug_ktest line %u- +p", site_line);
    KT_EXPECT_EQ(t, exec(q), count_where(from));
    reset(t);
    snprintf(q, sizeof(q), "module dynamic_debug_ktest line -%u +p", site_line);
    KT_EXPECT_EQ(t, exec(q), count_where(upto));
    KT_EXPECT_EQ(t, count_where(upto), 1);
    reset(t);
    {
        capture c;
        KT_EXPECT_EQ(t, exec("line 9-3 +p"), -EINVAL);
        KT_EXPECT(t, strstr(c.finish(), "last-line:3 < 1st-line:9\n"));
    }
    KT_EXPECT(t, flags_where([](const _ddebug *) { return true; }, 0));
}

// ---- prefixes

irq_work prefix_work;
void prefix_irq_work(struct irq_work *) { ddebug_ktest_site(2); }

DECLARE_COMPLETION(tasklet_done);
void prefix_tasklet(unsigned long)
{
    ddebug_ktest_site(3);
    complete(&tasklet_done);
}
DECLARE_TASKLET(prefix_tasklet_struct, prefix_tasklet, 0);

void prefixes(ktest *t)
{
    char want[160];
    KT_EXPECT_EQ(t, exec("func ddebug_ktest_site =pmflt"), 1);
    {
        capture c;
        ddebug_ktest_site(1);
        init_irq_work(&prefix_work, prefix_irq_work);
        irq_work_queue(&prefix_work);
        irq_work_sync(&prefix_work);
        tasklet_schedule(&prefix_tasklet_struct);
        wait_for_completion(&tasklet_done);
        const char *text = c.finish();
        snprintf(want, sizeof(want), "[1] dynamic_debug_ktest:ddebug_ktest_site:%u: ddebug_ktest: site 1\n",
                 site_line);
        KT_EXPECT(t, strstr(text, want));
        // Hard and soft interrupt context.
        snprintf(want, sizeof(want), "<intr> dynamic_debug_ktest:ddebug_ktest_site:%u: ddebug_ktest: site 2\n",
                 site_line);
        KT_EXPECT(t, strstr(text, want));
        snprintf(want, sizeof(want), "<intr> dynamic_debug_ktest:ddebug_ktest_site:%u: ddebug_ktest: site 3\n",
                 site_line);
        KT_EXPECT(t, strstr(text, want));
    }
    // No module, function or line: no separating space.
    KT_EXPECT_EQ(t, exec("func ddebug_ktest_site =pt"), 1);
    {
        capture c;
        ddebug_ktest_site(4);
        KT_EXPECT(t, strstr(c.finish(), "[1] ddebug_ktest: site 4\n"));
    }
    KT_EXPECT_EQ(t, exec("func ddebug_ktest_site =pl"), 1);
    {
        capture c;
        ddebug_ktest_site(5);
        snprintf(want, sizeof(want), "%u: ddebug_ktest: site 5\n", site_line);
        KT_EXPECT(t, strstr(c.finish(), want));
    }
    // A prefix is cut to 63 characters.
    KT_EXPECT_EQ(t, exec("func ddebug_ktest_a_function_whose_name_is_longer_than_the_prefix_room_xx =pf"), 1);
    {
        capture c;
        ddebug_ktest_a_function_whose_name_is_longer_than_the_prefix_room_xx();
        KT_EXPECT(t, strstr(c.finish(),
                            "ddebug_ktest_a_function_whose_name_is_longer_than_the_prefix_roddebug_ktest: long\n"));
    }
    // Off again: silent.
    // Off again: silent.
    reset(t);
    {
        capture c;
        ddebug_ktest_site(6);
        KT_EXPECT(t, !strstr(c.finish(), "site 6"));
    }
}

// The device forms name the driver and the device, and for an interface
// its parent's; without a device they say so.
void device_forms(ktest *t)
{
    static struct device_driver drv;
    static struct device parent;
    drv.name = "ddbgdrv";
    parent.init_name = "ddbg0";
    parent.driver = &drv;
    auto *ndev = static_cast<struct net_device *>(kzalloc(sizeof(struct net_device), GFP_KERNEL_CTX));
    KT_EXPECT(t, ndev);
    if (!ndev)
        return;
    strlcpy(ndev->name, "ddbgnet0", sizeof(ndev->name));
    KT_EXPECT_EQ(t, exec("func ddebug_ktest_device_sites =pf"), 2);
    {
        capture c;
        ddebug_ktest_device_sites(nullptr, nullptr);
        ddebug_ktest_device_sites(&parent, ndev);
        ndev->reg_state = NETREG_REGISTERED;
        ndev->dev.parent = &parent;
        ddebug_ktest_device_sites(&parent, ndev);
        const char *text = c.finish();
        KT_EXPECT(t, strstr(text, "(NULL device *): ddebug_ktest: device\n"));
        KT_EXPECT(t, strstr(text, "(NULL net_device): ddebug_ktest: netdev\n"));
        KT_EXPECT(t, strstr(text, "ddebug_ktest_device_sites: ddbgdrv ddbg0: ddebug_ktest: device\n"));
        KT_EXPECT(t, strstr(text, "(unregistered net_device): ddebug_ktest: netdev\n"));
        KT_EXPECT(t, strstr(text, "ddebug_ktest_device_sites: ddbgdrv ddbg0 ddbgnet0: ddebug_ktest: netdev\n"));
    }
    kfree(ndev);
    reset(t);
}

} // namespace

KTEST_SUITE(dynamic_debug, KTEST_CASE(boot_options_applied), KTEST_CASE(control_listing), KTEST_CASE(control_writes),
            KTEST_CASE(queries_on_the_image), KTEST_CASE(prefixes), KTEST_CASE(device_forms));
