// The user interfaces of a clock, driven on the test clock: the character
// device's operations through its file operations (a kernel caller with a
// file of its own), and the sysfs files through their show and store.
#include "trtc.h"
#include <tovix/cred.h>
#include <tovix/capability.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kernfs.h>
#include <tovix/ktest.h>
#include <tovix/poll.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/poll.h>
#include <initializer_list>

namespace {

constexpr unsigned long T0 = trtc_secs(2030, 6, 15, 12, 0, 0);

// An open file of a clock's character device, as the VFS would make it.
struct rtc_file {
    struct inode *inode;
    struct file *file;
    int open_error;
};

rtc_file rtc_open(struct rtc_device *rtc, unsigned int flags = 0)
{
    rtc_file f = {};
    f.inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL_CTX));
    f.file = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL_CTX));
    if (!f.inode || !f.file) {
        f.open_error = -ENOMEM;
        return f;
    }
    f.inode->i_cdev = &rtc->char_dev;
    f.file->f_inode = f.inode;
    f.file->f_flags = flags;
    f.file->f_op = rtc->char_dev.ops;
    f.open_error = f.file->f_op->open(f.inode, f.file);
    return f;
}

void rtc_close(rtc_file &f)
{
    if (f.file && f.open_error == 0)
        f.file->f_op->release(f.inode, f.file);
    kfree(f.file);
    kfree(f.inode);
    f = {};
}

long ioc(rtc_file &f, unsigned int cmd, unsigned long arg)
{
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    long ret = f.file->f_op->unlocked_ioctl(f.file, cmd, arg);
    set_fs(old);
    return ret;
}

long ioc(rtc_file &f, unsigned int cmd, void *arg) { return ioc(f, cmd, (unsigned long)arg); }

ssize_t rd(rtc_file &f, u32 *word, size_t count = 4)
{
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    loff_t pos = 0;
    ssize_t ret = f.file->f_op->read(f.file, reinterpret_cast<char *>(word), count, &pos);
    set_fs(old);
    return ret;
}

// Runs `fn` with the capabilities `drop` lowered.
template <typename Fn> long without_caps(std::initializer_list<int> drop, Fn fn)
{
    struct cred *weak = prepare_creds();
    if (!weak)
        return -ENOMEM;
    for (int cap : drop)
        cap_lower(weak->cap_effective, cap);
    const struct cred *old = override_creds(weak);
    long ret = fn();
    revert_creds(old);
    put_cred(weak);
    return ret;
}

struct rtc_time tm_of(unsigned long secs)
{
    struct rtc_time tm;
    rtc_time_to_tm(secs, &tm);
    return tm;
}

void dev_file_is_exclusive_and_refuses_bad_reads(ktest *t)
{
    struct trtc *c = trtc_create(TRTC_FULL, T0);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    rtc_file a = rtc_open(c->rtc, O_NONBLOCK);
    KT_EXPECT_EQ(t, a.open_error, 0);
    rtc_file b = rtc_open(c->rtc);
    KT_EXPECT_EQ(t, b.open_error, -EBUSY);
    rtc_close(b);
    if (a.open_error == 0) {
        u32 word = 0;
        KT_EXPECT_EQ(t, rd(a, &word, 3), -EINVAL);
        KT_EXPECT_EQ(t, rd(a, &word), -EAGAIN);
        KT_EXPECT_EQ(t, a.file->f_op->poll(a.file, nullptr), 0u);
        KT_EXPECT_EQ(t, ioc(a, 0x7099u, 0ul), -ENOTTY); // neither ours nor the driver's
        KT_EXPECT_EQ(t, ioc(a, RTC_REQ_UPDATE_ON, 0ul), 0);
    }
    // Closing ends update events and frees the clock for the next opener.
    rtc_close(a);
    KT_EXPECT_EQ(t, c->rtc->uie_rtctimer.enabled, 0);
    rtc_file again = rtc_open(c->rtc);
    KT_EXPECT_EQ(t, again.open_error, 0);
    rtc_close(again);
    trtc_destroy(c);
}

