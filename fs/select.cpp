// select, old select, pselect6, poll and ppoll: waiting until one of a set
// of descriptors is ready or a timeout passes.
//
// One scan asks every file's poll operation for its mask; the first scan
// also registers the caller on each queue the file names (a
// `poll_table_entry` holding a file reference), later scans register
// nothing.  A wake-up on any of those queues whose key meets the entry's
// events sets `triggered` and wakes the task, which then scans again.
// Small requests live on the caller's stack: 18 wait entries, select's six
// bitmaps up to 320 descriptors, poll's first 31 records.
//
// Timeouts are absolute monotonic end times: 0:0 means "do not sleep",
// a null pointer "no timeout".  A restarted call waits only for what was
// left: select writes the remaining time back, poll keeps the end time in
// its restart block.
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/hrtimer.h>
#include <tovix/kernel.h>
#include <tovix/poll.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/wait.h>
#include <tovix/x86/page.h>
#include <uapi/tovix/resource.h>

// A page of wait entries, used once the inline entries are taken; pages
// are pushed in front of `poll_wqueues.table`.
struct poll_table_page {
    struct poll_table_page *next;
    struct poll_table_entry *entry; // the next free one
    struct poll_table_entry entries[(PAGE_SIZE - 2 * sizeof(void *)) / sizeof(struct poll_table_entry)];
};
static_assert(sizeof(struct poll_table_page) <= PAGE_SIZE);

namespace {

// Personality flag: the caller's timeout record is never written back.
constexpr unsigned int STICKY_TIMEOUTS = 0x4000000;

// No socket family can ask for busy polling yet, and the network's
// busy-poll setting reads as 0 while it does not exist: no scan ever
// busy-loops.  The flag is still passed as the interface fixes it.
constexpr unsigned long busy_poll_flag = 0;

constexpr long MAX_SLACK = 100 * NSEC_PER_MSEC;

poll_table_entry *poll_get_entry(poll_wqueues *p)
{
    if (p->inline_index < N_INLINE_POLL_ENTRIES)
        return p->inline_entries + p->inline_index++;

    poll_table_page *table = p->table;
    if (!table || table->entry == table->entries + ARRAY_SIZE(table->entries)) {
        auto *page = reinterpret_cast<poll_table_page *>(get_zeroed_page(GFP_KERNEL_CTX));
        if (!page) {
            p->error = -ENOMEM;
            return nullptr;
        }
        page->entry = page->entries;
        page->next = table;
        p->table = page;
        table = page;
    }
    return table->entry++;
}

void free_poll_entry(poll_table_entry *entry)
{
    remove_wait_queue(entry->wait_address, &entry->wait);
    fput(entry->filp);
}

int __pollwake(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    auto *pwq = static_cast<poll_wqueues *>(wait->private_);
    wait_queue_t dummy_wait{};
    dummy_wait.private_ = pwq->polling_task;
    // The flag must be seen before the task can run and test it: either
    // the task sees it set and does not sleep, or it is asleep and this
    // wakes it.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(pwq->triggered, 1);
    return default_wake_function(&dummy_wait, mode, sync, key);
}

int pollwake(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    poll_table_entry *entry = container_of(wait, poll_table_entry, wait);
    if (key && !((unsigned long)key & entry->key))
        return 0;
    return __pollwake(wait, mode, sync, key);
}

// The registration callback a file's poll reaches through poll_wait.
void __pollwait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
    poll_wqueues *pwq = container_of(p, poll_wqueues, pt);
    poll_table_entry *entry = poll_get_entry(pwq);
    if (!entry)
        return;
    entry->filp = get_file(filp);
    entry->wait_address = wait_address;
    entry->key = p->_key;
    entry->wait = wait_queue_t{};
    entry->wait.func = pollwake;
    entry->wait.private_ = pwq;
    add_wait_queue(wait_address, &entry->wait);
}

long __estimate_accuracy(const struct timespec *tv)
{
    int divfactor = 1000;
    if (tv->tv_sec < 0)
        return 0;
    if (TASK_NICE(current) > 0)
        divfactor = divfactor / 5;
    if (tv->tv_sec > MAX_SLACK / (NSEC_PER_SEC / divfactor))
        return MAX_SLACK;
    long slack = tv->tv_nsec / divfactor + tv->tv_sec * (NSEC_PER_SEC / divfactor);
    return slack > MAX_SLACK ? MAX_SLACK : slack;
}

