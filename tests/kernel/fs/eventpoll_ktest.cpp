// Wakeup sources, alone and around an epoll item that asks to keep the
// system awake: the item's source is active exactly while its event is
// pending, the instance's source covers the hand-over to the caller and
// is relaxed when the transfer ends, and MOD without the bit (or a caller
// without the capability) leaves the item without a source.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/eventpoll.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/pipe_fs_i.h>
#include <tovix/pm_wakeup.h>
#include <uapi/tovix/fcntl.h>

#include "scoped_creds.h"

namespace {

void source_counts(ktest *t)
{
    unsigned int base = pm_wakeup_active_count();
    struct wakeup_source *ws = wakeup_source_register("ktest-ws");
    KT_EXPECT(t, ws != nullptr);
    if (!ws)
        return;
    KT_EXPECT_STREQ(t, ws->name, "ktest-ws");
    KT_EXPECT(t, !ws->active);
    __pm_stay_awake(ws);
    __pm_stay_awake(ws);
    KT_EXPECT(t, ws->active);
    KT_EXPECT_EQ(t, ws->active_count, 1);
    KT_EXPECT_EQ(t, ws->event_count, 2);
    KT_EXPECT_EQ(t, pm_wakeup_active_count(), base + 1);
    __pm_relax(ws);
    __pm_relax(ws);
    KT_EXPECT(t, !ws->active);
    KT_EXPECT_EQ(t, ws->relax_count, 1);
    KT_EXPECT_EQ(t, pm_wakeup_active_count(), base);
    // Dropped while active, it holds nothing up any more.
    __pm_stay_awake(ws);
    wakeup_source_unregister(ws);
    KT_EXPECT_EQ(t, pm_wakeup_active_count(), base);
    // Every call takes NULL.
    __pm_stay_awake(nullptr);
    __pm_relax(nullptr);
    wakeup_source_unregister(nullptr);
}

// An instance watching a pipe's read end under descriptor `rfd`.
struct ep_fixture {
    struct file *pipe[2] = {nullptr, nullptr};
    int rfd = -1, epfd = -1;
    struct file *ep = nullptr;

    bool open(ktest *t)
    {
        KT_EXPECT_EQ(t, create_pipe_files(pipe, O_NONBLOCK), 0);
        if (!pipe[0])
            return false;
        rfd = get_unused_fd_flags(0);
        epfd = (int)sys_epoll_create1(0);
        KT_EXPECT(t, rfd >= 0 && epfd >= 0);
        if (rfd < 0 || epfd < 0)
            return false;
        fd_install((unsigned)rfd, get_file(pipe[0]));
        ep = fget((unsigned)epfd);
        return ep != nullptr;
    }
    ~ep_fixture()
    {
        if (ep)
            fput(ep);
        if (epfd >= 0)
            sys_close((unsigned)epfd);
        if (rfd >= 0)
            sys_close((unsigned)rfd);
        for (struct file *f : pipe)
            if (f)
                fput(f);
    }
    long ctl(int op, unsigned events)
    {
        struct epoll_event ev = {events, 42};
        return sys_epoll_ctl(epfd, op, rfd, &ev);
    }
    long wait()
    {
        struct epoll_event out[2];
        return sys_epoll_wait(epfd, out, 2, 0);
    }
    bool put_byte()
    {
        loff_t pos = 0;
        return vfs_write(pipe[1], "x", 1, &pos) == 1;
    }
    bool take_byte()
    {
        char c;
        loff_t pos = 0;
        return vfs_read(pipe[0], &c, 1, &pos) == 1;
    }
    struct wakeup_source *item_ws() { return ep_item_wakeup_source(ep, pipe[0], rfd); }
    struct wakeup_source *ep_ws() { return ep_instance_wakeup_source(ep); }
};

void keep_awake_item(ktest *t)
{
    // Level-triggered: requeued after each report, so its source stays
    // active until the data is gone.  Edge-triggered: relaxed on report.
    const struct {
        unsigned mode;
        bool active_after_report;
    } rows[] = {{0, true}, {EPOLLET, false}};
    for (const auto &r : rows) {
        ep_fixture f;
        if (!f.open(t))
            return;
        unsigned int base = pm_wakeup_active_count();
        KT_EXPECT_EQ(t, f.ctl(EPOLL_CTL_ADD, EPOLLIN | EPOLLWAKEUP | r.mode), 0);
        struct wakeup_source *item = f.item_ws(), *inst = f.ep_ws();
        KT_EXPECT(t, item != nullptr && inst != nullptr);
        if (!item || !inst)
            return;
        KT_EXPECT_STREQ(t, inst->name, "eventpoll");
        KT_EXPECT(t, !item->active && !inst->active);

        KT_EXPECT(t, f.put_byte());
        KT_EXPECT(t, item->active);
        KT_EXPECT(t, !inst->active);
        KT_EXPECT_EQ(t, pm_wakeup_active_count(), base + 1);

        KT_EXPECT_EQ(t, f.wait(), 1);
        KT_EXPECT_EQ(t, item->active, r.active_after_report);
        // It carried the hand-over and let go when the transfer ended.
        KT_EXPECT(t, !inst->active);
        KT_EXPECT_EQ(t, inst->active_count, 1);

        KT_EXPECT(t, f.take_byte());
        KT_EXPECT_EQ(t, f.wait(), 0);
        KT_EXPECT(t, !item->active && !inst->active);
        KT_EXPECT_EQ(t, pm_wakeup_active_count(), base);

        // MOD without the bit retires the item's source; with it, a new one.
        KT_EXPECT(t, f.put_byte());
        KT_EXPECT_EQ(t, f.ctl(EPOLL_CTL_MOD, EPOLLIN | r.mode), 0);
        KT_EXPECT(t, f.item_ws() == nullptr);
        KT_EXPECT_EQ(t, f.ctl(EPOLL_CTL_MOD, EPOLLIN | EPOLLWAKEUP | r.mode), 0);
        // Already queued: the new source starts with the next event.
        KT_EXPECT(t, f.item_ws() != nullptr);
        KT_EXPECT(t, f.take_byte());
        KT_EXPECT_EQ(t, f.wait(), 0);
        KT_EXPECT_EQ(t, pm_wakeup_active_count(), base);
        // Removal gives the sources back even while one is active.
        KT_EXPECT(t, f.put_byte());
        KT_EXPECT_EQ(t, sys_epoll_ctl(f.epfd, EPOLL_CTL_DEL, f.rfd, nullptr), 0);
        KT_EXPECT_EQ(t, pm_wakeup_active_count(), base);
    }
}

void keep_awake_needs_capability(ktest *t)
{
    ep_fixture f;
    if (!f.open(t))
        return;
    {
        scoped_creds no_caps([](struct cred *c) { c->cap_effective = CAP_EMPTY_SET; });
        KT_EXPECT(t, no_caps.ok());
        KT_EXPECT_EQ(t, f.ctl(EPOLL_CTL_ADD, EPOLLIN | EPOLLWAKEUP), 0);
    }
    KT_EXPECT(t, f.item_ws() == nullptr && f.ep_ws() == nullptr);
    KT_EXPECT(t, f.put_byte());
    KT_EXPECT_EQ(t, f.wait(), 1);
}

} // namespace

KTEST_SUITE(eventpoll_wakeup, KTEST_CASE(source_counts), KTEST_CASE(keep_awake_item),
            KTEST_CASE(keep_awake_needs_capability));
