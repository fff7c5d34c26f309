// The watchdog device files as user space sees them, over the test
// module wdt_test: its timer dog ("wdt_test timer", watchdog0 and the
// misc node /dev/watchdog; magic close, limits 1..60, keep-alive) and
// its plain dog ("wdt_test plain", watchdog1; no limits, no magic close,
// no keep-alive, a time-out setter that leaves the time-out at 0).
// Cases: magic close (one write "xV" against two writes, and the rows
// between), single open (also for openers that race), every command and
// its refusals, a close without the magic character that leaves the dog
// to expire, and -ENODEV after unregistration under an open file.  What
// the drivers saw is read back from the module's parameters.  (A held
// minor 130 is the kernel suite "watchdog"'s case: a module cannot take
// a misc minor here.)  And the hardware-monitoring class over the test
// module hwmon_test: the names it refuses, the "name" file only for a
// named chip, the driver's attributes beside it, and unloading.  Runs
// alone as the first process, as root.
#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/watchdog.h>

#include "runtime/kmsg.h"
#include "runtime/ulib.h"

namespace {

const char MODULE[] = "/lib/modules/3.16.0-9-vesk-686-pae/wdt_test.ko";
const char PARAMS[] = "/tmp/sys/module/wdt_test/parameters/";
const char CLASS[] = "/tmp/sys/class/watchdog/";

char *const BAD_ADDR = reinterpret_cast<char *>(0xc0000000);

long load_module(const char *options)
{
    long fd = sys_open(MODULE, O_RDONLY);
    if (fd < 0)
        return fd;
    long r = sys(__NR_finit_module, fd, L(options), 0);
    sys_close((int)fd);
    return r;
}

long unload_module() { return sys(__NR_delete_module, L("wdt_test"), 0); }

char path_buf[256];

long param(const char *name)
{
    return (long)read_number_file(join_into(path_buf, sizeof path_buf, PARAMS, name));
}

// The driver's calls since the last clear, without the newline and
// without the expiries (whether a slow run saw one is not the question).
const char *op_log()
{
    static char buf[80];
    long n = read_file(join_into(path_buf, sizeof path_buf, PARAMS, "log"), buf, sizeof buf);
    if (n < 0)
        return "?";
    int out = 0;
    for (long i = 0; i < n; i++)
        if (buf[i] != '\n' && buf[i] != 'E')
            buf[out++] = buf[i];
    buf[out] = '\0';
    return buf;
}

void clear_log() { write_text_file(join_into(path_buf, sizeof path_buf, PARAMS, "log"), "0"); }

// A node for /sys/class/watchdog/<name> at /tmp/<name>: 0 or the error.
long make_node(const char *name)
{
    char dev[32];
    long n = read_file(join_into(path_buf, sizeof path_buf, CLASS, name, "/dev"), dev, sizeof dev);
    if (n < 0)
        return n;
    unsigned long major = 0, minor = 0;
    const char *p = dev;
    while (*p >= '0' && *p <= '9')
        major = major * 10 + (unsigned long)(*p++ - '0');
    if (*p++ != ':')
        return -EINVAL;
    while (*p >= '0' && *p <= '9')
        minor = minor * 10 + (unsigned long)(*p++ - '0');
    const char *node = join_into(path_buf, sizeof path_buf, "/tmp/", name);
    sys_unlink(node);
    // The system call's encoding: the minor's low byte, 12 bits of
    // major, then the minor's upper bits.
    unsigned long encoded = (minor & 0xff) | (major << 8) | ((minor & ~0xfful) << 12);
    return sys(__NR_mknod, L(node), S_IFCHR | 0600, (long)encoded);
}

// The module loaded as the cases expect it (with `options`), its nodes
// made.
bool ready(const char *options = "")
{
    if (!sysfs_ready())
        return false;
    if (param("starts") < 0 && load_module(options) != 0)
        return false;
    return make_node("watchdog0") == 0 && make_node("watchdog1") == 0;
}

// The permission bits of a file, or the error of stat.
long mode_of(const char *path)
{
    struct stat64 st;
    long r = sys(__NR_stat64, L(path), L(&st));
    return r < 0 ? r : (long)(st.st_mode & 07777);
}

long open_dog(const char *node)
{
    long fd = sys_open(node, O_WRONLY);
    if (fd < 0 && fd != -EBUSY && fd != -ENODEV) {
        print(node);
        print_num("open", fd);
    }
    return fd;
}
long ioctl(long fd, unsigned int cmd, void *arg) { return sys(__NR_ioctl, fd, (long)cmd, L(arg)); }

// Stops a dog left running: the magic character, then close.
void stop_dog(const char *node)
{
    long fd = open_dog(node);
    if (fd >= 0) {
        sys_write((int)fd, "V", 1);
        sys_close((int)fd);
    }
}

int magic_close()
{
    CHECK(ready());
    struct chunk {
        const char *bytes;
        size_t len;
    };
    struct row {
        const char *what;
        chunk writes[2];
        int count;
        bool stops;
    };
    const row rows[] = {
        {"xV in one write", {{"xV", 2}}, 1, true},
        {"V then x", {{"V", 1}, {"x", 1}}, 2, false},
        {"x then V", {{"x", 1}, {"V", 1}}, 2, true},
        {"V then an empty write", {{"V", 1}, {"", 0}}, 2, true},
        {"no write", {}, 0, false},
        {"NUL pings", {{"\0\0", 2}}, 1, false},
    };
    for (const row &r : rows) {
        long stops = param("stops"), pings = param("pings");
        clear_log();
        kmsg::mark();
        long fd = open_dog("/tmp/watchdog0");
        CHECK(fd >= 0);
        long nonempty = 0;
        for (int i = 0; i < r.count; i++) {
            CHECK(sys_write((int)fd, r.writes[i].bytes, r.writes[i].len) == (long)r.writes[i].len);
            nonempty += r.writes[i].len != 0;
        }
        sys_close((int)fd);
        bool stopped = param("stops") == stops + 1;
        // A dog left running is pinged once more as the file goes.
        long want_pings = pings + nonempty + (r.stops ? 0 : 1);
        if (stopped != r.stops || param("pings") != want_pings) {
            print(r.what);
            print(op_log());
        }
        CHECK(stopped == r.stops);
        CHECK(param("pings") == want_pings);
        CHECK(kmsg::find("watchdog did not stop!") == !r.stops);
        // Stopped either way before the next row (a reopen starts it).
        stop_dog("/tmp/watchdog0");
        CHECK(param("stops") == stops + (r.stops ? 2 : 1));
    }
    return 0;
}

int single_open()
{
    CHECK(ready());
    long fd = open_dog("/tmp/watchdog0");
    CHECK(fd >= 0);
    // The misc node is the same watchdog.
    CHECK(open_dog("/tmp/watchdog0") == -EBUSY);
    CHECK(open_dog("/dev/watchdog") == -EBUSY);
    // Another watchdog opens meanwhile.
    long other = open_dog("/tmp/watchdog1");
    CHECK(other >= 0);
    sys_close((int)other);
    CHECK(sys_write((int)fd, "V", 1) == 1);
    sys_close((int)fd);
    // Closed, it opens again, through either node.
    fd = open_dog("/dev/watchdog");
    CHECK(fd >= 0);
    CHECK(sys_write((int)fd, "V", 1) == 1);
    sys_close((int)fd);
    return 0;
}

// Openers that race (on four CPUs, really at once): exactly one wins.
int go_pipe[2], result_pipe[2], close_pipe[2];

int racing_opener(long)
{
    char c;
    if (sys_read(go_pipe[0], &c, 1) != 1)
        return 2;
    long fd = open_dog("/tmp/watchdog0");
    char r = fd >= 0 ? 'o' : fd == -EBUSY ? 'b' : 'x';
    sys_write(result_pipe[1], &r, 1);
    if (fd >= 0) {
        // Held open until every loser has answered.
        if (sys_read(close_pipe[0], &c, 1) != 1)
            return 3;
        sys_write((int)fd, "V", 1);
        sys_close((int)fd);
    }
    return 0;
}

int racing_opens()
{
    CHECK(ready());
    constexpr int kOpeners = 4;
    CHECK(sys(__NR_pipe, L(go_pipe)) == 0);
    CHECK(sys(__NR_pipe, L(result_pipe)) == 0);
    CHECK(sys(__NR_pipe, L(close_pipe)) == 0);
    long stops = param("stops");
    long pids[kOpeners];
    for (long &pid : pids) {
        pid = spawn(racing_opener);
        CHECK(pid > 0);
    }
    CHECK(sys_write(go_pipe[1], "gggg", kOpeners) == kOpeners);
    int won = 0, busy = 0;
    for (int i = 0; i < kOpeners; i++) {
        char r;
        CHECK(sys_read(result_pipe[0], &r, 1) == 1);
        won += r == 'o';
        busy += r == 'b';
    }
    CHECK(sys_write(close_pipe[1], "c", 1) == 1);
    for (long pid : pids)
        CHECK(exited_with(reap(pid), 0));
    CHECK(won == 1);
    CHECK(busy == kOpeners - 1);
    CHECK(param("stops") == stops + 1);
    return 0;
}

int commands_of_the_timer_dog()
{
    CHECK(ready());
    long fd = open_dog("/tmp/watchdog0");
    CHECK(fd >= 0);

    struct watchdog_info info;
    memset(&info, 0xff, sizeof info);
    CHECK(ioctl(fd, WDIOC_GETSUPPORT, &info) == 0);
    CHECK(info.options == (WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE | WDIOF_KEEPALIVEPING));
    CHECK(info.firmware_version == 1);
    CHECK(streq(reinterpret_cast<const char *>(info.identity), "wdt_test timer"));

    struct row {
        unsigned int cmd;
        unsigned int in; // the argument written before the call
        long want;       // the call's result
        long out;        // the argument afterwards (-1: not checked)
        const char *log; // the driver's calls during it
    };
    const row rows[] = {
        {WDIOC_GETSTATUS, 0, 0, 0x1, ""},
        {WDIOC_GETBOOTSTATUS, 0, 0, 0x20, ""},
        {WDIOC_GETTIMEOUT, 0, 0, 30, ""},
        {WDIOC_SETTIMEOUT, 10, 0, 10, "OP"},
        {WDIOC_GETTIMEOUT, 0, 0, 10, ""},
        {WDIOC_SETTIMEOUT, 0, -EINVAL, -1, ""},
        {WDIOC_SETTIMEOUT, 61, -EINVAL, -1, ""},
        {WDIOC_SETTIMEOUT, 60, 0, 60, "OP"},
        {WDIOC_SETTIMEOUT, 30, 0, 30, "OP"},
        {WDIOC_KEEPALIVE, 0, 0, -1, "P"},
        {WDIOC_SETOPTIONS, WDIOS_DISABLECARD | WDIOS_ENABLECARD, 0, -1, "TS"},
        {WDIOC_SETOPTIONS, WDIOS_DISABLECARD, 0, -1, "T"},
        {WDIOC_SETOPTIONS, WDIOS_DISABLECARD, 0, -1, ""},   // already stopped
        {WDIOC_KEEPALIVE, 0, 0, -1, ""},                    // nothing to ping
        {WDIOC_SETOPTIONS, WDIOS_ENABLECARD, 0, -1, "S"},
        {WDIOC_SETOPTIONS, WDIOS_ENABLECARD, 0, -1, ""},    // already running
        {WDIOC_SETOPTIONS, 0, 0, -1, ""},
        {0x80045703, 0, -ENOTTY, -1, ""},
        {0x5401, 0, -ENOTTY, -1, ""},
    };
    for (const row &r : rows) {
        unsigned int arg = r.in;
        clear_log();
        long got = ioctl(fd, r.cmd, &arg);
        bool ok = got == r.want && (r.out < 0 || arg == (unsigned int)r.out) && streq(op_log(), r.log);
        if (!ok) {
            print_num("command", (long)r.cmd);
            print_num("argument", r.in);
            print_num("result", got);
            print_num("out", arg);
            print(op_log());
        }
        CHECK(ok);
    }
    // Time left counts down from the time-out.
    unsigned int left = 99;
    CHECK(ioctl(fd, WDIOC_GETTIMELEFT, &left) == 0);
    CHECK(left <= 30);

    // Bad addresses, in and out.
    CHECK(ioctl(fd, WDIOC_GETSUPPORT, BAD_ADDR) == -EFAULT);
    CHECK(ioctl(fd, WDIOC_SETTIMEOUT, BAD_ADDR) == -EFAULT);
    CHECK(ioctl(fd, WDIOC_GETTIMEOUT, BAD_ADDR) == -EFAULT);
    CHECK(ioctl(fd, WDIOC_SETOPTIONS, nullptr) == -EFAULT);
    CHECK(sys_write((int)fd, BAD_ADDR, 4) == -EFAULT);
    // Not seekable.
    CHECK(sys(__NR_lseek, fd, 0, 0) == -ESPIPE);

    CHECK(sys_write((int)fd, "V", 1) == 1);
    sys_close((int)fd);
    return 0;
}

int commands_of_the_plain_dog()
{
    CHECK(ready());
    long starts = param("plain_starts"), stops = param("plain_stops"), calls = param("plain_timeout_calls");
    long fd = open_dog("/tmp/watchdog1");
    CHECK(fd >= 0);
    CHECK(param("plain_starts") == starts + 1);

    struct row {
        unsigned int cmd;
        unsigned int in;
        long want;
        long out;
    };
    const row rows[] = {
        {WDIOC_GETSTATUS, 7, 0, 0},              // no status operation
        {WDIOC_GETBOOTSTATUS, 7, 0, 0},
        {WDIOC_GETTIMEOUT, 7, -EOPNOTSUPP, 7},   // no time-out known
        {WDIOC_SETTIMEOUT, 0, -EOPNOTSUPP, 0},   // reaches the driver, which keeps 0
        {WDIOC_SETTIMEOUT, 5000, -EOPNOTSUPP, 5000},
        {WDIOC_KEEPALIVE, 0, -EOPNOTSUPP, -1},
        {WDIOC_GETTIMELEFT, 7, -EOPNOTSUPP, 7},
    };
    for (const row &r : rows) {
        unsigned int arg = r.in;
        long got = ioctl(fd, r.cmd, &arg);
        if (got != r.want || (r.out >= 0 && arg != (unsigned int)r.out)) {
            print_num("command", (long)r.cmd);
            print_num("result", got);
        }
        CHECK(got == r.want);
        CHECK(r.out < 0 || arg == (unsigned int)r.out);
    }
    // Both settings reached the driver; each was followed by a ping,
    // which without a ping operation starts it again.
    CHECK(param("plain_timeout_calls") == calls + 2);
    CHECK(param("plain_starts") == starts + 3);
    // A write pings the same way.
    CHECK(sys_write((int)fd, "x", 1) == 1);
    CHECK(param("plain_starts") == starts + 4);
    // Without magic close, any close stops it.
    kmsg::mark();
    sys_close((int)fd);
    CHECK(param("plain_stops") == stops + 1);
    CHECK(!kmsg::find("watchdog did not stop!"));
    return 0;
}

// Left running, the dog goes off once its time-out passes without a ping.
int close_without_v_leaves_it_running()
{
    CHECK(ready());
    long fd = open_dog("/tmp/watchdog0");
    CHECK(fd >= 0);
    unsigned int t = 1;
    CHECK(ioctl(fd, WDIOC_SETTIMEOUT, &t) == 0);
    long expiries = param("expiries");
    kmsg::mark();
    sys_close((int)fd);
    CHECK(kmsg::find("watchdog did not stop!"));
    // Waiting for the event, with a bound that only means "hung".
    for (int i = 0; i < 1200 && param("expiries") == expiries; i++)
        sleep_ms(50);
    CHECK(param("expiries") == expiries + 1);
    fd = open_dog("/tmp/watchdog0");
    CHECK(fd >= 0);
    t = 30;
    CHECK(ioctl(fd, WDIOC_SETTIMEOUT, &t) == 0);
    CHECK(sys_write((int)fd, "V", 1) == 1);
    sys_close((int)fd);
    return 0;
}

int unregistered_under_an_open_file()
{
    CHECK(ready());
    long fd = open_dog("/tmp/watchdog0");
    CHECK(fd >= 0);
    // The open file pins the driver's module.
    CHECK(unload_module() < 0);
    CHECK(write_text_file(join_into(path_buf, sizeof path_buf, PARAMS, "unregister"), "1") > 0);
    char buf[16];
    CHECK(read_file(join_into(path_buf, sizeof path_buf, CLASS, "watchdog0/dev"), buf, sizeof buf) == -ENOENT);
    CHECK(open_dog("/dev/watchdog") == -ENODEV);

    clear_log();
    unsigned int arg = 10;
    struct row {
        unsigned int cmd;
        long want;
    };
    const row rows[] = {
        {WDIOC_KEEPALIVE, -ENODEV},  {WDIOC_GETSTATUS, -ENODEV},  {WDIOC_SETTIMEOUT, -ENODEV},
        {WDIOC_SETOPTIONS, -ENODEV}, {WDIOC_GETTIMELEFT, -ENODEV},
    };
    for (const row &r : rows) {
        arg = r.cmd == WDIOC_SETOPTIONS ? WDIOS_DISABLECARD : 10;
        long got = ioctl(fd, r.cmd, &arg);
        if (got != r.want)
            print_num("result", got);
        CHECK(got == r.want);
    }
    // A write still takes its bytes, but no ping reaches the driver.
    CHECK(sys_write((int)fd, "x", 1) == 1);
    CHECK(streq(op_log(), ""));
    kmsg::mark();
    sys_close((int)fd);
    CHECK(!kmsg::find("watchdog did not stop!"));
    CHECK(streq(op_log(), ""));
    CHECK(unload_module() == 0);
    CHECK(load_module("") == 0);
    return 0;
}

// ---- hardware monitoring

const char HWMON_MODULE[] = "/lib/modules/3.16.0-9-vesk-686-pae/hwmon_test.ko";
const char HWMON_CLASS[] = "/tmp/sys/class/hwmon/";
constexpr int MAX_HWMON = 32;

long load_hwmon()
{
    long fd = sys_open(HWMON_MODULE, O_RDONLY);
    if (fd < 0)
        return fd;
    long r = sys(__NR_finit_module, fd, L(""), 0);
    sys_close((int)fd);
    return r;
}

bool hwmon_ready()
{
    if (!sysfs_ready())
        return false;
    long fd = sys_open("/tmp/sys/module/hwmon_test", O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        sys_close((int)fd);
        return true;
    }
    return load_hwmon() == 0;
}

const char *hwmon_path(int n, const char *file)
{
    char num[12];
    static char buf[128];
    char dir[16];
    join_into(dir, sizeof dir, "hwmon", utoa((unsigned long)n, num));
    return join_into(buf, sizeof buf, HWMON_CLASS, dir, file);
}

bool hwmon_exists(int n) { return mode_of(hwmon_path(n, "")) >= 0; }

// The number of the chip whose name file reads `name` (null: the chip
// with no name file), or -1.
int find_chip(const char *name)
{
    for (int n = 0; n < MAX_HWMON; n++) {
        if (!hwmon_exists(n))
            continue;
        char buf[64];
        long len = read_file(hwmon_path(n, "/name"), buf, sizeof buf);
        if (!name && len == -ENOENT)
            return n;
        if (name && len > 0 && streq(buf, name))
            return n;
    }
    return -1;
}

int count_chips()
{
    int count = 0;
    for (int n = 0; n < MAX_HWMON; n++)
        count += hwmon_exists(n);
    return count;
}

int hwmon_refused_names()
{
    CHECK(hwmon_ready());
    struct row {
        const char *name;
        long want; // the write's result: its length, or the error
    };
    // (An empty name never reaches the driver through a write; the kernel
    // suite "hwmon" has it.)
    const row rows[] = {
        {"lm75", 4},          {"it8712", 6},         {"lm-75", -EINVAL}, {"lm*", -EINVAL},
        {"lm 75", -EINVAL},   {"lm\t75", -EINVAL},   {"lm\n75", -EINVAL}, {"-", -EINVAL},
    };
    const char *param_path = "/tmp/sys/module/hwmon_test/parameters/register_name";
    for (const row &r : rows) {
        int before = count_chips();
        long got = write_text_file(param_path, r.name);
        if (got != r.want) {
            print(r.name);
            print_num("wrote", got);
        }
        CHECK(got == r.want);
        CHECK(count_chips() == before + (r.want > 0 ? 1 : 0));
        if (r.want > 0) {
            char shown[32];
            join_into(shown, sizeof shown, r.name, "\n");
            int n = find_chip(shown);
            CHECK(n >= 0);
            CHECK(mode_of(hwmon_path(n, "/name")) == 0444);
        }
    }
    // Unloading takes every chip away.
    CHECK(sys(__NR_delete_module, L("hwmon_test"), 0) == 0);
    CHECK(find_chip("lm75\n") < 0);
    CHECK(load_hwmon() == 0);
    return 0;
}

int hwmon_chip_files()
{
    CHECK(hwmon_ready());
    int named = find_chip("tsensor\n");
    int bare = find_chip(nullptr);
    CHECK(named >= 0);
    CHECK(bare >= 0);
    char buf[32];
    CHECK(read_file(hwmon_path(named, "/temp1_input"), buf, sizeof buf) == 6);
    CHECK(streq(buf, "42000\n"));
    CHECK(mode_of(hwmon_path(named, "/name")) == 0444);
    CHECK(write_text_file(hwmon_path(named, "/name"), "other") < 0);
    // The chip without a name has no name file and none of the other's.
    CHECK(mode_of(hwmon_path(bare, "/name")) == -ENOENT);
    CHECK(mode_of(hwmon_path(bare, "/temp1_input")) == -ENOENT);
    // Reloaded, the lowest free numbers come back.
    CHECK(sys(__NR_delete_module, L("hwmon_test"), 0) == 0);
    CHECK(!hwmon_exists(named));
    CHECK(!hwmon_exists(bare));
    CHECK(mode_of(HWMON_CLASS) >= 0);
    CHECK(load_hwmon() == 0);
    CHECK(find_chip("tsensor\n") == named);
    CHECK(find_chip(nullptr) == bare);
    return 0;
}

} // namespace

CASES({"magic_close", magic_close}, {"single_open", single_open}, {"racing_opens", racing_opens},
      {"commands_of_the_timer_dog", commands_of_the_timer_dog},
      {"commands_of_the_plain_dog", commands_of_the_plain_dog},
      {"close_without_v_leaves_it_running", close_without_v_leaves_it_running},
      {"unregistered_under_an_open_file", unregistered_under_an_open_file},
      {"hwmon_refused_names", hwmon_refused_names}, {"hwmon_chip_files", hwmon_chip_files})