bool timespec_is_zero(const struct timespec *ts) { return ts->tv_sec == 0 && ts->tv_nsec == 0; }

// Writes what is left of the timeout back over the caller's record
// (a timeval for select, a timespec otherwise).  A restart that cannot
// carry the remaining time becomes a plain interruption.
int poll_select_copy_remaining(struct timespec *end_time, void __user *p, bool timeval, int ret)
{
    if (!p)
        return ret;
    if (current->personality & STICKY_TIMEOUTS)
        goto sticky;
    // No timeout was given: nothing to write.
    if (timespec_is_zero(end_time))
        return ret;
    {
        struct timespec rts;
        ktime_get_ts(&rts);
        rts = timespec_sub(*end_time, rts);
        if (rts.tv_sec < 0)
            rts = {0, 0};
        if (timeval) {
            struct timeval rtv = {rts.tv_sec, rts.tv_nsec / NSEC_PER_USEC};
            if (!copy_to_user(p, &rtv, sizeof(rtv)))
                return ret;
        } else if (!copy_to_user(p, &rts, sizeof(rts))) {
            return ret;
        }
    }
sticky:
    if (ret == -ERESTARTNOHAND)
        ret = -EINTR;
    return ret;
}

// ---- select

constexpr unsigned int NFDBITS = 8 * sizeof(unsigned long);
#ifndef TOVIX_HOST
static_assert(NFDBITS == 32, "select's sets are made of 32-bit words");
#endif

// The three requested sets and the three results, each `n` bits rounded
// up to whole words.
struct fd_set_bits {
    unsigned long *in, *out, *ex;
    unsigned long *res_in, *res_out, *res_ex;
};

constexpr unsigned long fds_longs(unsigned long n) { return (n + NFDBITS - 1) / NFDBITS; }
constexpr unsigned long fds_bytes(unsigned long n) { return fds_longs(n) * sizeof(unsigned long); }

int get_fd_set(unsigned long nr, void __user *ufdset, unsigned long *fdset)
{
    nr = fds_bytes(nr);
    if (ufdset)
        return copy_from_user(fdset, ufdset, nr) ? -EFAULT : 0;
    memset(fdset, 0, nr);
    return 0;
}

int set_fd_set(unsigned long nr, void __user *ufdset, unsigned long *fdset)
{
    if (ufdset)
        return copy_to_user(ufdset, fdset, fds_bytes(nr)) ? -EFAULT : 0;
    return 0;
}

// One plus the highest requested descriptor, or -EBADF when a requested
// descriptor is not open (caller holds RCU).
int max_select_fd(unsigned long n, const fd_set_bits *fds)
{
    const unsigned long *open_fds = files_fdtable(current->files)->open_fds;
    unsigned long words = fds_longs(n);
    int max = 0;
    for (unsigned long w = 0; w < words; w++) {
        unsigned long set = fds->in[w] | fds->out[w] | fds->ex[w];
        // Bits past n in the last word are not part of the request.
        if (w == words - 1 && n % NFDBITS)
            set &= ~(~0UL << (n % NFDBITS));
        if (!set)
            continue;
        if (set & ~open_fds[w])
            return -EBADF;
        max = (int)(w * NFDBITS + (NFDBITS - __builtin_clzl(set)));
    }
    return max;
}

void wait_key_set(poll_table *wait, unsigned long in, unsigned long out, unsigned long bit, unsigned long busy_flag)
{
    wait->_key = POLLEX_SET | busy_flag;
    if (in & bit)
        wait->_key |= POLLIN_SET;
    if (out & bit)
        wait->_key |= POLLOUT_SET;
}