void dev_ioctls_and_their_refusals(ktest *t)
{
    struct trtc *c = trtc_create(TRTC_FULL, T0, true);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    rtc_file f = rtc_open(c->rtc);
    KT_EXPECT_EQ(t, f.open_error, 0);
    if (f.open_error) {
        trtc_destroy(c);
        return;
    }

    struct rtc_time tm = {};
    KT_EXPECT_EQ(t, ioc(f, RTC_REQ_READ_TIME, &tm), 0);
    unsigned long secs = 0;
    rtc_tm_to_time(&tm, &secs);
    KT_EXPECT_EQ(t, secs, T0);

    // Setting the time: a valid one reaches the clock, 31 April never.
    struct rtc_time later = tm_of(T0 + 3600);
    KT_EXPECT_EQ(t, ioc(f, RTC_REQ_SET_TIME, &later), 0);
    KT_EXPECT_EQ(t, c->secs, T0 + 3600);
    struct rtc_time april31 = tm_of(trtc_secs(2030, 4, 30, 0, 0, 0));
    april31.tm_mday = 31;
    KT_EXPECT_EQ(t, ioc(f, RTC_REQ_SET_TIME, &april31), -EINVAL);
    KT_EXPECT_EQ(t, c->secs, T0 + 3600);
    c->secs = T0;

    // Frequencies: privilege decides above max_user_freq, the class the range.
    static const struct {
        unsigned long freq;
        bool privileged;
        long want;
    } freqs[] = {
        {64, false, 0}, {128, false, -EACCES}, {128, true, 0}, {0, true, -EINVAL},
        {8193, true, -EINVAL}, {8193, false, -EACCES}, {8192, true, 0}, {1, false, 0},
    };
    for (const auto &row : freqs) {
        long got = row.privileged ? ioc(f, RTC_REQ_SET_FREQ, row.freq)
                                  : without_caps({CAP_SYS_RESOURCE}, [&] { return ioc(f, RTC_REQ_SET_FREQ, row.freq); });
        if (got != row.want)
            ktest_fail(t, __FILE__, __LINE__, "set freq %lu (%s): %ld, want %ld", row.freq,
                       row.privileged ? "root" : "user", got, row.want);
    }
    u32 freq = 0;
    KT_EXPECT_EQ(t, ioc(f, RTC_REQ_READ_FREQ, &freq), 0);
    KT_EXPECT_EQ(t, freq, 1u);
    // Periodic events on at a frequency above max_user_freq needs privilege.
    KT_EXPECT_EQ(t, ioc(f, RTC_REQ_SET_FREQ, 128ul), 0);
    KT_EXPECT_EQ(t, without_caps({CAP_SYS_RESOURCE}, [&] { return ioc(f, RTC_REQ_PERIODIC_ON, 0ul); }), -EACCES);
    KT_EXPECT_EQ(t, c->rtc->pie_enabled, 0);
    KT_EXPECT_EQ(t, ioc(f, RTC_REQ_SET_FREQ, 64ul), 0);

    // Setting the time or the epoch needs CAP_SYS_TIME; nothing reaches the clock.
    int calls = c->set_time_calls;
    KT_EXPECT_EQ(t, without_caps({CAP_SYS_TIME}, [&] { return ioc(f, RTC_REQ_SET_TIME, &later); }), -EACCES);
    KT_EXPECT_EQ(t, without_caps({CAP_SYS_TIME}, [&] { return ioc(f, RTC_REQ_SET_EPOCH, 1900ul); }), -EACCES);
    KT_EXPECT_EQ(t, c->set_time_calls, calls);
    KT_EXPECT_EQ(t, ioc(f, RTC_REQ_SET_EPOCH, 1900ul), -ENOTTY); // the test clock has no ioctl

    // A time-of-day alarm: later today keeps today's date, an earlier
    // time of day wraps into tomorrow; either is stored disarmed.
    static const struct {
        int hour, min, sec;
        unsigned long want;
    } tods[] = {
        {12, 0, 5, T0 + 5},
        {11, 59, 59, T0 + 86400 - 1},
        {0, 0, 0, trtc_secs(2030, 6, 16, 0, 0, 0)},
    };
    for (const auto &row : tods) {
        struct rtc_time a = {};
        a.tm_hour = row.hour;
        a.tm_min = row.min;
        a.tm_sec = row.sec;
        long got = ioc(f, RTC_REQ_SET_ALARM_TIME, &a);
        struct rtc_time back = {};
        KT_EXPECT_EQ(t, ioc(f, RTC_REQ_READ_ALARM_TIME, &back), 0);
        unsigned long back_secs = 0;
        rtc_tm_to_time(&back, &back_secs);
        if (got != 0 || back_secs != row.want)
            ktest_fail(t, __FILE__, __LINE__, "alarm %02d:%02d:%02d: %ld, at %lu, want %lu", row.hour, row.min,
                       row.sec, got, back_secs, row.want);
        KT_EXPECT_EQ(t, c->rtc->aie_timer.enabled, 0);
    }
    struct rtc_time bad = {};
    bad.tm_hour = 24;
    KT_EXPECT_EQ(t, ioc(f, RTC_REQ_SET_ALARM_TIME, &bad), -EINVAL);

    // The wake alarm round trip.
    struct rtc_wkalrm w = {};
    w.enabled = 1;
    w.time = tm_of(T0 + 2);
    KT_EXPECT_EQ(t, ioc(f, RTC_REQ_SET_WAKE_ALARM, &w), 0);
    struct rtc_wkalrm r = {};
    KT_EXPECT_EQ(t, ioc(f, RTC_REQ_READ_WAKE_ALARM, &r), 0);
    KT_EXPECT_EQ(t, r.enabled, 1);
    rtc_tm_to_time(&r.time, &secs);
    KT_EXPECT_EQ(t, secs, T0 + 2);
    KT_EXPECT_EQ(t, ioc(f, RTC_REQ_ALARM_OFF, 0ul), 0);
    KT_EXPECT(t, !c->alarm_irq);

    // Bad user pointers: every copying command gives -EFAULT, nothing set.
    static const unsigned int copying[] = {
        RTC_REQ_READ_TIME,      RTC_REQ_SET_TIME,      RTC_REQ_READ_ALARM_TIME, RTC_REQ_SET_ALARM_TIME,
        RTC_REQ_READ_FREQ,      RTC_REQ_SET_WAKE_ALARM, RTC_REQ_READ_WAKE_ALARM,
    };
    calls = c->set_time_calls;
    for (unsigned int cmd : copying) {
        long got = f.file->f_op->unlocked_ioctl(f.file, cmd, 16); // a user address nothing maps
        if (got != -EFAULT)
            ktest_fail(t, __FILE__, __LINE__, "ioctl 0x%x on a bad pointer: %ld", cmd, got);
    }
    KT_EXPECT_EQ(t, c->set_time_calls, calls);
    u32 word = 0;
    c->rtc->irq_data = RTC_EVENT_ANY | RTC_EVENT_UPDATE | (1u << RTC_EVENT_COUNT_SHIFT);
    KT_EXPECT_EQ(t, f.file->f_op->read(f.file, reinterpret_cast<char *>(16), 4, nullptr), -EFAULT);
    (void)word;
    rtc_close(f);
    trtc_destroy(c);
}

