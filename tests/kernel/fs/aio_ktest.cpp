// Asynchronous I/O with requests that really wait: a test character
// device whose read_iter queues the request and completes it from a
// timer (optionally cancellable), so that io_getevents sleeps, io_cancel
// starts a cancellation whose result arrives as the event, io_destroy and
// the address space's end wait for what is in flight, and a plain read()
// sleeps in wait_on_sync_kiocb.  Also: a ring page migrated under a live
// ring, inodes whose filling failed as their waiters see them, and
// directory cookies.
//
// The cases run in a borrowed address space (vm_fixture) with the device
// open on a descriptor of the runner.
#include <tovix/aio.h>
#include <tovix/anon_inodes.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/dcookies.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/jiffies.h>
#include <tovix/kdev_t.h>
#include <tovix/ktest.h>
#include <tovix/miscdevice.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <uapi/tovix/aio_abi.h>
#include <uapi/tovix/fcntl.h>

#include "../mm/vm_fixture.h"
#include "../sched/ktask.h"
#include "fs_fixture.h"
#include "scoped_creds.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
long sys_io_setup(unsigned nr_events, aio_context_t __user *ctxp);
long sys_io_destroy(aio_context_t ctx);
long sys_io_submit(aio_context_t ctx, long nr, struct iocb __user *__user *iocbpp);
long sys_io_cancel(aio_context_t ctx, struct iocb __user *iocb, struct io_event __user *result);
long sys_io_getevents(aio_context_t ctx, long min_nr, long nr, struct io_event __user *events,
                      struct timespec __user *timeout);
long sys_read(unsigned int fd, char __user *buf, size_t count);
long sys_close(unsigned int fd);
long sys_lookup_dcookie(u64 cookie, char __user *buf, size_t len);
}

namespace {

// ---- The queueing device

enum qmode {
    Q_AT_ONCE,        // read_iter completes at once
    Q_TIMER,          // queued; the timer completes it
    Q_TIMER_CANCELLABLE, // queued with a cancel operation that hurries the timer
};

constexpr long QDEV_RES2 = 0x5a;
constexpr long CANCELLED_RES = -ECANCELED;
// Longer than any case: only a cancel makes such a timer fire.
constexpr unsigned long NEVER = 3600 * HZ;

struct qdev_state {
    spinlock_t lock;
    struct timer_list timer;
    struct kiocb *pending;
    long pending_res;
    int mode;
    unsigned long delay;
    atomic_t completions;
    atomic_t cancels;
} qdev;

void qdev_fire(unsigned long)
{
    unsigned long flags;
    spin_lock_irqsave(&qdev.lock, flags);
    struct kiocb *req = qdev.pending;
    long res = qdev.pending_res;
    qdev.pending = nullptr;
    spin_unlock_irqrestore(&qdev.lock, flags);
    if (!req)
        return;
    atomic_inc(&qdev.completions);
    aio_complete(req, res, QDEV_RES2);
}

// Called under the context's lock with interrupts off.
int qdev_cancel(struct kiocb *)
{
    unsigned long flags;
    atomic_inc(&qdev.cancels);
    spin_lock_irqsave(&qdev.lock, flags);
    qdev.pending_res = CANCELLED_RES;
    spin_unlock_irqrestore(&qdev.lock, flags);
    mod_timer(&qdev.timer, jiffies);
    return 0;
}

ssize_t qdev_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    size_t n = iov_iter_count(to);
    if (qdev.mode == Q_AT_ONCE)
        return (ssize_t)n;
    unsigned long flags;
    spin_lock_irqsave(&qdev.lock, flags);
    qdev.pending = iocb;
    qdev.pending_res = (long)n;
    spin_unlock_irqrestore(&qdev.lock, flags);
    if (qdev.mode == Q_TIMER_CANCELLABLE && !is_sync_kiocb(iocb))
        kiocb_set_cancel_fn(iocb, qdev_cancel);
    mod_timer(&qdev.timer, jiffies + qdev.delay);
    return -EIOCBQUEUED;
}

// Completes at once with a value that tells the two sync commands apart.
int qdev_aio_fsync(struct kiocb *, int datasync) { return 1000 + datasync; }