int do_select(int n, fd_set_bits *fds, struct timespec *end_time)
{
    rcu_read_lock();
    int retval = max_select_fd((unsigned long)n, fds);
    rcu_read_unlock();
    if (retval < 0)
        return retval;
    n = retval;

    poll_wqueues table;
    poll_initwait(&table);
    poll_table *wait = &table.pt;
    bool timed_out = false;
    unsigned long slack = 0;
    if (end_time && timespec_is_zero(end_time)) {
        wait->_qproc = nullptr;
        timed_out = true;
    }
    if (end_time && !timed_out)
        slack = (unsigned long)select_estimate_accuracy(end_time);

    ktime_t expire, *to = nullptr;
    retval = 0;
    for (;;) {
        unsigned long *inp = fds->in, *outp = fds->out, *exp = fds->ex;
        unsigned long *rinp = fds->res_in, *routp = fds->res_out, *rexp = fds->res_ex;
        for (int i = 0; i < n; ++rinp, ++routp, ++rexp) {
            unsigned long in = *inp++, out = *outp++, ex = *exp++;
            unsigned long all_bits = in | out | ex;
            if (!all_bits) {
                i += NFDBITS;
                continue;
            }
            unsigned long res_in = 0, res_out = 0, res_ex = 0, bit = 1;
            for (unsigned int j = 0; j < NFDBITS; ++j, ++i, bit <<= 1) {
                if (i >= n)
                    break;
                if (!(bit & all_bits))
                    continue;
                struct fd f = fdget((unsigned int)i);
                // Closed since the check: skipped.
                if (!f.file)
                    continue;
                unsigned int mask = DEFAULT_POLLMASK;
                if (f.file->f_op->poll) {
                    wait_key_set(wait, in, out, bit, busy_poll_flag);
                    mask = f.file->f_op->poll(f.file, wait);
                }
                fdput(f);
                if ((mask & POLLIN_SET) && (in & bit)) {
                    res_in |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
                if ((mask & POLLOUT_SET) && (out & bit)) {
                    res_out |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
                if ((mask & POLLEX_SET) && (ex & bit)) {
                    res_ex |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
            }
            if (res_in)
                *rinp = res_in;
            if (res_out)
                *routp = res_out;
            if (res_ex)
                *rexp = res_ex;
            cond_resched();
        }
        wait->_qproc = nullptr;
        if (retval || timed_out || signal_pending(current))
            break;
        if (table.error) {
            retval = table.error;
            break;
        }
        if (end_time && !to) {
            expire = timespec_to_ktime(*end_time);
            to = &expire;
        }
        if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
            timed_out = true;
    }
    poll_freewait(&table);
    return retval;
}

// ---- poll

// The caller's records in chunks: the first one on the stack, the rest a
// page each at most.
struct poll_list {
    struct poll_list *next;
    int len;
    struct pollfd entries[];
};

constexpr size_t FRONTEND_STACK_ALLOC = 256;
constexpr int N_STACK_PPS = (FRONTEND_STACK_ALLOC - sizeof(struct poll_list)) / sizeof(struct pollfd);
constexpr int POLLFD_PER_PAGE = (PAGE_SIZE - sizeof(struct poll_list)) / sizeof(struct pollfd);
#ifndef TOVIX_HOST
static_assert(N_STACK_PPS == 31 && POLLFD_PER_PAGE == 511);
#endif

// The events one record reports, stored in its revents; a record with a
// negative descriptor reports nothing.
unsigned int do_pollfd(struct pollfd *pollfd, poll_table *pwait, unsigned long busy_flag)
{
    unsigned int mask = 0;
    int fd = pollfd->fd;
    if (fd >= 0) {
        struct fd f = fdget((unsigned int)fd);
        mask = POLLNVAL;
        if (f.file) {
            unsigned int filter = (unsigned short)pollfd->events | POLLERR | POLLHUP;
            mask = DEFAULT_POLLMASK;
            if (f.file->f_op->poll) {
                pwait->_key = filter | busy_flag;
                mask = f.file->f_op->poll(f.file, pwait);
            }
            mask &= filter;
            fdput(f);
        }
    }
    pollfd->revents = (short)mask;
    return mask;
}

int do_poll(struct poll_list *list, poll_wqueues *wait, struct timespec *end_time)
{
    poll_table *pt = &wait->pt;
    bool timed_out = false;
    unsigned long slack = 0;
    if (end_time && timespec_is_zero(end_time)) {
        pt->_qproc = nullptr;
        timed_out = true;
    }
    if (end_time && !timed_out)
        slack = (unsigned long)select_estimate_accuracy(end_time);

    ktime_t expire, *to = nullptr;
    int count = 0;
    for (;;) {
        for (struct poll_list *walk = list; walk; walk = walk->next) {
            struct pollfd *pfd = walk->entries, *pfd_end = pfd + walk->len;
            for (; pfd != pfd_end; pfd++) {
                if (do_pollfd(pfd, pt, busy_poll_flag)) {
                    count++;
                    pt->_qproc = nullptr;
                }
            }
        }
        pt->_qproc = nullptr;
        if (!count) {
            count = wait->error;
            if (signal_pending(current))
                count = -EINTR;
        }
        if (count || timed_out)
            break;
        if (end_time && !to) {
            expire = timespec_to_ktime(*end_time);
            to = &expire;
        }
        if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack))
            timed_out = true;
    }
    return count;
}

int do_sys_poll(struct pollfd __user *ufds, unsigned int nfds, struct timespec *end_time)
{
    if (nfds > rlimit(RLIMIT_NOFILE))
        return -EINVAL;

    // Kept as longs so the chunk header is aligned.
    long stack_pps[FRONTEND_STACK_ALLOC / sizeof(long)];
    struct poll_list *const head = reinterpret_cast<struct poll_list *>(stack_pps);
    struct poll_list *walk = head;
    unsigned long todo = nfds;
    int err = -EFAULT;
    unsigned int len = nfds < (unsigned int)N_STACK_PPS ? nfds : (unsigned int)N_STACK_PPS;
    for (;;) {
        walk->next = nullptr;
        walk->len = (int)len;
        if (!len)
            break;
        if (copy_from_user(walk->entries, ufds + nfds - todo, sizeof(struct pollfd) * len))
            goto out_fds;
        todo -= len;
        if (!todo)
            break;
        len = todo < (unsigned long)POLLFD_PER_PAGE ? (unsigned int)todo : (unsigned int)POLLFD_PER_PAGE;
        walk = walk->next =
            static_cast<struct poll_list *>(kmalloc(sizeof(struct poll_list) + sizeof(struct pollfd) * len,
                                                    GFP_KERNEL_CTX));
        if (!walk) {
            err = -ENOMEM;
            goto out_fds;
        }
    }

    {
        poll_wqueues table;
        poll_initwait(&table);
        int fdcount = do_poll(head, &table, end_time);
        poll_freewait(&table);

        for (walk = head; walk; walk = walk->next) {
            for (int j = 0; j < walk->len; j++, ufds++)
                if (put_user(walk->entries[j].revents, &ufds->revents))
                    goto out_fds;
        }
        err = fdcount;
    }
out_fds:
    walk = head->next;
    while (walk) {
        struct poll_list *pos = walk;
        walk = walk->next;
        kfree(pos);
    }
    return err;
}

long do_restart_poll(struct restart_block *restart_block)
{
    auto *ufds = static_cast<struct pollfd __user *>(restart_block->poll.ufds);
    int nfds = restart_block->poll.nfds;
    struct timespec end_time, *to = nullptr;
    if (restart_block->poll.has_timeout) {
        end_time.tv_sec = (long)restart_block->poll.tv_sec;
        end_time.tv_nsec = (long)restart_block->poll.tv_nsec;
        to = &end_time;
    }
    int ret = do_sys_poll(ufds, (unsigned int)nfds, to);
    if (ret == -EINTR) {
        restart_block->fn = do_restart_poll;
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

// Swaps the blocked mask for the caller's one during the wait; SIGKILL
// and SIGSTOP always stay deliverable.
int install_wait_mask(const sigset_t __user *sigmask, size_t sigsetsize, sigset_t *sigsaved)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t ksigmask;
    if (copy_from_user(&ksigmask, sigmask, sizeof(ksigmask)))
        return -EFAULT;
    sigdelsetmask(&ksigmask, (1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1)));
    sigprocmask(SIG_SETMASK, &ksigmask, sigsaved);
    return 0;
}

// After the wait: an interrupted call keeps the wait's mask until the
// handler has run (the saved one comes back after it); otherwise the old
// mask returns at once.
void restore_wait_mask(int ret, int restart_code, sigset_t *sigsaved)
{
    if (ret == -restart_code) {
        current->saved_sigmask = *sigsaved;
        set_restore_sigmask();
    } else {
        sigprocmask(SIG_SETMASK, sigsaved, nullptr);
    }
}

// pselect and ppoll take the caller's timeout alike; a bad one fails the
// call before the wait mask is touched. With none given, *to stays null.
int read_user_timeout(struct timespec __user *tsp, struct timespec *end_time, struct timespec **to)
{
    if (!tsp)
        return 0;
    struct timespec ts;
    if (copy_from_user(&ts, tsp, sizeof(ts)))
        return -EFAULT;
    *to = end_time;
    if (poll_select_set_timeout(*to, ts.tv_sec, ts.tv_nsec))
        return -EINVAL;
    return 0;
}

long do_pselect(int n, void __user *inp, void __user *outp, void __user *exp, struct timespec __user *tsp,
                const sigset_t __user *sigmask, size_t sigsetsize)
{
    struct timespec end_time, *to = nullptr;
    int err = read_user_timeout(tsp, &end_time, &to);
    if (err)
        return err;
    sigset_t sigsaved;
    if (sigmask) {
        err = install_wait_mask(sigmask, sigsetsize, &sigsaved);
        if (err)
            return err;
    }
    int ret = core_sys_select(n, inp, outp, exp, to);
    ret = poll_select_copy_remaining(&end_time, tsp, false, ret);
    if (sigmask)
        restore_wait_mask(ret, ERESTARTNOHAND, &sigsaved);
    return ret;
}

} // namespace

