// The blkio controller on the test block driver's disk 0 (CFQ on a
// single-queue disk whose requests take a while): weights shared between
// two reading groups, throttled bandwidth and operations measured in
// guest time, the limit files' lines, refused lines (a partition, an
// operation count that does not fit in 32 bits), and a group removed
// while its bios wait that still completes them.
#include "cgroup_mount.h"
#include "runtime/ulib.h"

#include <uapi/tovix/mount.h>
#include <uapi/tovix/sched.h>

#include <initializer_list>

namespace {

constexpr const char *kRoot = "/tmp/blkio";
char text[8192];
char devno[32];     // "major:minor" of tbd0
char partno[32];    // of tbd0p1
alignas(4096) char iobuf[64 * 1024];

long mount(const char *src, const char *dst, const char *type, unsigned long flags, const char *data = nullptr)
{
    return sys(__NR_mount, L(src), L(dst), L(type), (long)flags, L(data));
}
long sys_rmdir(const char *path) { return sys(__NR_rmdir, L(path)); }
long pread(int fd, void *b, size_t n, long off) { return sys(__NR_pread64, fd, L(b), (long)n, off, 0); }
long pwrite(int fd, const void *b, size_t n, long off) { return sys(__NR_pwrite64, fd, L(b), (long)n, off, 0); }

// A path under the hierarchy: kRoot/dir/file (file may be empty).
const char *cg_path(const char *dir, const char *file) { return cgroup_file(kRoot, dir, file); }

// "devno value" into a group's file: the write's result.
long write_line(const char *dir, const char *file, const char *dev, const char *value)
{
    char line[96];
    size_t n = strlen(dev);
    memcpy(line, dev, n);
    line[n++] = ' ';
    memcpy(line + n, value, strlen(value) + 1);
    return write_text_file(cg_path(dir, file), line);
}

bool read_dev_number(const char *name, char *out)
{
    char p[96] = "/tmp/sys/class/block/";
    size_t n = strlen(p);
    memcpy(p + n, name, strlen(name));
    memcpy(p + n + strlen(name), "/dev", 5);
    if (read_file(p, out, 32) <= 0)
        return false;
    for (char *c = out; *c; c++)
        if (*c == '\n')
            *c = 0;
    return true;
}

// The hierarchy with blkio alone, CFQ on the disk, a node for it.
bool setup()
{
    if (!sysfs_ready() || !proc_ready())
        return false;
    sys_mkdir(kRoot, 0755);
    long r = mount("cgroup", kRoot, "cgroup", 0, "blkio");
    if (r && r != -EBUSY)
        return false;
    if (write_text_file("/tmp/sys/block/tbd0/queue/scheduler", "cfq") < 0)
        return false;
    if (read_file("/tmp/sys/block/tbd0/queue/scheduler", text, sizeof text) <= 0 || !contains(text, "[cfq]"))
        return false;
    return read_dev_number("tbd0", devno) && read_dev_number("tbd0p1", partno) &&
           make_block_node("tbd0", "/tmp/tbd0") == 0;
}

int count_lines(const char *path)
{
    if (read_file(path, text, sizeof text) < 0)
        return -1;
    int n = 0;
    for (const char *p = text; *p; p++)
        n += *p == '\n';
    return n;
}

long join(const char *dir) { return write_number_file(cg_path(dir, "tasks"), sys_getpid()); }

// The value on the line "devno Total N" (or "devno N") of a file; -1 if none.
long long dev_value(const char *path, bool total)
{
    if (read_file(path, text, sizeof text) < 0)
        return -1;
    size_t n = strlen(devno);
    for (const char *p = text; *p;) {
        if (!memcmp(p, devno, n) && p[n] == ' ') {
            const char *q = p + n + 1;
            if (total) {
                if (!starts_with(q, "Total "))
                    goto next;
                q += 6;
            }
            if (*q < '0' || *q > '9')
                goto next;
            long long v = 0;
            while (*q >= '0' && *q <= '9')
                v = v * 10 + (*q++ - '0');
            return v;
        }
    next:
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return -1;
}

// Reads with O_DIRECT from `off` for `ms` of guest time (a reader of a
// weight case) or `bytes` in all: 0 when every read worked.
int direct_read(long off, long bytes, long ms, size_t chunk)
{
    long fd = sys_open("/tmp/tbd0", O_RDONLY | O_DIRECT);
    if (fd < 0)
        return 2;
    long start = clock_ms(), done = 0;
    while (bytes ? done < bytes : clock_ms() - start < ms) {
        long pos = off + (done % (4l << 20));
        if (pread((int)fd, iobuf, chunk, pos) != (long)chunk)
            return 3;
        done += (long)chunk;
    }
    sys_close((int)fd);
    return 0;
}

struct weight_reader {
    const char *group;
    long off;
};
weight_reader readers[2] = {{"heavy", 0}, {"light", 6l << 20}};

int weight_reader_fn(long i)
{
    if (join(readers[i].group) < 0)
        return 9;
    return direct_read(readers[i].off, 0, 3000, 16 * 1024);
}

// Two groups of weights 1000 and 500 read the disk at once: the device's
// bytes and time go about two to one.
int cfq_weights_share_the_disk()
{
    CHECK(setup());
    sys_mkdir(cg_path("heavy", ""), 0755);
    sys_mkdir(cg_path("light", ""), 0755);
    CHECK(write_number_file(cg_path("heavy", "blkio.weight"), 1000) >= 0);
    CHECK(write_number_file(cg_path("light", "blkio.weight"), 500) >= 0);
    CHECK(read_number_file(cg_path("light", "blkio.weight")) == 500);
    // Out of range, and the root's own weight file is its leaf weight.
    CHECK(write_number_file(cg_path("light", "blkio.weight"), 5) == -EINVAL);
    CHECK(write_number_file(cg_path("light", "blkio.weight"), 2000) == -EINVAL);
    CHECK(read_number_file(cg_path("", "blkio.weight")) == 1000);

    long pids[2];
    for (long i = 0; i < 2; i++)
        pids[i] = spawn(weight_reader_fn, i);
    for (long pid : pids)
        CHECK(exited_with(reap(pid), 0));

    long long bytes[2], time[2];
    for (int i = 0; i < 2; i++) {
        bytes[i] = dev_value(cg_path(readers[i].group, "blkio.io_service_bytes"), true);
        time[i] = dev_value(cg_path(readers[i].group, "blkio.time"), false);
        print_num(readers[i].group, bytes[i]);
        print_num("  time", time[i]);
        CHECK(bytes[i] > 0 && time[i] > 0);
    }
    CHECK(bytes[0] * 10 >= bytes[1] * 15 && bytes[0] * 10 <= bytes[1] * 27);
    CHECK(time[0] * 10 >= time[1] * 15 && time[0] * 10 <= time[1] * 27);
    // The parent's recursive view holds both; reset_stats clears a group's.
    CHECK(dev_value(cg_path("", "blkio.io_service_bytes_recursive"), true) >= bytes[0] + bytes[1]);
    CHECK(write_number_file(cg_path("light", "blkio.reset_stats"), 1) >= 0);
    CHECK(dev_value(cg_path("light", "blkio.io_service_bytes"), true) == 0);
    CHECK(dev_value(cg_path("light", "blkio.time"), false) == 0);

    // A per-device weight shows on its line; 0 takes it away.
    CHECK(write_line("light", "blkio.weight_device", devno, "200") >= 0);
    CHECK(dev_value(cg_path("light", "blkio.weight_device"), false) == 200);
    CHECK(write_line("light", "blkio.weight_device", devno, "0") >= 0);
    CHECK(dev_value(cg_path("light", "blkio.weight_device"), false) == -1);
    CHECK(write_line("light", "blkio.weight_device", devno, "5") == -EINVAL);
    CHECK(write_line("light", "blkio.weight_device", partno, "200") == -EINVAL);
    CHECK(sys_rmdir(cg_path("heavy", "")) == 0);
    CHECK(sys_rmdir(cg_path("light", "")) == 0);
    CHECK(!kernel_log_warned());
    return 0;
}

// A group's throttling statistics start counting once a work item has
// given it their per-CPU block, some time after the group's first limit:
// what it did before is not counted.  One small read at a time until one
// counts, then the counts start from zero.
int await_throttle_stats(const char *group)
{
    for (;;) {
        if (direct_read(0, 4096, 0, 4096))
            return 4;
        if (dev_value(cg_path(group, "blkio.throttle.io_serviced"), true) > 0)
            break;
        sleep_ms(1);
    }
    return write_number_file(cg_path(group, "blkio.reset_stats"), 1) >= 0 ? 0 : 5;
}

int bps_reader_fn(long)
{
    if (join("bps") < 0)
        return 9;
    if (int r = await_throttle_stats("bps"))
        return r;
    long start = clock_ms();
    int r = direct_read(0, 4l << 20, 0, 64 * 1024);
    long ms = clock_ms() - start;
    print_num("4 MiB at 1 MiB/s, ms", ms);
    if (r)
        return r;
    return ms >= 3800 && ms <= 4600 ? 0 : 20;
}

int iops_writer_fn(long)
{
    if (join("iops") < 0)
        return 9;
    if (int r = await_throttle_stats("iops"))
        return r;
    long fd = sys_open("/tmp/tbd0", O_RDWR | O_DIRECT);
    if (fd < 0)
        return 2;
    memset(iobuf, 0x5a, 4096);
    long start = clock_ms();
    for (int i = 0; i < 50; i++)
        if (pwrite((int)fd, iobuf, 4096, (8l << 20) + i * 4096l) != 4096)
            return 3;
    long ms = clock_ms() - start;
    print_num("50 writes at 10/s, ms", ms);
    sys_close((int)fd);
    return ms >= 4800 ? 0 : 21;
}

// Limits from the four files, measured in guest time; their lines, and the
// lines refused.
int throttle_limits_and_lines()
{
    CHECK(setup());
    sys_mkdir(cg_path("bps", ""), 0755);
    sys_mkdir(cg_path("iops", ""), 0755);

    CHECK(write_line("bps", "blkio.throttle.read_bps_device", devno, "1048576") >= 0);
    CHECK(dev_value(cg_path("bps", "blkio.throttle.read_bps_device"), false) == 1048576);
    CHECK(write_line("iops", "blkio.throttle.write_iops_device", devno, "10") >= 0);
    CHECK(dev_value(cg_path("iops", "blkio.throttle.write_iops_device"), false) == 10);

    CHECK(exited_with(reap(spawn(bps_reader_fn)), 0));
    CHECK(exited_with(reap(spawn(iops_writer_fn)), 0));
    // What went through the group is counted once per bio.
    CHECK(dev_value(cg_path("bps", "blkio.throttle.io_service_bytes"), true) == 4l << 20);
    CHECK(dev_value(cg_path("iops", "blkio.throttle.io_serviced"), true) == 50);

    struct {
        const char *file;
        const char *dev;
        const char *value;
        long want;
    } refused[] = {
        {"blkio.throttle.read_bps_device", partno, "1048576", -EINVAL},     // a partition
        {"blkio.throttle.read_iops_device", devno, "4294967296", -EINVAL},  // low 32 bits 0
        {"blkio.throttle.write_iops_device", devno, "4294967297", -EINVAL}, // too wide
        {"blkio.throttle.read_bps_device", devno, "", -EINVAL},             // no value
        {"blkio.throttle.read_bps_device", "1:3", "100", -EINVAL},          // not a disk
    };
    for (const auto &r : refused)
        CHECK(write_line("bps", r.file, r.dev, r.value) == r.want);
    // Nothing of the refused lines was stored: reads of the group go on.
    CHECK(dev_value(cg_path("bps", "blkio.throttle.read_iops_device"), false) == -1);
    CHECK(dev_value(cg_path("iops", "blkio.throttle.write_iops_device"), false) == 10);

    // 0 takes the limit away: the device's line goes.
    CHECK(write_line("bps", "blkio.throttle.read_bps_device", devno, "0") >= 0);
    CHECK(dev_value(cg_path("bps", "blkio.throttle.read_bps_device"), false) == -1);
    CHECK(write_line("iops", "blkio.throttle.write_iops_device", devno, "0") >= 0);
    CHECK(dev_value(cg_path("iops", "blkio.throttle.write_iops_device"), false) == -1);
    {
        // Without limits a read in the group goes at once.
        CHECK(join("bps") >= 0);
        CHECK(direct_read(0, 64 * 1024, 0, 4096) == 0);
        CHECK(write_number_file(cg_path("", "tasks"), sys_getpid()) >= 0);
    }
    CHECK(sys_rmdir(cg_path("bps", "")) == 0);
    CHECK(sys_rmdir(cg_path("iops", "")) == 0);

    // A line for a nested group makes its parent's group on the disk first:
    // the parent's statistics list the disk.
    sys_mkdir(cg_path("outer", ""), 0755);
    sys_mkdir(cg_path("outer/inner", ""), 0755);
    CHECK(dev_value(cg_path("outer", "blkio.throttle.io_serviced"), true) == -1);
    CHECK(write_line("outer/inner", "blkio.throttle.read_bps_device", devno, "2097152") >= 0);
    CHECK(dev_value(cg_path("outer", "blkio.throttle.io_serviced"), true) == 0);
    CHECK(dev_value(cg_path("outer", "blkio.throttle.read_bps_device"), false) == -1);
    CHECK(dev_value(cg_path("outer/inner", "blkio.throttle.read_bps_device"), false) == 2097152);
    CHECK(sys_rmdir(cg_path("outer/inner", "")) == 0);
    CHECK(sys_rmdir(cg_path("outer", "")) == 0);
    CHECK(!kernel_log_warned());
    return 0;
}

// Readers whose first read waits in a group: the group, how many reads.
struct parked_reader {
    const char *group;
    int reads;
};
const parked_reader parked_readers[] = {{"parked", 2}, {"relimit", 1}};

int parked_reader_fn(long i)
{
    if (join(parked_readers[i].group) < 0)
        return 9;
    long fd = sys_open("/tmp/tbd0", O_RDONLY | O_DIRECT);
    if (fd < 0)
        return 2;
    for (int r = 0; r < parked_readers[i].reads; r++)
        if (pread((int)fd, iobuf, 4096, r * 4096l) != 4096)
            return 3;
    return 0;
}

// True once the task sleeps uninterruptibly (its bio waits).
bool wait_task_in_io(long pid)
{
    char p[48] = "/proc/";
    utoa((unsigned long)pid, p + 6);
    memcpy(p + strlen(p), "/stat", 6);
    for (int i = 0; i < 200000; i++) {
        if (read_file(p, text, sizeof text) <= 0)
            return false;
        const char *c = text;
        while (*c && *c != ')')
            c++;
        if (c[0] == ')' && c[2] == 'D')
            return true;
        sys_yield();
    }
    return false;
}

// A group removed while its bio is parked: the bio still completes, and
// the group's records go only after it.
int removed_group_completes_parked_bios()
{
    CHECK(setup());
    sys_mkdir(cg_path("parked", ""), 0755);
    CHECK(write_line("parked", "blkio.throttle.read_iops_device", devno, "1") >= 0);
    long pid = spawn(parked_reader_fn, 0);
    CHECK(pid > 0);
    CHECK(wait_task_in_io(pid));
    // The reader leaves the group; the group goes while its bio waits.
    CHECK(write_number_file(cg_path("", "tasks"), pid) >= 0);
    CHECK(sys_rmdir(cg_path("parked", "")) == 0);
    CHECK(exited_with(reap(pid), 0));
    CHECK(!kernel_log_warned());
    return 0;
}

int idle_forever(void *)
{
    for (;;)
        sys_pause();
}

int idle_process(long) { return idle_forever(nullptr); }

// One I/O context shared by two tasks cannot be split between groups;
// a process of its own moves.
int shared_io_context_stays()
{
    CHECK(setup());
    sys_mkdir(cg_path("io", ""), 0755);
    // The context exists once this task has done block I/O.
    CHECK(direct_read(0, 4096, 0, 4096) == 0);
    static char stack[16384];
    long tid = spawn_thread(idle_forever, nullptr, stack, sizeof stack, CLONE_IO);
    CHECK(tid > 0);
    CHECK(write_number_file(cg_path("io", "tasks"), tid) == -EINVAL);
    CHECK(join("io") == -EINVAL);
    CHECK(count_lines(cg_path("io", "tasks")) == 0);
    long pid = spawn(idle_process);
    CHECK(pid > 0);
    CHECK(write_number_file(cg_path("io", "tasks"), pid) >= 0);
    sys_kill((int)pid, SIGKILL);
    CHECK(reap(pid) >= 0);
    CHECK(sys_rmdir(cg_path("io", "")) == 0);
    return 0;
}

// A limit written while a bio waits applies at once: taken away, the bio
// goes now instead of after its second.
int new_limit_applies_to_parked_bios()
{
    CHECK(setup());
    sys_mkdir(cg_path("relimit", ""), 0755);
    CHECK(write_line("relimit", "blkio.throttle.read_iops_device", devno, "1") >= 0);
    long pid = spawn(parked_reader_fn, 1);
    CHECK(pid > 0);
    CHECK(wait_task_in_io(pid));
    long start = clock_ms();
    CHECK(write_line("relimit", "blkio.throttle.read_iops_device", devno, "0") >= 0);
    CHECK(exited_with(reap(pid), 0));
    long ms = clock_ms() - start;
    print_num("parked read after the limit went, ms", ms);
    CHECK(ms < 500);
    CHECK(sys_rmdir(cg_path("relimit", "")) == 0);
    CHECK(!kernel_log_warned());
    return 0;
}

const user_case cases[] = {
    {"throttle_limits_and_lines", throttle_limits_and_lines},
    {"removed_group_completes_parked_bios", removed_group_completes_parked_bios},
    {"new_limit_applies_to_parked_bios", new_limit_applies_to_parked_bios},
    {"cfq_weights_share_the_disk", cfq_weights_share_the_disk},
    {"shared_io_context_stays", shared_io_context_stays},
};

} // namespace

int main(int argc, char **argv, char **) { run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv); }