const struct file_operations qdev_fops = {
    .read_iter = qdev_read_iter,
    .aio_fsync = qdev_aio_fsync,
};

// ---- The fixture: address space, device node, descriptor

struct aio_fix {
    vm_test_space s = {};
    fs_fixture f = {};
    struct miscdevice misc = {};
    struct dentry *node = nullptr;
    int fd = -1;
    unsigned long u = 0; // user scratch area
    unsigned long base_nr = 0;
    bool ok = false;

    // User addresses inside the scratch area.
    aio_context_t __user *ctxp() const { return reinterpret_cast<aio_context_t __user *>(u); }
    struct iocb __user *cb(int i) const { return reinterpret_cast<struct iocb __user *>(u + 64 + 64 * i); }
    struct iocb __user *__user *list() const { return reinterpret_cast<struct iocb __user *__user *>(u + 512); }
    struct io_event __user *events() const { return reinterpret_cast<struct io_event __user *>(u + 1024); }
    char __user *buf() const { return reinterpret_cast<char __user *>(u + 2048); }

    aio_fix(ktest *t, int mode, unsigned long delay = 2)
    {
        base_nr = aio_nr;
        spin_lock_init(&qdev.lock);
        setup_timer(&qdev.timer, qdev_fire, 0);
        qdev.pending = nullptr;
        qdev.mode = mode;
        qdev.delay = delay;
        atomic_set(&qdev.completions, 0);
        atomic_set(&qdev.cancels, 0);
        if (vm_space_begin_case(t, &s))
            return;
        if (fsfix_mount_ramfs(t, &f)) {
            vm_space_end(&s);
            return;
        }
        misc.minor = MISC_DYNAMIC_MINOR;
        misc.name = "kt-aio-queue";
        misc.fops = &qdev_fops;
        int err = misc_register(&misc);
        if (err) {
            ktest_fail(t, __FILE__, __LINE__, "misc_register: %d", err);
            fsfix_unmount(&f);
            vm_space_end(&s);
            return;
        }
        ok = true;
        node = fsfix_mknod(f.root, "q", S_IFCHR | 0666, MKDEV(MISC_MAJOR, misc.minor));
        struct file *file = IS_ERR(node) ? nullptr : fsfix_open(&f, node, O_RDWR);
        u = vm_map_anon(0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE);
        if (IS_ERR_OR_NULL(file) || IS_ERR_VALUE(u)) {
            ktest_fail(t, __FILE__, __LINE__, "no device file or scratch area");
            if (!IS_ERR_OR_NULL(file))
                fsfix_close(file);
            ok = false;
            return;
        }
        fd = get_unused_fd_flags(0);
        if (fd < 0) {
            fsfix_close(file);
            ok = false;
            return;
        }
        fd_install((unsigned)fd, file);
    }
    ~aio_fix()
    {
        if (fd >= 0)
            sys_close((unsigned)fd);
        // Contexts still open go with the space, their requests waited for.
        vm_space_end(&s);
        del_timer_sync(&qdev.timer);
        if (node && !IS_ERR(node))
            dput(node);
        if (misc.fops) {
            if (ok || misc.this_device)
                misc_deregister(&misc);
            fsfix_unmount(&f);
        }
    }
    aio_fix(const aio_fix &) = delete;
    aio_fix &operator=(const aio_fix &) = delete;

    aio_context_t setup(unsigned nr)
    {
        aio_context_t zero = 0;
        if (copy_to_user(ctxp(), &zero, sizeof(zero)) || sys_io_setup(nr, ctxp()))
            return 0;
        aio_context_t ctx = 0;
        return copy_from_user(&ctx, ctxp(), sizeof(ctx)) ? 0 : ctx;
    }

    // Writes block i (a read of n bytes of the device, or another command)
    // and submits it alone: io_submit's answer.
    long submit(aio_context_t ctx, int i, unsigned op = IOCB_CMD_PREAD, size_t n = 64, u64 data = 0)
    {
        struct iocb k;
        memset(&k, 0, sizeof(k));
        k.aio_lio_opcode = (u16)op;
        k.aio_fildes = (u32)fd;
        k.aio_buf = (unsigned long)buf();
        k.aio_nbytes = n;
        k.aio_data = data;
        struct iocb __user *p = cb(i);
        if (copy_to_user(p, &k, sizeof(k)) || copy_to_user(list(), &p, sizeof(p)))
            return -EFAULT;
        return sys_io_submit(ctx, 1, list());
    }

