// Kprobes from user space: kprobe_test.ko loaded as the module tests load
// their modules, its probes on vfs_read seen in /sys/kernel/debug/kprobes,
// its counters growing with reads made on every CPU, global disarming and
// re-arming through "enabled", the never-probed list, and the probes gone
// after unloading.
#include "runtime/kmsg.h"
#include "runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>

namespace {

const char moddir[] = "/lib/modules/3.16.0-9-vesk-686-pae/";
constexpr const char *DEBUGDIR = "/tmp/debug";
constexpr const char *LIST = "/tmp/debug/kprobes/list";
constexpr const char *ENABLED = "/tmp/debug/kprobes/enabled";
constexpr const char *BLACKLIST = "/tmp/debug/kprobes/blacklist";
constexpr const char *PARAMS = "/tmp/sys/module/kprobe_test/parameters/";
constexpr long MATCH = 333; // the module's default `match`
constexpr int READS = 50;

long init_module(const void *image, unsigned long len, const char *args)
{
    return sys(__NR_init_module, L(image), (long)len, L(args));
}
long delete_module(const char *name, unsigned flags) { return sys(__NR_delete_module, L(name), (long)flags); }

char image[262144];
char text[65536];

void cat(char *dst, const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    memcpy(dst, a, la);
    memcpy(dst + la, b, lb + 1);
}

long load_image(const char *name)
{
    char path[128];
    cat(path, moddir, name);
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0, n;
    while ((n = sys_read((int)fd, image + len, sizeof(image) - len)) > 0)
        len += n;
    sys_close((int)fd);
    return n < 0 ? n : len;
}

bool ready()
{
    sys_mkdir(DEBUGDIR, 0755);
    long r = sys(__NR_mount, L("debugfs"), L(DEBUGDIR), L("debugfs"), 0, 0);
    if (r != 0 && r != -EBUSY)
        return false;
    return sysfs_ready();
}

long param(const char *name)
{
    char path[160];
    cat(path, PARAMS, name);
    return (long)read_number_file(path);
}

// Reads of MATCH bytes from /dev/zero, on the CPU given.  pread64 is the
// read that goes through vfs_read (read(2) has the body inline).
int reader(long cpu)
{
    unsigned long mask = 1ul << cpu;
    sys(__NR_sched_setaffinity, 0, sizeof(mask), L(&mask));
    long fd = sys_open("/dev/zero", O_RDONLY);
    if (fd < 0)
        return 2;
    static char buf[MATCH];
    for (int i = 0; i < READS; i++)
        if (sys(__NR_pread64, fd, L(buf), MATCH, 0, 0) != MATCH)
            return 3;
    sys_close((int)fd);
    return 0;
}

// Readers on every CPU at once; true when all of them did all their reads.
bool read_everywhere(int cpus)
{
    long pids[8];
    for (int c = 0; c < cpus; c++)
        pids[c] = spawn(reader, c);
    bool ok = true;
    for (int c = 0; c < cpus; c++)
        ok = exited_with(reap(pids[c]), 0) && ok;
    return ok;
}

int count_of(const char *s, const char *needle)
{
    int n = 0;
    size_t l = strlen(needle);
    for (size_t left = strlen(s); left >= l; s++, left--)
        n += memcmp(s, needle, l) == 0;
    return n;
}

int count_lines(const char *s)
{
    int n = 0;
    for (; *s; s++)
        n += *s == '\n';
    return n;
}

int probes_on_vfs_read()
{
    CHECK(ready());
    int cpus = allowed_cpu_count();
    CHECK(cpus >= 1 && cpus <= 8);

    CHECK(read_file(LIST, text, sizeof(text)) == 0);
    long len = load_image("kprobe_test.ko");
    CHECK(len > 0);
    kmsg::mark();
    CHECK(init_module(image, (unsigned long)len, "") == 0);
    CHECK(kmsg::find("kprobe_test: probes on vfs_read"));

    // One line per probe: the three on vfs_read, the init-text one gone.
    CHECK(read_file(LIST, text, sizeof(text)) > 0);
    CHECK(count_lines(text) == 4);
    CHECK(contains(text, "  k  vfs_read+0x0    \n"));
    CHECK(contains(text, "  j  vfs_read+0x0    \n"));
    CHECK(contains(text, "  r  vfs_read+0x0    \n"));
    // Its text is freed: no symbol names it any more.
    if (!contains(text, " [GONE]\n"))
        print(text);
    CHECK(contains(text, " [GONE]\n"));
    CHECK(count_of(text, "[GONE]") == 1);
    CHECK(param("init_probe_hits") == 1);

    // Counts grow with the reads; the jprobe saw each read's byte count and
    // the kretprobe each read's result.
    long hits = param("kprobe_hits"), jm = param("jprobe_matched"), rm = param("kretprobe_matched");
    CHECK(read_everywhere(cpus));
    long want = (long)cpus * READS;
    CHECK(param("kprobe_hits") - hits >= want);
    CHECK(param("kprobe_post_hits") >= param("kprobe_hits") - param("kprobe_misses") - 4);
    CHECK(param("jprobe_matched") - jm == want);
    CHECK(param("kretprobe_matched") - rm == want);
    CHECK(param("kretprobe_misses") == 0);

    // Globally disarmed: the log says so, the counts stand still.
    kmsg::mark();
    CHECK(read_file(ENABLED, text, sizeof(text)) == 2 && streq(text, "1\n"));
    CHECK(write_text_file(ENABLED, "0") == 1);
    CHECK(kmsg::find("Kprobes globally disabled"));
    CHECK(read_file(ENABLED, text, sizeof(text)) == 2 && streq(text, "0\n"));
    hits = param("kprobe_hits");
    jm = param("jprobe_matched");
    CHECK(read_everywhere(cpus));
    CHECK(param("kprobe_hits") == hits);
    CHECK(param("jprobe_matched") == jm);
    CHECK(write_text_file(ENABLED, "x") == -EINVAL);

    // Re-armed: exactly the probes that were enabled (the gone one stays
    // gone).
    kmsg::mark();
    CHECK(write_text_file(ENABLED, "1") == 1);
    CHECK(kmsg::find("Kprobes globally enabled"));
    CHECK(read_everywhere(cpus));
    CHECK(param("jprobe_matched") - jm == want);
    CHECK(param("kprobe_hits") - hits >= want);
    CHECK(read_file(LIST, text, sizeof(text)) > 0);
    CHECK(count_of(text, "[GONE]") == 1);
    CHECK(count_of(text, "[DISABLED]") == 0);

    // The functions that may never be probed, one range each.
    CHECK(read_file(BLACKLIST, text, sizeof(text)) > 0);
    CHECK(count_lines(text) >= 61);
    CHECK(contains(text, "\tdo_int3\n"));
    CHECK(contains(text, "perf_event_nmi_handler"));
    CHECK(contains(text, "perf_ibs_nmi_handler"));
    CHECK(contains(text, "\tget_kprobe\n"));
    CHECK(contains(text, "\tnotifier_call_chain\n"));
    CHECK(starts_with(text, "0x"));

    CHECK(delete_module("kprobe_test", O_NONBLOCK) == 0);
    CHECK(read_file(LIST, text, sizeof(text)) == 0);
    CHECK(read_everywhere(cpus));
    CHECK(!kernel_log_warned());
    return 0;
}

// Probes on another module's text: gone once that module unloads, then
// unregistered safely.
int probes_gone_with_their_module()
{
    CHECK(ready());
    long len = load_image("kprobe_target.ko");
    CHECK(len > 0);
    CHECK(init_module(image, (unsigned long)len, "") == 0);
    len = load_image("kprobe_test.ko");
    CHECK(len > 0);
    kmsg::mark();
    CHECK(init_module(image, (unsigned long)len, "symbol=kprobe_target_fn") == 0);
    CHECK(kmsg::find("kprobe_test: probes on kprobe_target_fn"));
    CHECK(read_file(LIST, text, sizeof(text)) > 0);
    CHECK(contains(text, "  k  kprobe_target_fn+0x0  kprobe_target \n"));
    CHECK(contains(text, "  j  kprobe_target_fn+0x0  kprobe_target \n"));
    CHECK(contains(text, "  r  kprobe_target_fn+0x0  kprobe_target \n"));
    CHECK(count_of(text, "[GONE]") == 1);

    CHECK(delete_module("kprobe_target", O_NONBLOCK) == 0);
    CHECK(read_file(LIST, text, sizeof(text)) > 0);
    if (count_of(text, "[GONE]") != 4)
        print(text);
    CHECK(count_lines(text) == 4);
    CHECK(count_of(text, "[GONE]") == 4);
    // Re-arming everything leaves the gone ones alone.
    CHECK(write_text_file(ENABLED, "0") == 1);
    CHECK(write_text_file(ENABLED, "1") == 1);
    CHECK(delete_module("kprobe_test", O_NONBLOCK) == 0);
    CHECK(read_file(LIST, text, sizeof(text)) == 0);
    CHECK(!kernel_log_warned());
    return 0;
}

} // namespace

CASES({"probes_on_vfs_read", probes_on_vfs_read}, {"probes_gone_with_their_module", probes_gone_with_their_module})