extern "C" {

void poll_initwait(struct poll_wqueues *pwq)
{
    init_poll_funcptr(&pwq->pt, __pollwait);
    pwq->polling_task = current;
    pwq->triggered = 0;
    pwq->error = 0;
    pwq->table = nullptr;
    pwq->inline_index = 0;
}

void poll_freewait(struct poll_wqueues *pwq)
{
    for (int i = 0; i < pwq->inline_index; i++)
        free_poll_entry(pwq->inline_entries + i);
    poll_table_page *p = pwq->table;
    while (p) {
        poll_table_entry *entry = p->entry;
        while (entry > p->entries) {
            entry--;
            free_poll_entry(entry);
        }
        poll_table_page *old = p;
        p = p->next;
        free_page(reinterpret_cast<unsigned long>(old));
    }
}

int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack)
{
    int rc = -EINTR;
    set_current_state(state);
    if (!READ_ONCE(pwq->triggered))
        rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
    __set_current_state(TASK_RUNNING);
    // Clearing the flag must not pass the next scan's reads of the files'
    // state: a wake-up after that scan sets it again.
    __atomic_store_n(&pwq->triggered, 0, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return rc;
}

long select_estimate_accuracy(struct timespec *tv)
{
    // Real-time tasks get exactly what they asked for.
    if (current->prio < MAX_RT_PRIO)
        return 0;
    struct timespec now;
    ktime_get_ts(&now);
    now = timespec_sub(*tv, now);
    long ret = __estimate_accuracy(&now);
    if (ret < (long)current->timer_slack_ns)
        return (long)current->timer_slack_ns;
    return ret;
}

int poll_select_set_timeout(struct timespec *to, long sec, long nsec)
{
    struct timespec ts = {sec, nsec};
    if (!timespec_valid(&ts))
        return -EINVAL;
    if (!sec && !nsec) {
        to->tv_sec = to->tv_nsec = 0;
    } else {
        ktime_get_ts(to);
        *to = timespec_add_safe(*to, ts);
    }
    return 0;
}

int core_sys_select(int n, void __user *inp, void __user *outp, void __user *exp, struct timespec *end_time)
{
    if (n < 0)
        return -EINVAL;
    // No descriptor above the table's size can be open.
    rcu_read_lock();
    int max_fds = (int)files_fdtable(current->files)->max_fds;
    rcu_read_unlock();
    if (n > max_fds)
        n = max_fds;

    // Six bitmaps; on the stack while each fits a sixth of it.
    long stack_fds[FRONTEND_STACK_ALLOC / sizeof(long)];
    unsigned long size = fds_bytes((unsigned long)n);
    void *bits = stack_fds;
    if (size > sizeof(stack_fds) / 6) {
        bits = kmalloc(6 * size, GFP_KERNEL_CTX);
        if (!bits)
            return -ENOMEM;
    }
    auto *words = static_cast<unsigned long *>(bits);
    unsigned long nwords = size / sizeof(unsigned long);
    fd_set_bits fds = {words, words + nwords, words + 2 * nwords,
                       words + 3 * nwords, words + 4 * nwords, words + 5 * nwords};

    int ret;
    if ((ret = get_fd_set((unsigned long)n, inp, fds.in)) || (ret = get_fd_set((unsigned long)n, outp, fds.out)) ||
        (ret = get_fd_set((unsigned long)n, exp, fds.ex)))
        goto out;
    memset(fds.res_in, 0, 3 * size);

    ret = do_select(n, &fds, end_time);
    if (ret < 0)
        goto out;
    if (!ret) {
        ret = -ERESTARTNOHAND;
        if (signal_pending(current))
            goto out;
        ret = 0;
    }
    if (set_fd_set((unsigned long)n, inp, fds.res_in) || set_fd_set((unsigned long)n, outp, fds.res_out) ||
        set_fd_set((unsigned long)n, exp, fds.res_ex))
        ret = -EFAULT;
out:
    if (bits != stack_fds)
        kfree(bits);
    return ret;
}

long sys_select(int n, void __user *inp, void __user *outp, void __user *exp, struct timeval __user *tvp)
{
    struct timespec end_time, *to = nullptr;
    if (tvp) {
        struct timeval tv;
        if (copy_from_user(&tv, tvp, sizeof(tv)))
            return -EFAULT;
        to = &end_time;
        // Wrapping seconds come out negative and are refused.
        long sec = (long)((unsigned long)tv.tv_sec + (unsigned long)(tv.tv_usec / USEC_PER_SEC));
        if (poll_select_set_timeout(to, sec, (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
            return -EINVAL;
    }
    int ret = core_sys_select(n, inp, outp, exp, to);
    return poll_select_copy_remaining(&end_time, tvp, true, ret);
}

// The old call's single argument block.
struct sel_arg_struct {
    unsigned long n;
    void __user *inp, *outp, *exp;
    struct timeval __user *tvp;
};
#ifndef TOVIX_HOST
static_assert(sizeof(struct sel_arg_struct) == 20);
#endif

long sys_old_select(struct sel_arg_struct __user *arg)
{
    struct sel_arg_struct a;
    if (copy_from_user(&a, arg, sizeof(a)))
        return -EFAULT;
    return sys_select((int)a.n, a.inp, a.outp, a.exp, a.tvp);
}

long sys_pselect6(int n, void __user *inp, void __user *outp, void __user *exp, struct timespec __user *tsp,
                  void __user *sig)
{
    // {the signal set's address, its size}
    unsigned long pair[2] = {0, 0};
    if (sig && copy_from_user(pair, sig, sizeof(pair)))
        return -EFAULT;
    return do_pselect(n, inp, outp, exp, tsp, reinterpret_cast<const sigset_t __user *>(pair[0]), pair[1]);
}

long sys_poll(struct pollfd __user *ufds, unsigned int nfds, int timeout_msecs)
{
    struct timespec end_time, *to = nullptr;
    if (timeout_msecs >= 0) {
        to = &end_time;
        poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC, NSEC_PER_MSEC * (timeout_msecs % MSEC_PER_SEC));
    }
    int ret = do_sys_poll(ufds, nfds, to);
    if (ret == -EINTR) {
        // Restarted without a handler, the call waits only until the
        // first one's end.
        struct restart_block *restart_block = &current_thread_info()->restart_block;
        restart_block->fn = do_restart_poll;
        restart_block->poll.ufds = ufds;
        restart_block->poll.nfds = (int)nfds;
        if (timeout_msecs >= 0) {
            restart_block->poll.tv_sec = (unsigned long)end_time.tv_sec;
            restart_block->poll.tv_nsec = (unsigned long)end_time.tv_nsec;
            restart_block->poll.has_timeout = 1;
        } else {
            restart_block->poll.has_timeout = 0;
        }
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

long sys_ppoll(struct pollfd __user *ufds, unsigned int nfds, struct timespec __user *tsp,
               const sigset_t __user *sigmask, size_t sigsetsize)
{
    struct timespec end_time, *to = nullptr;
    int err = read_user_timeout(tsp, &end_time, &to);
    if (err)
        return err;
    sigset_t sigsaved;
    if (sigmask) {
        err = install_wait_mask(sigmask, sigsetsize, &sigsaved);
        if (err)
            return err;
    }
    int ret = do_sys_poll(ufds, nfds, to);
    // Not restarted through a block: the mask must stay for the handler,
    // and the call is made again only when none runs.
    if (ret == -EINTR)
        ret = -ERESTARTNOHAND;
    if (sigmask)
        restore_wait_mask(ret, ERESTARTNOHAND, &sigsaved);
    return poll_select_copy_remaining(&end_time, tsp, false, ret);
}

} // extern "C"