    // io_getevents into the scratch area; the first event copied to *ev.
    long get(aio_context_t ctx, long min, long max, struct io_event *ev, bool wait = true)
    {
        struct timespec zero = {0, 0};
        struct timespec __user *uts = reinterpret_cast<struct timespec __user *>(u + 3072);
        if (copy_to_user(uts, &zero, sizeof(zero)))
            return -EFAULT;
        long r = sys_io_getevents(ctx, min, max, events(), wait ? nullptr : uts);
        if (r > 0 && ev && copy_from_user(ev, events(), sizeof(*ev)))
            return -EFAULT;
        return r;
    }
};

// io_getevents sleeps until the timer completes the queued read; the
// event carries what the device completed it with.
void queued_read_completes_from_the_timer(ktest *t)
{
    aio_fix x(t, Q_TIMER, 2);
    if (!x.ok)
        return;
    aio_context_t ctx = x.setup(4);
    KT_EXPECT(t, ctx != 0);
    KT_EXPECT_EQ(t, x.submit(ctx, 0, IOCB_CMD_PREAD, 100, 0xfeed), 1);
    struct io_event ev = {};
    KT_EXPECT_EQ(t, x.get(ctx, 1, 4, &ev), 1);
    KT_EXPECT_EQ(t, atomic_read(&qdev.completions), 1);
    KT_EXPECT_EQ(t, ev.res, 100);
    KT_EXPECT_EQ(t, ev.res2, QDEV_RES2);
    KT_EXPECT_EQ(t, ev.data, 0xfeedull);
    KT_EXPECT_EQ(t, ev.obj, (u64)(unsigned long)x.cb(0));
    // Not cancellable: io_cancel finds nothing to cancel.
    KT_EXPECT_EQ(t, x.submit(ctx, 1), 1);
    KT_EXPECT_EQ(t, sys_io_cancel(ctx, x.cb(1), x.events()), -EINVAL);
    KT_EXPECT_EQ(t, x.get(ctx, 1, 4, &ev), 1);
    KT_EXPECT_EQ(t, ev.res, 64);
    KT_EXPECT_EQ(t, sys_io_destroy(ctx), 0);
    KT_EXPECT_EQ(t, aio_nr, x.base_nr);
}

// io_cancel starts the cancellation; the result still comes as an event.
void cancel_reports_through_the_ring(ktest *t)
{
    aio_fix x(t, Q_TIMER_CANCELLABLE, NEVER);
    if (!x.ok)
        return;
    aio_context_t ctx = x.setup(4);
    KT_EXPECT_EQ(t, x.submit(ctx, 0, IOCB_CMD_PREAD, 64, 7), 1);
    struct io_event ev = {};
    KT_EXPECT_EQ(t, x.get(ctx, 0, 4, &ev, false), 0);
    // A block that was never submitted, and a key that is not 0.
    KT_EXPECT_EQ(t, sys_io_cancel(ctx, x.cb(3), x.events()), -EINVAL);
    u32 key = 1;
    KT_EXPECT(t, !copy_to_user(&x.cb(0)->aio_key, &key, sizeof(key)));
    KT_EXPECT_EQ(t, sys_io_cancel(ctx, x.cb(0), x.events()), -EINVAL);
    key = 0;
    KT_EXPECT(t, !copy_to_user(&x.cb(0)->aio_key, &key, sizeof(key)));

    KT_EXPECT_EQ(t, sys_io_cancel(ctx, x.cb(0), x.events()), -EINPROGRESS);
    // Cancelled already (or done): nothing more to start.
    KT_EXPECT_EQ(t, sys_io_cancel(ctx, x.cb(0), x.events()), -EINVAL);
    KT_EXPECT_EQ(t, x.get(ctx, 1, 4, &ev), 1);
    KT_EXPECT_EQ(t, atomic_read(&qdev.cancels), 1);
    KT_EXPECT_EQ(t, ev.res, CANCELLED_RES);
    KT_EXPECT_EQ(t, ev.data, 7ull);
    KT_EXPECT_EQ(t, sys_io_destroy(ctx), 0);
}