void events_reach_the_reader(ktest *t)
{
    struct trtc *c = trtc_create(TRTC_FULL, T0);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    rtc_file f = rtc_open(c->rtc);
    KT_EXPECT_EQ(t, f.open_error, 0);
    if (f.open_error) {
        trtc_destroy(c);
        return;
    }
    // Two update events before a read: one word, counted twice.
    KT_EXPECT_EQ(t, ioc(f, RTC_REQ_UPDATE_ON, 0ul), 0);
    trtc_fire(c, T0 + 1);
    trtc_fire(c, T0 + 2);
    KT_EXPECT_EQ(t, f.file->f_op->poll(f.file, nullptr), (unsigned int)(POLLIN | POLLRDNORM));
    u32 word = 0;
    KT_EXPECT_EQ(t, rd(f, &word), 4);
    KT_EXPECT_EQ(t, word, 0x290u);
    KT_EXPECT_EQ(t, f.file->f_op->poll(f.file, nullptr), 0u);
    KT_EXPECT_EQ(t, ioc(f, RTC_REQ_UPDATE_OFF, 0ul), 0);

    // An alarm two seconds ahead, enabled through the alarm-events command.
    struct rtc_time a = tm_of(T0 + 4);
    KT_EXPECT_EQ(t, ioc(f, RTC_REQ_SET_ALARM_TIME, &a), 0);
    KT_EXPECT_EQ(t, ioc(f, RTC_REQ_ALARM_ON, 0ul), 0);
    KT_EXPECT(t, c->alarm_irq);
    trtc_fire(c, T0 + 4);
    word = 0;
    KT_EXPECT_EQ(t, rd(f, &word), 4);
    KT_EXPECT_EQ(t, word, 0x1A0u);
    rtc_close(f);
    trtc_destroy(c);
}

