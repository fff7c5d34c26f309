// The real-time clock rtc0 (the CMOS clock) as user space sees it:
// /dev/rtc0's ioctls and their refusals, events read, polled and signalled,
// the sysfs files (wakealarm's rows among them), /proc/driver/rtc, the
// nvram file, and the alarm clocks (8 and 9) with the suspend they may
// refuse.  Every wait is for the event itself; the case's alarm is only
// the "hung" bound.
#include <initializer_list>

#include "runtime/ulib.h"
#include <uapi/tovix/poll.h>
#include <uapi/tovix/rtc.h>
#include <uapi/tovix/sigevent.h>

namespace {

const char dev[] = "/tmp/rtc0";
const char sysdir[] = "/tmp/sys/class/rtc/rtc0/";

// The node of rtc0, made from the number its sysfs "dev" file shows (the
// major is chosen at boot).
bool make_node()
{
    static bool made;
    if (made)
        return true;
    if (!sysfs_ready())
        return false;
    char buf[32];
    if (read_file("/tmp/sys/class/rtc/rtc0/dev", buf, sizeof buf) <= 0)
        return false;
    unsigned long major = 0, minor = 0;
    const char *p = buf;
    while (*p >= '0' && *p <= '9')
        major = major * 10 + (unsigned long)(*p++ - '0');
    if (*p++ != ':')
        return false;
    while (*p >= '0' && *p <= '9')
        minor = minor * 10 + (unsigned long)(*p++ - '0');
    unsigned long devnum = (major << 8) | (minor & 0xff) | ((minor & ~0xfful) << 12);
    long err = sys(__NR_mknod, L(dev), 0020000 | 0600, (long)devnum);
    made = err == 0 || err == -EEXIST;
    return made;
}

long open_rtc(int flags = O_RDONLY)
{
    if (!make_node())
        return -ENODEV;
    return sys_open(dev, flags);
}

struct pollfd_user {
    int fd;
    short events;
    short revents;
};

struct itimerspec_user {
    timespec interval;
    timespec value;
};

constexpr int CLOCK_REALTIME_ALARM_ID = 8;
constexpr int CLOCK_BOOTTIME_ALARM_ID = 9;

long ioc(int fd, unsigned int cmd, long arg) { return sys(__NR_ioctl, fd, (long)cmd, arg); }
template <typename T> long ioc(int fd, unsigned int cmd, T *arg) { return ioc(fd, cmd, L(arg)); }

long poll_one(int fd, int timeout_ms)
{
    pollfd_user p = {fd, POLLIN | POLLRDNORM, 0};
    long n = sys(__NR_poll, L(&p), 1, timeout_ms);
    return n > 0 ? p.revents : n;
}

// The next event word (blocking), or the read's error.
long read_word(int fd)
{
    u32 word = 0;
    long n = sys_read(fd, &word, sizeof word);
    return n == 4 ? (long)word : (n < 0 ? n : -EIO);
}

long rtc_seconds(int fd)
{
    rtc_time tm = {};
    long err = ioc(fd, RTC_REQ_READ_TIME, &tm);
    if (err)
        return err;
    // Days from the civil date (month 1-12), as the kernel counts them.
    long y = tm.tm_year + 1900, m = tm.tm_mon + 1;
    if (m <= 2) {
        m += 12;
        y -= 1;
    }
    long days = y * 365 + y / 4 - y / 100 + y / 400 + (153 * (m - 3) + 2) / 5 + tm.tm_mday - 1 - 719468;
    return ((days * 24 + tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec;
}

// Drops root (and every capability) for the rest of the process.
bool become_user() { return sys(__NR_setresuid, 1000, 1000, 1000) == 0; }

int user_refusals(long fd)
{
    if (!become_user())
        return 90;
    rtc_time tm = {};
    CHECK(ioc((int)fd, RTC_REQ_READ_TIME, &tm) == 0);
    CHECK(ioc((int)fd, RTC_REQ_SET_TIME, &tm) == -EACCES);
    CHECK(ioc((int)fd, RTC_REQ_SET_FREQ, 128) == -EACCES);
    CHECK(ioc((int)fd, RTC_REQ_SET_FREQ, 64) == 0);
    return 0;
}

int device_ioctls_and_refusals()
{
    long fd = open_rtc();
    CHECK(fd >= 0);
    CHECK(open_rtc() == -EBUSY);
    u32 word = 0;
    CHECK(sys_read((int)fd, &word, 3) == -EINVAL);

    rtc_time tm = {};
    CHECK(ioc((int)fd, RTC_REQ_READ_TIME, &tm) == 0);
    CHECK(tm.tm_year >= 70 && tm.tm_mon >= 0 && tm.tm_mon <= 11);
    CHECK(ioc((int)fd, RTC_REQ_SET_TIME, &tm) == 0);  // root writes the time it read
    rtc_time april31 = tm;
    april31.tm_mon = 3;
    april31.tm_mday = 31;
    CHECK(ioc((int)fd, RTC_REQ_SET_TIME, &april31) == -EINVAL);

    struct {
        long freq;
        long want;
    } freqs[] = {{0, -EINVAL}, {8193, -EINVAL}, {128, 0}, {64, 0}};
    for (auto &r : freqs)
        CHECK(ioc((int)fd, RTC_REQ_SET_FREQ, r.freq) == r.want);
    u32 freq = 0;
    CHECK(ioc((int)fd, RTC_REQ_READ_FREQ, &freq) == 0 && freq == 64);

    // Copies to or from a bad address fail without effect.
    for (unsigned int cmd : {RTC_REQ_READ_TIME, RTC_REQ_SET_TIME, RTC_REQ_READ_ALARM_TIME, RTC_REQ_SET_ALARM_TIME,
                             RTC_REQ_READ_FREQ, RTC_REQ_SET_WAKE_ALARM, RTC_REQ_READ_WAKE_ALARM})
        CHECK(ioc((int)fd, cmd, 16L) == -EFAULT);
    CHECK(ioc((int)fd, 0x70ffu, 0L) == -ENOTTY);

    // The wake alarm round trip, then disarmed.
    rtc_wkalrm w = {};
    w.enabled = 0;
    w.time = tm;
    w.time.tm_mday = 1;
    w.time.tm_year += 1;
    CHECK(ioc((int)fd, RTC_REQ_SET_WAKE_ALARM, &w) == 0);
    rtc_wkalrm back = {};
    CHECK(ioc((int)fd, RTC_REQ_READ_WAKE_ALARM, &back) == 0);
    CHECK(back.enabled == 0 && back.time.tm_year == w.time.tm_year && back.time.tm_mday == 1);

    CHECK(in_child([](void *p) { return user_refusals((long)p); }, (void *)fd) == 0);

    // Non-blocking and nothing pending.
    CHECK(sys(__NR_fcntl64, fd, F_SETFL, O_NONBLOCK) == 0);
    CHECK(sys_read((int)fd, &word, 4) == -EAGAIN);
    CHECK(poll_one((int)fd, 0) == 0);
    sys_close((int)fd);
    return 0;
}

int update_and_periodic_events()
{
    long fd = open_rtc();
    CHECK(fd >= 0);
    CHECK(ioc((int)fd, RTC_REQ_UPDATE_ON, 0L) == 0);
    long first = read_word((int)fd);
    CHECK(first > 0 && (first & 0xff) == 0x90);
    // Two more seconds pass on the clock itself before the next read.
    long start = rtc_seconds((int)fd);
    CHECK(start > 0);
    while (rtc_seconds((int)fd) < start + 3)
        sys_yield();
    long two = read_word((int)fd);
    CHECK((two & 0xff) == 0x90 && (two >> 8) >= 2);
    CHECK(ioc((int)fd, RTC_REQ_UPDATE_OFF, 0L) == 0);
    // What was pending is dropped by a non-blocking drain.
    CHECK(sys(__NR_fcntl64, fd, F_SETFL, O_NONBLOCK) == 0);
    read_word((int)fd);
    CHECK(sys(__NR_fcntl64, fd, F_SETFL, 0) == 0);

    // 64 Hz: periodic words until 64 events are counted.
    CHECK(ioc((int)fd, RTC_REQ_SET_FREQ, 64L) == 0);
    CHECK(ioc((int)fd, RTC_REQ_PERIODIC_ON, 0L) == 0);
    long events = 0;
    while (events < 64) {
        long w = read_word((int)fd);
        CHECK(w > 0 && (w & 0xff) == 0xC0);
        events += w >> 8;
    }
    CHECK(ioc((int)fd, RTC_REQ_PERIODIC_OFF, 0L) == 0);
    sys_close((int)fd);
    return 0;
}

volatile int sigio_seen;
void on_sigio(int) { sigio_seen = sigio_seen + 1; }

int alarm_poll_and_sigio()
{
    long fd = open_rtc();
    CHECK(fd >= 0);
    // An alarm two seconds ahead, as a time of day (tomorrow's date when
    // it wraps past midnight).
    long now = rtc_seconds((int)fd);
    CHECK(now > 0);
    long then = now + 2;
    rtc_time a = {};
    a.tm_hour = (int)(then / 3600 % 24);
    a.tm_min = (int)(then / 60 % 60);
    a.tm_sec = (int)(then % 60);
    CHECK(ioc((int)fd, RTC_REQ_SET_ALARM_TIME, &a) == 0);
    CHECK(ioc((int)fd, RTC_REQ_ALARM_ON, 0L) == 0);
    long ready = poll_one((int)fd, 60000);
    if (ready != (POLLIN | POLLRDNORM))
        print_num("poll", ready);
    CHECK(ready == (POLLIN | POLLRDNORM));
    long w = read_word((int)fd);
    CHECK((w & 0xff) == 0xA0 && (w >> 8) == 1);
    CHECK(ioc((int)fd, RTC_REQ_ALARM_OFF, 0L) == 0);

    // SIGIO on an update event.
    CHECK(set_handler(SIGIO, reinterpret_cast<void *>(on_sigio), 0) == 0);
    CHECK(sys(__NR_fcntl64, fd, F_SETOWN, sys_getpid()) == 0);
    CHECK(sys(__NR_fcntl64, fd, F_SETFL, FASYNC) == 0);
    CHECK(ioc((int)fd, RTC_REQ_UPDATE_ON, 0L) == 0);
    while (!sigio_seen)
        sys_yield();
    CHECK(ioc((int)fd, RTC_REQ_UPDATE_OFF, 0L) == 0);
    sys_close((int)fd);
    return 0;
}

long sysfs_read(const char *name, char *buf, size_t size)
{
    char path[160];
    return read_file(join_into(path, sizeof path, sysdir, name), buf, size);
}

long sysfs_write(const char *name, const char *text)
{
    char path[160];
    return write_text_file(join_into(path, sizeof path, sysdir, name), text);
}

int sysfs_files()
{
    CHECK(sysfs_ready());
    char buf[128];
    CHECK(sysfs_read("name", buf, sizeof buf) > 1);
    CHECK(sysfs_read("date", buf, sizeof buf) == 11 && buf[4] == '-' && buf[7] == '-');
    CHECK(sysfs_read("time", buf, sizeof buf) == 9 && buf[2] == ':' && buf[5] == ':');
    CHECK(sysfs_read("since_epoch", buf, sizeof buf) > 9);
    CHECK(sysfs_read("hctosys", buf, sizeof buf) == 2 && streq(buf, "1\n"));
    CHECK(sysfs_read("max_user_freq", buf, sizeof buf) == 3 && streq(buf, "64\n"));

    struct {
        const char *file;
        const char *text;
        long ret;
    } rows[] = {
        {"max_user_freq", "4095", 4},
        {"max_user_freq", "4096", -EINVAL},
        {"max_user_freq", "0", -EINVAL},
        {"max_user_freq", "64", 2},
        {"wakealarm", "0", 1},
        {"wakealarm", "+=60", -EINVAL},
        {"wakealarm", "+60", 3},
        {"wakealarm", "+60", -EBUSY},
        {"wakealarm", "+=60", 4},
        {"wakealarm", "0", 1},
    };
    long armed = 0;
    for (auto &r : rows) {
        long got = sysfs_write(r.file, r.text);
        if (got != r.ret) {
            check_failed(__FILE__, __LINE__, r.file);
            check_failed(__FILE__, __LINE__, r.text);
            return 1;
        }
        if (streq(r.file, "wakealarm") && got > 0) {
            long n = sysfs_read("wakealarm", buf, sizeof buf);
            if (streq(r.text, "0"))
                CHECK(n == 0);
            else {
                long v = 0;
                for (const char *p = buf; *p >= '0' && *p <= '9'; p++)
                    v = v * 10 + (*p - '0');
                if (streq(r.text, "+=60"))
                    CHECK(v == armed + 60);
                armed = v;
            }
        }
    }
    return 0;
}

int proc_driver_rtc()
{
    char buf[1024];
    CHECK(read_file("/proc/driver/rtc", buf, sizeof buf) > 0);
    CHECK(starts_with(buf, "rtc_time\t: "));
    for (const char *line : {"\nrtc_date\t: ", "\nalrm_time\t: ", "\nalarm_IRQ\t: no\n", "\nupdate IRQ enabled\t: no\n",
                             "\nperiodic IRQ enabled\t: no\n", "\nmax user IRQ frequency\t: 64\n", "\n24hr\t\t: yes\n"})
        CHECK(contains(buf, line));
    return 0;
}

// The CMOS clock's battery-backed bytes, in the clock's device directory.
int nvram_bounds()
{
    CHECK(sysfs_ready());
    const char path[] = "/tmp/sys/class/rtc/rtc0/device/nvram";
    static char all[512];
    long size = read_file(path, all, sizeof all);
    CHECK(size > 0 && size < (long)sizeof all);
    long fd = sys_open(path, O_RDWR);
    CHECK(fd >= 0);
    auto pread = [&](void *b, long n, long long off) {
        return sys(__NR_pread64, fd, L(b), n, (long)(off & 0xffffffff), (long)(off >> 32));
    };
    auto pwrite = [&](const void *b, long n, long long off) {
        return sys(__NR_pwrite64, fd, L(b), n, (long)(off & 0xffffffff), (long)(off >> 32));
    };
    char byte = 0, back = 0;
    // Past the end a read gives nothing (a write there ends in the sysfs
    // layer, at the file's size, before the clock sees it); a negative
    // offset is refused both ways.
    CHECK(pread(&back, 1, size) == 0);
    CHECK(pread(&back, 1, size + 100) == 0);
    CHECK(pread(&back, 1, -1) == -EINVAL);
    CHECK(pwrite(&byte, 1, -1) == -EINVAL);
    // The count is cut at the end; a written byte reads back.
    char two[2] = {};
    CHECK(pread(two, 2, size - 1) == 1);
    char old = 0;
    CHECK(pread(&old, 1, 0) == 1);
    byte = (char)(old ^ 0x5a);
    CHECK(pwrite(&byte, 1, 0) == 1);
    CHECK(pread(&back, 1, 0) == 1 && back == byte);
    CHECK(pwrite(&old, 1, 0) == 1);
    sys_close((int)fd);
    return 0;
}

int alarm_clock_timers(void *)
{
    if (!become_user())
        return 90;
    sigevent_t ev = {};
    ev.sigev_notify = SIGEV_NONE;
    int id = -1;
    CHECK(sys(__NR_timer_create, CLOCK_BOOTTIME_ALARM_ID, L(&ev), L(&id)) == -EPERM);
    return 0;
}

int alarm_clocks()
{
    timespec ts = {};
    CHECK(sys(__NR_clock_gettime, CLOCK_REALTIME_ALARM_ID, L(&ts)) == 0 && ts.tv_sec > 0);
    sigevent_t ev = {};
    ev.sigev_notify = SIGEV_NONE;
    int id = -1;
    CHECK(sys(__NR_timer_create, CLOCK_BOOTTIME_ALARM_ID, L(&ev), L(&id)) == 0);
    CHECK(sys(__NR_timer_delete, id) == 0);
    CHECK(in_child(alarm_clock_timers) == 0);

    // An alarm due within two seconds refuses suspend to RAM.
    CHECK(sysfs_ready());
    CHECK(sys(__NR_timer_create, CLOCK_REALTIME_ALARM_ID, L(&ev), L(&id)) == 0);
    itimerspec_user soon = {{0, 0}, {1, 500 * 1000 * 1000}};
    CHECK(sys(__NR_timer_settime, id, 0, L(&soon), 0) == 0);
    long got = write_text_file("/tmp/sys/power/state", "mem");
    sys(__NR_timer_delete, id);
    CHECK(got == -EBUSY);
    return 0;
}

} // namespace

CASES({"device_ioctls_and_refusals", device_ioctls_and_refusals},
      {"update_and_periodic_events", update_and_periodic_events}, {"alarm_poll_and_sigio", alarm_poll_and_sigio},
      {"sysfs_files", sysfs_files}, {"proc_driver_rtc", proc_driver_rtc}, {"nvram_bounds", nvram_bounds},
      {"alarm_clocks", alarm_clocks});