// io_destroy returns only once the requests in flight are done: a
// cancellable one is cancelled, another is waited for.
void destroy_waits_for_requests(ktest *t)
{
    struct {
        int mode;
        unsigned long delay;
        int cancels;
    } rows[] = {
        {Q_TIMER, HZ / 5, 0},
        {Q_TIMER_CANCELLABLE, NEVER, 1},
    };
    for (const auto &row : rows) {
        aio_fix x(t, row.mode, row.delay);
        if (!x.ok)
            return;
        aio_context_t ctx = x.setup(4);
        KT_EXPECT_EQ(t, x.submit(ctx, 0), 1);
        KT_EXPECT_EQ(t, sys_io_destroy(ctx), 0);
        KT_EXPECT_EQ(t, atomic_read(&qdev.completions), 1);
        KT_EXPECT_EQ(t, atomic_read(&qdev.cancels), row.cancels);
        KT_EXPECT_EQ(t, sys_io_destroy(ctx), -EINVAL);
        KT_EXPECT_EQ(t, aio_nr, x.base_nr);
    }
}

// The address space ends with a context open and a request in flight:
// its teardown waits for the request and gives the events back.
void space_end_waits_for_requests(ktest *t)
{
    unsigned long base;
    {
        aio_fix x(t, Q_TIMER, HZ / 5);
        if (!x.ok)
            return;
        base = x.base_nr;
        aio_context_t ctx = x.setup(4);
        KT_EXPECT_EQ(t, x.submit(ctx, 0), 1);
        KT_EXPECT(t, aio_nr > base);
    }
    KT_EXPECT_EQ(t, atomic_read(&qdev.completions), 1);
    KT_EXPECT_EQ(t, aio_nr, base);
}

// read() on a file that queues even a synchronous request sleeps until
// the completion.
void plain_read_waits_for_the_completion(ktest *t)
{
    aio_fix x(t, Q_TIMER, 2);
    if (!x.ok)
        return;
    KT_EXPECT_EQ(t, sys_read((unsigned)x.fd, x.buf(), 77), 77);
    KT_EXPECT_EQ(t, atomic_read(&qdev.completions), 1);
}

// The two sync commands reach the file's asynchronous sync with their
// data-only flag.
void sync_commands_reach_aio_fsync(ktest *t)
{
    aio_fix x(t, Q_AT_ONCE);
    if (!x.ok)
        return;
    aio_context_t ctx = x.setup(4);
    struct io_event ev = {};
    KT_EXPECT_EQ(t, x.submit(ctx, 0, IOCB_CMD_FSYNC), 1);
    KT_EXPECT_EQ(t, x.get(ctx, 1, 1, &ev), 1);
    KT_EXPECT_EQ(t, ev.res, 1000);
    KT_EXPECT_EQ(t, x.submit(ctx, 0, IOCB_CMD_FDSYNC), 1);
    KT_EXPECT_EQ(t, x.get(ctx, 1, 1, &ev), 1);
    KT_EXPECT_EQ(t, ev.res, 1001);
    // The device writes nothing: a write is refused on its missing operation.
    KT_EXPECT_EQ(t, x.submit(ctx, 0, IOCB_CMD_PWRITE), -EINVAL);
    KT_EXPECT_EQ(t, sys_io_destroy(ctx), 0);
}

