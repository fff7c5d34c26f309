// /proc/driver/rtc: the clock that sets the system time ("rtc0") as text,
// followed by its driver's own lines.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/proc_fs.h>
#include <tovix/rtc.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

const char *yes_no(bool b) { return b ? "yes" : "no"; }

int rtc_proc_show(struct seq_file *seq, void *)
{
    auto *rtc = static_cast<struct rtc_device *>(seq->private_data);
    struct rtc_time tm;
    if (rtc_read_time(rtc, &tm) == 0)
        seq_printf(seq, "rtc_time\t: %02d:%02d:%02d\nrtc_date\t: %04d-%02d-%02d\n", tm.tm_hour, tm.tm_min,
                   tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);

    struct rtc_wkalrm alarm;
    if (rtc_read_alarm(rtc, &alarm) == 0) {
        const struct rtc_time &a = alarm.time;
        seq_puts(seq, "alrm_time\t: ");
        if ((unsigned int)a.tm_hour <= 24)
            seq_printf(seq, "%02d:", a.tm_hour);
        else
            seq_puts(seq, "**:");
        if ((unsigned int)a.tm_min <= 59)
            seq_printf(seq, "%02d:", a.tm_min);
        else
            seq_puts(seq, "**:");
        if ((unsigned int)a.tm_sec <= 59)
            seq_printf(seq, "%02d\n", a.tm_sec);
        else
            seq_puts(seq, "**\n");

        seq_puts(seq, "alrm_date\t: ");
        if ((unsigned int)a.tm_year <= 200)
            seq_printf(seq, "%04d-", a.tm_year + 1900);
        else
            seq_puts(seq, "****-");
        if ((unsigned int)a.tm_mon <= 11)
            seq_printf(seq, "%02d-", a.tm_mon + 1);
        else
            seq_puts(seq, "**-");
        if (a.tm_mday >= 1 && a.tm_mday <= 31)
            seq_printf(seq, "%02d\n", a.tm_mday);
        else
            seq_puts(seq, "**\n");

        seq_printf(seq, "alarm_IRQ\t: %s\n", yes_no(alarm.enabled));
        seq_printf(seq, "alrm_pending\t: %s\n", yes_no(alarm.pending));
        seq_printf(seq, "update IRQ enabled\t: %s\n", yes_no(rtc->uie_rtctimer.enabled));
        seq_printf(seq, "periodic IRQ enabled\t: %s\n", yes_no(rtc->pie_enabled));
        seq_printf(seq, "periodic IRQ frequency\t: %d\n", rtc->irq_freq);
        seq_printf(seq, "max user IRQ frequency\t: %d\n", rtc->max_user_freq);
    }

    seq_puts(seq, "24hr\t\t: yes\n");

    mutex_lock(&rtc->ops_lock);
    if (rtc->ops && rtc->ops->proc)
        rtc->ops->proc(rtc->dev.parent, seq);
    mutex_unlock(&rtc->ops_lock);
    return 0;
}

// The reader pins the clock (and its driver) while it reads.
int rtc_proc_open(struct inode *inode, struct file *file)
{
    auto *rtc = static_cast<struct rtc_device *>(PDE_DATA(inode));
    if (!get_device(&rtc->dev))
        return -ENODEV;
    int err = single_open(file, rtc_proc_show, rtc);
    if (err)
        put_device(&rtc->dev);
    return err;
}

int rtc_proc_release(struct inode *inode, struct file *file)
{
    auto *rtc = static_cast<struct rtc_device *>(PDE_DATA(inode));
    int err = single_release(inode, file);
    put_device(&rtc->dev);
    return err;
}

constexpr struct file_operations make_rtc_proc_fops()
{
    struct file_operations f = {};
    f.open = rtc_proc_open;
    f.read = seq_read;
    f.llseek = seq_lseek;
    f.release = rtc_proc_release;
    return f;
}

constinit const struct file_operations rtc_proc_fops = make_rtc_proc_fops();

bool is_rtc_hctosys(struct rtc_device *rtc)
{
    char name[10];
    int n = snprintf(name, sizeof(name), "rtc%d", rtc->id);
    if (n >= (int)sizeof(name))
        return false;
    return strcmp(name, "rtc0") == 0;
}

} // namespace

extern "C" {

void rtc_proc_add_device(struct rtc_device *rtc)
{
    if (is_rtc_hctosys(rtc))
        proc_create_data("driver/rtc", 0444, nullptr, &rtc_proc_fops, rtc);
}

void rtc_proc_del_device(struct rtc_device *rtc)
{
    if (is_rtc_hctosys(rtc))
        remove_proc_entry("driver/rtc", nullptr);
}

} // extern "C"
