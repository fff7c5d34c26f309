// /dev/mcelog and the machinecheck sysfs files as user space sees them, on
// a boot with "mce=2,500 mce=dont_log_ce mce=bogus" and two CPUs: the
// open, read, poll and ioctl rules, the attributes of every CPU's device
// and what writing them does, and the boot option's values.
#include "../runtime/kmsg.h"
#include "../runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/x86/mce.h>

namespace {

constexpr const char *kDev = "/dev/mcelog";
constexpr const char *kSys = "/tmp/sys/devices/system/machinecheck/machinecheck";

struct user_pollfd {
    int fd;
    short events;
    short revents;
};

long ioctl(long fd, unsigned long cmd, long arg) { return sys(__NR_ioctl, fd, (long)cmd, arg); }

// A file of CPU cpu's device, or its error.
long read_attr(int cpu, const char *name, char *buf, size_t size)
{
    char path[128], num[4] = {(char)('0' + cpu), 0, 0, 0};
    join_into(path, sizeof(path), kSys, num, "/");
    join_into(path, sizeof(path), path, name);
    return read_file(path, buf, size);
}

long write_attr(int cpu, const char *name, const char *text)
{
    char path[128], num[4] = {(char)('0' + cpu), 0, 0, 0};
    join_into(path, sizeof(path), kSys, num, "/");
    join_into(path, sizeof(path), path, name);
    return write_text_file(path, text);
}

bool attr_is(int cpu, const char *name, const char *want)
{
    char buf[256];
    if (read_attr(cpu, name, buf, sizeof(buf)) < 0)
        return false;
    if (!streq(buf, want)) {
        print(name);
        print(": ");
        print(buf);
        print("\n");
        return false;
    }
    return true;
}

int open_rules()
{
    long a = sys_open(kDev, O_RDONLY);
    CHECK(a >= 0);
    long b = sys_open(kDev, O_RDONLY);
    CHECK(b >= 0);
    // Exclusive only when nobody else has it open.
    CHECK(sys_open(kDev, O_RDONLY | O_EXCL) == -EBUSY);
    sys_close((int)a);
    sys_close((int)b);
    long x = sys_open(kDev, O_RDONLY | O_EXCL);
    CHECK(x >= 0);
    CHECK(sys_open(kDev, O_RDONLY) == -EBUSY);
    CHECK(sys_open(kDev, O_RDONLY | O_EXCL) == -EBUSY);
    sys_close((int)x);
    // Closing the exclusive opener frees the device for everyone.
    long c = sys_open(kDev, O_RDONLY);
    CHECK(c >= 0);
    sys_close((int)c);
    return 0;
}

int read_rules()
{
    long fd = sys_open(kDev, O_RDONLY);
    CHECK(fd >= 0);
    static char buf[MCE_LOG_LEN * sizeof(struct mce) + 64];
    // The log is read whole or not at all.
    const long sizes[] = {0, 1, sizeof(struct mce), MCE_LOG_LEN * sizeof(struct mce) - 1};
    for (long s : sizes)
        CHECK(sys_read((int)fd, buf, (size_t)s) == -EINVAL);
    // No store here, no error on this boot: an empty log reads as 0 bytes.
    CHECK(sys_read((int)fd, buf, MCE_LOG_LEN * sizeof(struct mce)) == 0);
    CHECK(sys_read((int)fd, buf, sizeof(buf)) == 0);
    CHECK(sys_read((int)fd, (void *)16, MCE_LOG_LEN * sizeof(struct mce)) == 0);
    // Not seekable.
    CHECK(sys(__NR_lseek, fd, 0, 0) == -ESPIPE);
    // Writes need an injector, and none is there.
    sys_close((int)fd);
    fd = sys_open(kDev, O_RDWR);
    CHECK(fd >= 0);
    CHECK(sys_write((int)fd, buf, sizeof(struct mce)) == -EINVAL);
    sys_close((int)fd);
    return 0;
}

int poll_rules()
{
    long fd = sys_open(kDev, O_RDONLY);
    CHECK(fd >= 0);
    user_pollfd p = {(int)fd, POLLIN | POLLRDNORM, 0};
    // Nothing logged, no store: not readable, now or after a wait.
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 0);
    CHECK(p.revents == 0);
    CHECK(sys(__NR_poll, L(&p), 1, 50) == 0);
    sys_close((int)fd);
    return 0;
}