// Migration moves a ring page while the ring is in use: the page cache,
// the context's page array, what was in the page and later completions
// all follow.
void migrate_a_live_ring_page(ktest *t)
{
    aio_fix x(t, Q_AT_ONCE);
    if (!x.ok)
        return;
    aio_context_t ctx = x.setup(4);
    KT_EXPECT_EQ(t, x.submit(ctx, 0, IOCB_CMD_PREAD, 8, 1), 1);
    struct aio_ring hdr;
    KT_EXPECT(t, !copy_from_user(&hdr, reinterpret_cast<void __user *>(ctx), sizeof(hdr)));
    KT_EXPECT_EQ(t, hdr.tail, 1u);
    struct page *old = vm_page_of(current->mm, ctx);
    KT_EXPECT(t, old != nullptr);
    if (!old)
        return;
    struct address_space *mapping = old->mapping;
    struct page *newp = alloc_page(GFP_HIGHUSER_CTX);
    struct page *stray = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, newp && stray);
    if (!newp || !stray)
        return;
    get_page(old);
    // Migration takes the user mappings away first.
    unmap_mapping_range(mapping, 0, 0, 0);
    lock_page(old);
    lock_page(newp);
    KT_EXPECT_EQ(t, aio_migratepage(mapping, newp, old, MIGRATE_SYNC), 0);
    unlock_page(newp);
    // The old page is no longer the context's; a page past the ring is no ring page.
    KT_EXPECT_EQ(t, aio_migratepage(mapping, stray, old, MIGRATE_SYNC), -EAGAIN);
    unlock_page(old);
    stray->index = 100;
    KT_EXPECT_EQ(t, aio_migratepage(mapping, newp, stray, MIGRATE_SYNC), -EINVAL);
    put_page(old);
    __free_page(stray);

    struct page *cached = find_get_page(mapping, 0);
    KT_EXPECT(t, cached == newp);
    if (cached)
        put_page(cached);
    // The event written before the move is read from the new page, and
    // the next completion lands there too.
    struct io_event ev = {};
    KT_EXPECT_EQ(t, x.get(ctx, 1, 1, &ev, false), 1);
    KT_EXPECT_EQ(t, ev.data, 1ull);
    KT_EXPECT_EQ(t, x.submit(ctx, 0, IOCB_CMD_PREAD, 8, 2), 1);
    KT_EXPECT(t, !copy_from_user(&hdr, reinterpret_cast<void __user *>(ctx), sizeof(hdr)));
    KT_EXPECT_EQ(t, hdr.tail, 2u);
    KT_EXPECT_EQ(t, hdr.magic, AIO_RING_MAGIC);
    KT_EXPECT(t, vm_page_of(current->mm, ctx) == newp);
    KT_EXPECT_EQ(t, x.get(ctx, 1, 1, &ev, false), 1);
    KT_EXPECT_EQ(t, ev.data, 2ull);
    put_page(newp);
    KT_EXPECT_EQ(t, sys_io_destroy(ctx), 0);
}

// ---- Inodes whose filling failed

struct iget_waiter {
    struct super_block *sb;
    unsigned long ino;
    bool bad;
    long read_res;
    long getattr_res;
};

int iget_waiter_fn(void *p)
{
    auto *w = static_cast<iget_waiter *>(p);
    struct inode *inode = iget_locked(w->sb, w->ino);
    if (!inode)
        return -ENOMEM;
    w->bad = is_bad_inode(inode);
    char c;
    loff_t pos = 0;
    w->read_res = inode->i_fop && inode->i_fop->read ? inode->i_fop->read(nullptr, &c, 1, &pos) : -1;
    w->getattr_res = inode->i_op && inode->i_op->getattr ? inode->i_op->getattr(nullptr, nullptr, nullptr) : -1;
    iput(inode);
    return 0;
}

void iget_failed_hands_waiters_a_bad_inode(ktest *t)
{
    fs_fixture f;
    if (fsfix_mount_ramfs(t, &f))
        return;
    constexpr unsigned long INO = 0x7a10;
    struct inode *inode = iget_locked(f.sb, INO);
    KT_EXPECT(t, inode && (inode->i_state & IST_NEW));
    if (!inode) {
        fsfix_unmount(&f);
        return;
    }
    iget_waiter w = {f.sb, INO, false, 0, 0};
    task_struct *task = ktask_start(iget_waiter_fn, &w, "kt-iget-wait");
    // Let the waiter reach the new inode and sleep on it.
    for (int i = 0; i < 1000 && READ_ONCE(task->state) != TASK_UNINTERRUPTIBLE; i++)
        schedule_timeout_uninterruptible(1);
    iget_failed(inode);
    ktask_wait_dead(task);
    KT_EXPECT(t, w.bad);
    KT_EXPECT_EQ(t, w.read_res, -EIO);
    KT_EXPECT_EQ(t, w.getattr_res, -EIO);
    // Nothing keeps it: a new lookup finds no inode.
    KT_EXPECT(t, ilookup(f.sb, INO) == nullptr);
    fsfix_unmount(&f);
}