struct device_attribute *attr_named(const char *name)
{
    for (const struct attribute_group **g = rtc_get_dev_attribute_groups(); g && *g; g++)
        for (struct attribute **a = (*g)->attrs; *a; a++)
            if (strcmp((*a)->name, name) == 0)
                return container_of(*a, struct device_attribute, attr);
    return nullptr;
}

// The wakealarm file is added per clock, not by the group: found in the
// clock's directory.  NULL when the clock has none.
struct device_attribute *wakealarm_of(struct rtc_device *rtc)
{
    struct kernfs_node *kn = kernfs_find_and_get(rtc->dev.kobj.sd, "wakealarm");
    if (!kn)
        return nullptr;
    auto *a = static_cast<struct attribute *>(kn->priv);
    kernfs_put(kn);
    return container_of(a, struct device_attribute, attr);
}

ssize_t show(struct rtc_device *rtc, const char *name, char *buf)
{
    struct device_attribute *a = attr_named(name);
    if (!a)
        return -ENOENT;
    memset(buf, 0, PAGE_SIZE);
    return a->show(&rtc->dev, a, buf);
}

void sysfs_files_show_the_clock(ktest *t)
{
    struct trtc *c = trtc_create(TRTC_FULL, trtc_secs(2030, 6, 5, 7, 8, 9));
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL_CTX));
    char want[32];
    snprintf(want, sizeof(want), "%lu\n", trtc_secs(2030, 6, 5, 7, 8, 9));
    const bool sets_time = rtc_hctosys_ret == 0 && strcmp(dev_name(&c->rtc->dev), "rtc0") == 0;
    const struct {
        const char *name;
        const char *want;
    } rows[] = {
        {"name", "trtc\n"},       {"date", "2030-06-05\n"}, {"time", "07:08:09\n"},
        {"since_epoch", want},    {"max_user_freq", "64\n"}, {"hctosys", sets_time ? "1\n" : "0\n"},
    };
    for (const auto &row : rows) {
        ssize_t n = buf ? show(c->rtc, row.name, buf) : -ENOMEM;
        if (n != (ssize_t)strlen(row.want) || strcmp(buf, row.want) != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: %zd \"%s\", want \"%s\"", row.name, n, buf ? buf : "",
                       row.want);
    }
    c->read_error = -EIO;
    KT_EXPECT_EQ(t, buf ? show(c->rtc, "date", buf) : 0, -EIO);
    c->read_error = 0;

    // max_user_freq: 1..4095, any base prefix.
    struct device_attribute *m = attr_named("max_user_freq");
    static const struct {
        const char *text;
        ssize_t want;
        int stored;
    } writes[] = {
        {"4095", 4, 4095}, {"4096", -EINVAL, 4095}, {"0", -EINVAL, 4095},
        {"0x40", 4, 64},   {"010", 3, 8},           {"junk", -EINVAL, 8},
    };
    for (const auto &row : writes) {
        ssize_t got = m ? m->store(&c->rtc->dev, m, row.text, strlen(row.text)) : -ENOENT;
        if (got != row.want || c->rtc->max_user_freq != row.stored)
            ktest_fail(t, __FILE__, __LINE__, "max_user_freq \"%s\": %zd (now %d), want %zd (%d)", row.text, got,
                       c->rtc->max_user_freq, row.want, row.stored);
    }
    kfree(buf);
    trtc_destroy(c);
}