int ioctl_rules()
{
    long fd = sys_open(kDev, O_RDONLY);
    CHECK(fd >= 0);
    struct {
        unsigned long cmd;
        int want;
    } const cases[] = {
        {MCE_GET_RECORD_LEN, (int)sizeof(struct mce)},
        {MCE_GET_LOG_LEN, MCE_LOG_LEN},
        {MCE_GETCLEAR_FLAGS, 0},
    };
    for (const auto &c : cases) {
        int v = -1;
        CHECK(ioctl(fd, c.cmd, L(&v)) == 0);
        CHECK(v == c.want);
        CHECK(ioctl(fd, c.cmd, 16) == -EFAULT);
    }
    CHECK(sizeof(struct mce) == 88);
    CHECK(ioctl(fd, 0x80044D04u, L(&fd)) == -ENOTTY);
    CHECK(ioctl(fd, 0x4D01, L(&fd)) == -ENOTTY);
    // Without CAP_SYS_ADMIN every request is refused, known or not.
    int st = in_child(
        [](void *arg) -> int {
            long f = *(long *)arg;
            if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
                return 10;
            int v = -1;
            if (ioctl(f, MCE_GET_RECORD_LEN, L(&v)) != -EPERM || v != -1)
                return 11;
            if (ioctl(f, 0x80044D04u, L(&v)) != -EPERM)
                return 12;
            return 0;
        },
        &fd);
    CHECK(exited_with(st, 0));
    sys_close((int)fd);
    return 0;
}

int sysfs_files()
{
    CHECK(sysfs_ready());
    // "mce=2,500" and "mce=dont_log_ce" on the command line; this Intel
    // model keeps a set rendezvous time-out and writes bank 0.
    for (int cpu = 0; cpu < 2; cpu++) {
        CHECK(attr_is(cpu, "tolerant", "2\n"));
        CHECK(attr_is(cpu, "check_interval", "300\n"));
        CHECK(attr_is(cpu, "trigger", "\n"));
        CHECK(attr_is(cpu, "monarch_timeout", "500\n"));
        CHECK(attr_is(cpu, "dont_log_ce", "1\n"));
        CHECK(attr_is(cpu, "ignore_ce", "0\n"));
        CHECK(attr_is(cpu, "cmci_disabled", "0\n"));
        const char *banks[] = {"bank0", "bank1", "bank9"};
        for (const char *b : banks)
            CHECK(attr_is(cpu, b, "ffffffffffffffff\n"));
    }
    char buf[64];
    CHECK(read_attr(0, "bank10", buf, sizeof(buf)) == -ENOENT);
    CHECK(read_attr(2, "tolerant", buf, sizeof(buf)) == -ENOENT);
    return 0;
}

int sysfs_writes()
{
    CHECK(sysfs_ready());
    // One device's write is every device's setting.
    CHECK(write_attr(0, "tolerant", "3") == 1);
    CHECK(attr_is(1, "tolerant", "3\n"));
    CHECK(write_attr(0, "tolerant", "2") == 1);
    CHECK(write_attr(0, "tolerant", "x") == -EINVAL);
    CHECK(write_attr(1, "monarch_timeout", "700") == 3);
    CHECK(attr_is(0, "monarch_timeout", "700\n"));
    CHECK(write_attr(1, "monarch_timeout", "500") == 3);
    CHECK(write_attr(0, "dont_log_ce", "0") == 1);
    CHECK(attr_is(1, "dont_log_ce", "0\n"));
    CHECK(write_attr(0, "dont_log_ce", "1") == 1);

    // The trigger path loses its newline, and the write counts it.
    CHECK(write_attr(0, "trigger", "/bin/mcetrig\n") == 13);
    CHECK(attr_is(1, "trigger", "/bin/mcetrig\n"));
    CHECK(write_attr(0, "trigger", "\n") == 1);
    CHECK(attr_is(0, "trigger", "\n"));

    // Bank masks: any base, restarted polling, -EINVAL for no number.
    CHECK(write_attr(0, "bank1", "0") == 1);
    CHECK(attr_is(1, "bank1", "0\n"));
    CHECK(write_attr(0, "bank1", "0x1f") == 4);
    CHECK(attr_is(0, "bank1", "1f\n"));
    CHECK(write_attr(0, "bank1", "017") == 3);
    CHECK(attr_is(0, "bank1", "f\n"));
    CHECK(write_attr(0, "bank1", "zz") == -EINVAL);
    CHECK(attr_is(0, "bank1", "f\n"));
    CHECK(write_attr(0, "bank1", "0xffffffffffffffff") == 18);
    CHECK(attr_is(0, "bank1", "ffffffffffffffff\n"));

    // The same truth value twice changes nothing and takes the whole write.
    const char *knobs[] = {"ignore_ce", "cmci_disabled"};
    for (const char *k : knobs) {
        CHECK(write_attr(0, k, "1") == 1);
        CHECK(write_attr(1, k, "5") == 1);
        CHECK(attr_is(0, k, "1\n"));
        CHECK(write_attr(0, k, "0") == 1);
        CHECK(write_attr(0, k, "0") == 1);
        CHECK(attr_is(1, k, "0\n"));
        CHECK(write_attr(0, k, "on") == -EINVAL);
    }

    // Polling stopped and started again.
    CHECK(write_attr(0, "check_interval", "0") == 1);
    CHECK(attr_is(1, "check_interval", "0\n"));
    CHECK(write_attr(0, "check_interval", "300") == 3);
    CHECK(attr_is(1, "check_interval", "300\n"));
    CHECK(!kernel_log_warned());
    return 0;
}