// ---- Directory cookies

void directory_cookies(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    fs_fixture f;
    if (fsfix_mount_ramfs(t, &f)) {
        vm_space_end(&s);
        return;
    }
    unsigned long u = vm_map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
    char __user *ubuf = reinterpret_cast<char __user *>(u);
    struct dentry *dir = fsfix_mkdir(f.root, "cookie-dir", 0755);
    KT_EXPECT(t, !IS_ERR(dir));
    struct path path = {f.mnt, dir};

    // Nobody registered: no table.
    unsigned long cookie = 0;
    KT_EXPECT_EQ(t, get_dcookie(&path, &cookie), -EINVAL);
    KT_EXPECT_EQ(t, sys_lookup_dcookie((unsigned long)dir, ubuf, PAGE_SIZE), -EINVAL);

    struct dcookie_user *u1 = dcookie_register();
    struct dcookie_user *u2 = dcookie_register();
    KT_EXPECT(t, u1 && u2);
    unsigned refs = d_count(dir);
    KT_EXPECT_EQ(t, get_dcookie(&path, &cookie), 0);
    unsigned long again = 0;
    KT_EXPECT_EQ(t, get_dcookie(&path, &again), 0);
    // One cookie, one pin, the dentry's own address.
    KT_EXPECT_EQ(t, again, cookie);
    KT_EXPECT_EQ(t, cookie, (unsigned long)dir);
    KT_EXPECT_EQ(t, d_count(dir), refs + 1);
    KT_EXPECT(t, dir->d_flags & DFL_HAS_COOKIE);

    char want[128];
    char *name = d_path(&path, want, sizeof(want));
    KT_EXPECT(t, !IS_ERR(name));
    size_t len = strlen(name) + 1;
    char got[128] = {};
    struct {
        u64 cookie;
        size_t len;
        char __user *buf;
        long res;
    } rows[] = {
        {cookie, len, ubuf, (long)len},                   // exactly the name and its NUL
        {cookie | (1ull << 32), len, ubuf, (long)len},    // the high word is not used
        {cookie, len - 1, ubuf, -ERANGE},                 // one byte short
        {cookie, len, reinterpret_cast<char __user *>(0x1000), -EFAULT}, // nothing mapped
        {cookie + 64, len, ubuf, -EINVAL},                // no such cookie
    };
    for (const auto &row : rows)
        KT_EXPECT_EQ(t, sys_lookup_dcookie(row.cookie, row.buf, row.len), row.res);
    KT_EXPECT(t, !copy_from_user(got, ubuf, len));
    KT_EXPECT_STREQ(t, got, name);
    {
        as_user nobody(1000);
        KT_EXPECT_EQ(t, sys_lookup_dcookie(cookie, ubuf, len), -EPERM);
    }

    // The first user's going keeps the table; the last one's empties it.
    dcookie_unregister(u1);
    KT_EXPECT_EQ(t, sys_lookup_dcookie(cookie, ubuf, len), (long)len);
    dcookie_unregister(u2);
    KT_EXPECT(t, !(dir->d_flags & DFL_HAS_COOKIE));
    KT_EXPECT_EQ(t, d_count(dir), refs);
    KT_EXPECT_EQ(t, sys_lookup_dcookie(cookie, ubuf, len), -EINVAL);

    dput(dir);
    fsfix_unmount(&f);
    vm_space_end(&s);
}

} // namespace

KTEST_SUITE(aio, KTEST_CASE(queued_read_completes_from_the_timer), KTEST_CASE(cancel_reports_through_the_ring),
            KTEST_CASE(destroy_waits_for_requests), KTEST_CASE(space_end_waits_for_requests),
            KTEST_CASE(plain_read_waits_for_the_completion), KTEST_CASE(sync_commands_reach_aio_fsync),
            KTEST_CASE(migrate_a_live_ring_page), KTEST_CASE(iget_failed_hands_waiters_a_bad_inode),
            KTEST_CASE(directory_cookies));
