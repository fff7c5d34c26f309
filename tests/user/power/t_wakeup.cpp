// The wakeup check as user space drives it, through /sys/power/wakeup_count,
// with real wakeup events: an eventfd watched by epoll with EPOLLWAKEUP
// keeps a wakeup source of its own active from the moment it becomes ready
// until epoll_wait hands it out.  Cases: the count read and written back
// is accepted (and accepted again while nothing happens); a stale count, a
// count written while an event is in progress and unparsable text are
// refused with EINVAL; a read waits while an event is in progress, until
// the event is handed out or a signal ends the wait with EINTR; the
// debugfs "wakeup_sources" file has its header and one line per source
// with its columns, and the counts move with the events.  Runs alone as
// the first process, as root.
#include <uapi/tovix/errno.h>
#include <uapi/tovix/eventfd.h>
#include <uapi/tovix/eventpoll.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/signal.h>

#include "runtime/ulib.h"

namespace {

const char COUNT[] = "/tmp/sys/power/wakeup_count";
const char STATS[] = "/tmp/dbg/wakeup_sources";

// One read of a sysfs file: its length or the error.
long read_once(const char *path, char *buf, size_t size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = sys_read((int)fd, buf, size - 1);
    sys_close((int)fd);
    if (n >= 0)
        buf[n] = '\0';
    return n;
}

bool parse_u(const char *s, unsigned long *v)
{
    if (*s < '0' || *s > '9')
        return false;
    unsigned long r = 0;
    while (*s >= '0' && *s <= '9')
        r = r * 10 + (unsigned long)(*s++ - '0');
    *v = r;
    return *s == '\0' || *s == '\n';
}

// The registered count, or -1.
long read_count()
{
    char buf[32];
    if (read_once(COUNT, buf, sizeof buf) <= 0)
        return -1;
    unsigned long v;
    return parse_u(buf, &v) ? (long)v : -1;
}

char *utoa(unsigned long v, char *end)
{
    *--end = '\0';
    do
        *--end = (char)('0' + v % 10);
    while (v /= 10);
    return end;
}

long write_count(unsigned long v)
{
    char buf[24];
    return write_text_file(COUNT, utoa(v, buf + sizeof buf));
}

// An eventfd that epoll watches edge-triggered with EPOLLWAKEUP: a write
// makes its source active; an epoll_wait hands the event out and relaxes it.
struct waking_fd {
    int ep = -1, efd = -1;
    bool open()
    {
        ep = (int)sys(__NR_epoll_create1, 0);
        efd = (int)sys(__NR_eventfd2, 0, EFD_NONBLOCK);
        if (ep < 0 || efd < 0)
            return false;
        struct epoll_event ev = {EPOLLIN | EPOLLET | EPOLLWAKEUP, {0}};
        return sys(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, efd, L(&ev)) == 0;
    }
    bool fire()
    {
        unsigned long long one = 1;
        return sys_write(efd, &one, sizeof one) == (long)sizeof one;
    }
    long harvest()
    {
        struct epoll_event ev[2];
        long n = sys(__NR_epoll_wait, ep, L(ev), 2, 0);
        unsigned long long v;
        sys_read(efd, &v, sizeof v);
        return n;
    }
    void close()
    {
        if (efd >= 0)
            sys_close(efd);
        if (ep >= 0)
            sys_close(ep);
        ep = efd = -1;
    }
    ~waking_fd() { close(); }
};

int handshake_accepts_a_current_count()
{
    CHECK(sysfs_ready());
    long n = read_count();
    CHECK(n >= 0);
    CHECK(n < 65536);
    char buf[24];
    const char *text = utoa((unsigned long)n, buf + sizeof buf);
    CHECK(write_count((unsigned long)n) == (long)strlen(text));
    // Nothing happened since: the same count is current still.
    CHECK(read_count() == n);
    CHECK(write_count((unsigned long)n) == (long)strlen(text));

    struct {
        const char *text;
        long want;
    } refused[] = {
        {"x", -EINVAL},
        {"-", -EINVAL},
        {"count", -EINVAL},
    };
    for (auto &r : refused)
        CHECK(write_text_file(COUNT, r.text) == r.want);
    CHECK(write_count((unsigned long)n + 1) == -EINVAL);
    return 0;
}

int events_make_a_count_stale()
{
    CHECK(sysfs_ready());
    waking_fd w;
    CHECK(w.open());
    long n = read_count();
    CHECK(n >= 0);
    CHECK(w.fire());
    // In progress: the old count cannot be accepted, though nothing was
    // registered yet.
    CHECK(write_count((unsigned long)n) == -EINVAL);
    CHECK(w.harvest() == 1);
    long m = read_count();
    CHECK(m >= 0);
    CHECK(m != n);
    CHECK(write_count((unsigned long)n) == -EINVAL);
    CHECK(write_count((unsigned long)m) > 0);
    // And once more: an event after the write makes m stale too.
    CHECK(w.fire());
    CHECK(w.harvest() == 1);
    CHECK(write_count((unsigned long)m) == -EINVAL);
    return 0;
}

int blocked_reader(long)
{
    long n = read_count();
    return n >= 0 ? 0 : 1;
}

void on_usr1(int) {}

int interrupted_reader(long)
{
    if (set_handler(SIGUSR1, reinterpret_cast<void *>(on_usr1), 0) != 0)
        return 2;
    char buf[32];
    long r = read_once(COUNT, buf, sizeof buf);
    return r == -EINTR ? 0 : 1;
}

int read_waits_while_an_event_is_in_progress()
{
    CHECK(sysfs_ready());
    waking_fd w;
    CHECK(w.open());
    CHECK(w.fire());
    long pid = spawn(blocked_reader);
    CHECK(pid > 0);
    CHECK(wait_task_sleeping(pid));
    // Handing the event out ends the wait.
    CHECK(w.harvest() == 1);
    CHECK(exited_with(reap(pid), 0));

    CHECK(w.fire());
    pid = spawn(interrupted_reader);
    CHECK(pid > 0);
    CHECK(wait_task_sleeping(pid));
    CHECK(sys_kill((int)pid, SIGUSR1) == 0);
    CHECK(exited_with(reap(pid), 0));
    CHECK(w.harvest() == 1);
    return 0;
}

// The statistics line of a source: its ten columns.
struct stats_line {
    char name[64];
    unsigned long v[9]; // active_count ... prevent_suspend_time
};

// Splits a line at its tabs (runs of them count as one); false when the
// line does not have a name and nine decimal columns.
bool parse_line(const char *line, const char *end, stats_line *out)
{
    const char *p = line;
    const char *tab = p;
    while (tab < end && *tab != '\t')
        tab++;
    if (tab == end || tab - p >= (long)sizeof out->name)
        return false;
    memcpy(out->name, p, (size_t)(tab - p));
    out->name[tab - p] = '\0';
    p = tab;
    for (int i = 0; i < 9; i++) {
        if (p >= end || *p != '\t')
            return false;
        while (p < end && *p == '\t')
            p++;
        if (p >= end || *p < '0' || *p > '9')
            return false;
        unsigned long v = 0;
        while (p < end && *p >= '0' && *p <= '9')
            v = v * 10 + (unsigned long)(*p++ - '0');
        out->v[i] = v;
    }
    return p == end;
}

// Looks the source `name` up in the file's lines: 1 found, 0 not there,
// -1 when a line does not have the columns.
int find_source(const char *text, const char *name, stats_line *out, int *lines = nullptr)
{
    const char *p = text;
    const char *nl = p;
    while (*nl && *nl != '\n')
        nl++;
    p = *nl ? nl + 1 : nl; // past the header
    bool found = false;
    int count = 0;
    while (*p) {
        nl = p;
        while (*nl && *nl != '\n')
            nl++;
        stats_line l;
        if (!parse_line(p, nl, &l))
            return -1;
        count++;
        char trimmed[64];
        memcpy(trimmed, l.name, sizeof trimmed);
        for (int i = (int)strlen(trimmed) - 1; i >= 0 && trimmed[i] == ' '; i--)
            trimmed[i] = '\0';
        if (!found && streq(trimmed, name)) {
            *out = l;
            found = true;
        }
        p = *nl ? nl + 1 : nl;
    }
    if (lines)
        *lines = count;
    return found ? 1 : 0;
}

int stats_file_shows_every_source()
{
    sys_mkdir("/tmp/dbg", 0755);
    CHECK(sys(__NR_mount, L("debugfs"), L("/tmp/dbg"), L("debugfs"), 0, 0) == 0);
    static char text[16384];
    CHECK(read_file(STATS, text, sizeof text) > 0);
    const char header[] = "name\t\tactive_count\tevent_count\twakeup_count\texpire_count\tactive_since\t"
                          "total_time\tmax_time\tlast_change\tprevent_suspend_time\n";
    CHECK(starts_with(text, header));
    // A source nobody has used: the alarm timers'.  Its name is padded
    // to twelve columns, its counts are 0.
    CHECK(contains(text, "\nalarmtimer  \t0\t\t0\t\t0\t\t0\t\t0\t\t0\t\t0\t\t"));
    stats_line alarm;
    int lines_before = 0;
    CHECK(find_source(text, "alarmtimer", &alarm, &lines_before) == 1);

    // A stale count leaves the check disarmed, whatever came before.
    long stale = read_count();
    CHECK(stale >= 0);
    CHECK(write_count((unsigned long)stale + 1) == -EINVAL);
    waking_fd w;
    CHECK(w.open());
    // The epoll instance and the item each get a source.
    CHECK(read_file(STATS, text, sizeof text) > 0);
    stats_line ep, item;
    int lines = 0;
    CHECK(find_source(text, "eventpoll", &ep, &lines) == 1);
    CHECK(lines == lines_before + 2);
    CHECK(find_source(text, "[eventfd]", &item) == 1);
    for (int i = 0; i < 9; i++)
        CHECK(item.v[i] == 0 || i == 7); // all but last_change

    CHECK(w.fire());
    CHECK(w.harvest() == 1);
    CHECK(w.fire());
    CHECK(w.harvest() == 1);
    CHECK(read_file(STATS, text, sizeof text) > 0);
    CHECK(find_source(text, "[eventfd]", &item) == 1);
    struct {
        int column;
        unsigned long want;
    } after_two[] = {
        {0, 2}, // active_count
        {1, 2}, // event_count
        {2, 0}, // wakeup_count: the check was not armed
        {3, 0}, // expire_count
        {4, 0}, // active_since: not active now
        {8, 0}, // prevent_suspend_time
    };
    for (auto &c : after_two)
        CHECK(item.v[c.column] == c.want);
    CHECK(item.v[6] <= item.v[5]); // max_time <= total_time

    // Armed, an event counts as a wakeup of its source.
    long n = read_count();
    CHECK(n >= 0);
    CHECK(write_count((unsigned long)n) > 0);
    CHECK(w.fire());
    CHECK(w.harvest() == 1);
    CHECK(read_file(STATS, text, sizeof text) > 0);
    CHECK(find_source(text, "[eventfd]", &item) == 1);
    CHECK(item.v[1] == 3);
    CHECK(item.v[2] == 1);
    // The sources go with the epoll instance.
    w.close();
    CHECK(read_file(STATS, text, sizeof text) > 0);
    CHECK(find_source(text, "[eventfd]", &item) == 0);
    CHECK(find_source(text, "eventpoll", &ep) == 0);
    return 0;
}

} // namespace

CASES({"handshake_accepts_a_current_count", handshake_accepts_a_current_count},
      {"events_make_a_count_stale", events_make_a_count_stale},
      {"read_waits_while_an_event_is_in_progress", read_waits_while_an_event_is_in_progress},
      {"stats_file_shows_every_source", stats_file_shows_every_source})