void wakealarm_never_overwrites_an_armed_alarm(ktest *t)
{
    // Only a clock whose parent can wake the machine has the file.
    struct trtc *plain = trtc_create(TRTC_FULL, T0);
    KT_EXPECT(t, plain != nullptr);
    if (plain) {
        KT_EXPECT(t, wakealarm_of(plain->rtc) == nullptr);
        trtc_destroy(plain);
    }
    struct trtc *c = trtc_create(TRTC_FULL, T0, true);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    struct device_attribute *w = wakealarm_of(c->rtc);
    char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL_CTX));
    KT_EXPECT(t, w != nullptr && buf != nullptr);
    if (!w || !buf) {
        kfree(buf);
        trtc_destroy(c);
        return;
    }
    char at60[24], at120[24], at500[24], abs500[24];
    snprintf(at60, sizeof(at60), "%lu\n", T0 + 60);
    snprintf(at120, sizeof(at120), "%lu\n", T0 + 120);
    snprintf(at500, sizeof(at500), "%lu\n", T0 + 500);
    snprintf(abs500, sizeof(abs500), "%lu", T0 + 500);
    // Each row: what is written, the write's result, what a read shows next.
    const struct {
        const char *text;
        ssize_t want;
        const char *shows;
    } rows[] = {
        {"0", 1, ""},             // disarmed: nothing to show
        {"+=60", -EINVAL, ""},    // no alarm to push
        {"+60\n", 4, at60},       // relative, as echo writes it
        {"+60", -EBUSY, at60},    // an armed alarm stays
        {abs500, -EBUSY, at60},   // absolute too
        {"+=60", 4, at120},       // pushed later
        {"0", 1, ""},             // disarmed again
        {abs500, (ssize_t)strlen(abs500), at500}, // absolute
        {"0", 1, ""},
        {"+junk", -EINVAL, ""},
    };
    for (const auto &row : rows) {
        ssize_t got = w->store(&c->rtc->dev, w, row.text, strlen(row.text));
        memset(buf, 0, PAGE_SIZE);
        ssize_t n = w->show(&c->rtc->dev, w, buf);
        if (got != row.want || n != (ssize_t)strlen(row.shows) || strcmp(buf, row.shows) != 0)
            ktest_fail(t, __FILE__, __LINE__, "wakealarm \"%s\": %zd, then reads %zd \"%s\"; want %zd, \"%s\"",
                       row.text, got, n, buf, row.want, row.shows);
    }
    // A disarmed alarm is stored five minutes ahead, so it stays valid.
    struct rtc_wkalrm stored = {};
    KT_EXPECT_EQ(t, rtc_read_alarm(c->rtc, &stored), 0);
    unsigned long stored_secs = 0;
    rtc_tm_to_time(&stored.time, &stored_secs);
    KT_EXPECT_EQ(t, stored.enabled, 0);
    KT_EXPECT_EQ(t, stored_secs, T0 + 300);
    KT_EXPECT(t, !c->alarm_irq);
    kfree(buf);
    trtc_destroy(c);
}

KTEST_SUITE(rtcuser_files, KTEST_CASE(dev_file_is_exclusive_and_refuses_bad_reads),
            KTEST_CASE(dev_ioctls_and_their_refusals), KTEST_CASE(events_reach_the_reader),
            KTEST_CASE(sysfs_files_show_the_clock), KTEST_CASE(wakealarm_never_overwrites_an_armed_alarm));

} // namespace