// Whether this boot runs on the store the panic boot wrote.
bool on_panic_store()
{
    static char cmdline[1024];
    return read_file("/proc/cmdline", cmdline, sizeof(cmdline)) > 0 && contains(cmdline, "mcectl_store=panic");
}

// The record the previous boot's machine-check panic kept comes first,
// one per read, and is erased once read; the next read goes on to the
// (empty) log.  On the other boot there is no store, which reads as empty.
int store_first()
{
    if (!on_panic_store())
        return 0;
    long fd = sys_open(kDev, O_RDONLY);
    CHECK(fd >= 0);
    user_pollfd p = {(int)fd, POLLIN | POLLRDNORM, 0};
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 1);
    CHECK(p.revents == (POLLIN | POLLRDNORM));
    static char buf[MCE_LOG_LEN * sizeof(struct mce)];
    // A kept record needs room for one record only.
    CHECK(sys_read((int)fd, buf, sizeof(struct mce) - 1) == -EINVAL);
    CHECK(sys_read((int)fd, buf, sizeof(buf)) == (long)sizeof(struct mce));
    struct mce m;
    memcpy(&m, buf, sizeof(m));
    CHECK(m.status == 0xb200000000000000ULL);
    CHECK(m.bank == 4);
    CHECK(m.mcgstatus == 0x5);
    CHECK(m.extcpu == 0);
    CHECK(sys_read((int)fd, buf, sizeof(buf)) == 0);
    // The store still holds another writer's record, but reading from
    // the store is over.
    p.revents = 0;
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 0);
    sys_close((int)fd);
    return 0;
}

// A CPU that goes away takes its device along; coming back brings it back,
// with the same settings.
int hotplug()
{
    CHECK(sysfs_ready());
    const char *online = "/tmp/sys/devices/system/cpu/cpu1/online";
    char buf[64];
    CHECK(write_attr(0, "tolerant", "3") == 1);
    CHECK(write_text_file(online, "0") == 1);
    CHECK(read_attr(1, "tolerant", buf, sizeof(buf)) == -ENOENT);
    CHECK(attr_is(0, "tolerant", "3\n"));
    CHECK(write_text_file(online, "1") == 1);
    CHECK(attr_is(1, "tolerant", "3\n"));
    CHECK(attr_is(1, "bank9", "ffffffffffffffff\n"));
    CHECK(write_attr(1, "tolerant", "2") == 1);
    // Settings that restart polling reach the CPU that came back.
    CHECK(write_attr(1, "check_interval", "300") == 3);
    CHECK(!kernel_log_warned());
    return 0;
}

int boot_option()
{
    // An unknown value is reported and changes nothing (the sysfs case
    // shows the settings the known ones made).
    kmsg::reader() = sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    CHECK(kmsg::reader() >= 0);
    CHECK(kmsg::find("mce: mce argument bogus ignored. Please use /sys"));
    CHECK(kmsg::find("mce: CPU supports 10 MCE banks"));
    return 0;
}

} // namespace

CASES({"store_first", store_first}, {"open_rules", open_rules}, {"read_rules", read_rules}, {"poll_rules", poll_rules},
      {"ioctl_rules", ioctl_rules}, {"sysfs_files", sysfs_files}, {"sysfs_writes", sysfs_writes}, {"hotplug", hotplug},
      {"boot_option", boot_option})
