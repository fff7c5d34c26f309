// Files passed over local sockets: attaching them to packets, counting
// the local sockets among them while they sit in queues, and collecting
// cycles of such sockets that nobody can reach any more.
//
// A socket is garbage when every reference to its file sits in the queue
// of another such socket (or its own).  The collector takes the sockets
// whose file count equals their in-flight count as candidates, removes
// the references the candidates hold on each other, gives back those
// reachable from a socket that still has outside references, and frees
// the packets that hold what is left.
//
// `unix_gc_lock` guards the lists, every in-flight transition and
// `unix_gc_in_progress`; it is taken with no queue lock held, and the
// collector takes queue locks inside it.
#include <tovix/af_unix.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/net.h>
#include <tovix/pid.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/wait.h>
#include <uapi/tovix/stat.h>

extern "C" {
unsigned int unix_tot_inflight;
DEFINE_SPINLOCK(unix_gc_lock);
bool unix_gc_in_progress;
}

namespace {

LIST_HEAD(gc_inflight_list);
LIST_HEAD(gc_candidates);
DECLARE_WAIT_QUEUE_HEAD(unix_gc_wait);

struct unix_sock *link_sock(struct list_head *l) { return container_of(l, struct unix_sock, link); }

// The files of a packet that are local sockets marked as candidates get
// `func`; with a hit list, a packet with such a file moves onto it.
void scan_inflight(struct sock *x, void (*func)(struct unix_sock *), struct sk_buff_head *hitlist)
{
    struct sk_buff *skb, *next;
    spin_lock(&x->sk_receive_queue.lock);
    skb_queue_walk_safe(&x->sk_receive_queue, skb, next)
    {
        struct scm_fp_list *fp = UNIXCB(skb)->fp;
        if (!fp)
            continue;
        bool hit = false;
        for (int nfd = fp->count - 1; nfd >= 0; nfd--) {
            struct sock *sk = unix_get_socket(fp->fp[nfd]);
            if (!sk)
                continue;
            struct unix_sock *u = unix_sk(sk);
            // Sockets queued after the collection started are no
            // candidates and are ignored.
            if (test_bit(UNIX_GC_CANDIDATE, &u->gc_flags)) {
                hit = true;
                func(u);
            }
        }
        if (hit && hitlist) {
            __skb_unlink(skb, &x->sk_receive_queue);
            __skb_queue_tail(hitlist, skb);
        }
    }
    spin_unlock(&x->sk_receive_queue.lock);
}

void scan_children(struct sock *x, void (*func)(struct unix_sock *), struct sk_buff_head *hitlist)
{
    if (x->sk_state != 10 /* listening */) {
        scan_inflight(x, func, hitlist);
        return;
    }
    // A listener's children are the queues of its embryos: an embryo is
    // never in flight, so its link is free for a private list.
    LIST_HEAD(embryos);
    struct sk_buff *skb, *next;
    spin_lock(&x->sk_receive_queue.lock);
    skb_queue_walk_safe(&x->sk_receive_queue, skb, next)
    {
        struct unix_sock *u = unix_sk(skb->sk);
        BUG_ON(!list_empty(&u->link));
        list_add_tail(&u->link, &embryos);
    }
    spin_unlock(&x->sk_receive_queue.lock);
    while (!list_empty(&embryos)) {
        struct unix_sock *u = link_sock(embryos.next);
        scan_inflight(&u->sk, func, hitlist);
        list_del_init(&u->link);
    }
}

void dec_inflight(struct unix_sock *usk) { atomic_long_add(-1, &usk->inflight); }
void inc_inflight(struct unix_sock *usk) { atomic_long_add(1, &usk->inflight); }
void inc_inflight_move_tail(struct unix_sock *u)
{
    atomic_long_add(1, &u->inflight);
    // A socket found reachable again is walked again, so what it holds
    // is restored too.
    if (test_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags))
        list_move_tail(&u->link, &gc_candidates);
}

// The file of a local socket: the file's current reference count.
long sock_file_count(struct unix_sock *u) { return file_count(u->sk.sk_socket->file); }

} // namespace

extern "C" {

struct sock *unix_get_socket(struct file *filp)
{
    struct inode *inode = file_inode(filp);
    if (!S_ISSOCK(inode->i_mode) || (filp->f_mode & FM_PATH) || filp->f_op != &socket_file_ops)
        return nullptr;
    struct socket *sock = SOCKET_I(inode);
    struct sock *s = sock->sk;
    if (s && sock->ops && sock->ops->family == PF_UNIX)
        return s;
    return nullptr;
}

void unix_inflight(struct file *fp)
{
    struct sock *s = unix_get_socket(fp);
    if (!s)
        return;
    struct unix_sock *u = unix_sk(s);
    spin_lock(&unix_gc_lock);
    if (atomic_long_add_return(1, &u->inflight) == 1) {
        BUG_ON(!list_empty(&u->link));
        list_add_tail(&u->link, &gc_inflight_list);
    } else
        BUG_ON(list_empty(&u->link));
    unix_tot_inflight++;
    spin_unlock(&unix_gc_lock);
}

void unix_notinflight(struct file *fp)
{
    struct sock *s = unix_get_socket(fp);
    if (!s)
        return;
    struct unix_sock *u = unix_sk(s);
    spin_lock(&unix_gc_lock);
    BUG_ON(list_empty(&u->link));
    if (atomic_long_add_return(-1, &u->inflight) == 0)
        list_del_init(&u->link);
    unix_tot_inflight--;
    spin_unlock(&unix_gc_lock);
}

int unix_scm_to_skb(struct scm_cookie *scm, struct sk_buff *skb, bool send_fds)
{
    int max_level = 0;
    struct unix_skb_parms *cb = UNIXCB(skb);
    cb->pid = scm->pid ? get_pid(scm->pid) : nullptr;
    cb->uid = scm->creds.uid;
    cb->gid = scm->creds.gid;
    cb->fp = nullptr;
    cb->secid = 0;
    cb->consumed = 0;
    if (scm->fp && send_fds) {
        int unix_sock_count = 0;
        for (int i = scm->fp->count - 1; i >= 0; i--) {
            struct sock *sk = unix_get_socket(scm->fp->fp[i]);
            if (sk) {
                unix_sock_count++;
                if (unix_sk(sk)->recursion_level > max_level)
                    max_level = unix_sk(sk)->recursion_level;
            }
        }
        if (max_level > (int)UNIX_MAX_RECURSION)
            max_level = -ETOOMANYREFS;
        else {
            // The packet holds its own references to the files.
            cb->fp = scm_fp_dup(scm->fp);
            if (!cb->fp)
                max_level = -ENOMEM;
            else if (unix_sock_count)
                for (int i = scm->fp->count - 1; i >= 0; i--)
                    unix_inflight(scm->fp->fp[i]);
        }
    }
    // Whatever was attached goes with the packet.
    skb->destructor = unix_destruct_scm;
    return max_level;
}

void unix_detach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
    scm->fp = UNIXCB(skb)->fp;
    UNIXCB(skb)->fp = nullptr;
    for (int i = scm->fp->count - 1; i >= 0; i--)
        unix_notinflight(scm->fp->fp[i]);
}

int unix_peek_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
    struct scm_fp_list *src = UNIXCB(skb)->fp;
    size_t size = __builtin_offsetof(struct scm_fp_list, fp) + (size_t)src->count * sizeof(struct file *);
    auto *fpl = static_cast<struct scm_fp_list *>(kmalloc(size, GFP_KERNEL_CTX));
    if (!fpl)
        return -ENOMEM;
    // The copy gains references only while no collection runs: a
    // collection counts every reference of a candidate's file as sitting
    // in a queue, and a peek would add one it cannot see.
    for (;;) {
        spin_lock(&unix_gc_lock);
        if (!unix_gc_in_progress)
            break;
        spin_unlock(&unix_gc_lock);
        wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
        prepare_to_wait(&unix_gc_wait, &wait, TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(unix_gc_in_progress))
            schedule();
        finish_wait(&unix_gc_wait, &wait);
    }
    memcpy(fpl, src, size);
    fpl->max = fpl->count;
    for (int i = 0; i < fpl->count; i++)
        get_file(fpl->fp[i]);
    spin_unlock(&unix_gc_lock);
    scm->fp = fpl;
    return 0;
}

void unix_destruct_scm(struct sk_buff *skb)
{
    // Most packets carry no files and often no process.
    if (!UNIXCB(skb)->fp) {
        if (UNIXCB(skb)->pid) {
            put_pid(UNIXCB(skb)->pid);
            UNIXCB(skb)->pid = nullptr;
        }
        sock_wfree(skb);
        return;
    }
    struct scm_cookie scm = {};
    scm.pid = UNIXCB(skb)->pid;
    UNIXCB(skb)->pid = nullptr;
    if (UNIXCB(skb)->fp)
        unix_detach_fds(&scm, skb);
    put_pid(scm.pid);
    scm.pid = nullptr;
    // Closing the files may release sockets: outside every lock.
    __scm_destroy(&scm);
    sock_wfree(skb);
}

bool unix_gc_running(void) { return READ_ONCE(unix_gc_in_progress); }

void unix_gc_hold(bool hold)
{
    spin_lock(&unix_gc_lock);
    unix_gc_in_progress = hold;
    if (!hold)
        __wake_up(&unix_gc_wait, TASK_NORMAL, 0, nullptr);
    spin_unlock(&unix_gc_lock);
}

void __wait_for_unix_gc(void)
{
    // Senders run the collector themselves once too much is in flight.
    if (READ_ONCE(unix_tot_inflight) > UNIX_GC_THRESHOLD && !READ_ONCE(unix_gc_in_progress))
        unix_gc();
    while (READ_ONCE(unix_gc_in_progress)) {
        wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
        prepare_to_wait(&unix_gc_wait, &wait, TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(unix_gc_in_progress))
            schedule();
        finish_wait(&unix_gc_wait, &wait);
    }
}

void unix_gc(void)
{
    struct sk_buff_head hitlist;
    LIST_HEAD(not_cycle_list);
    struct list_head cursor;

    spin_lock(&unix_gc_lock);
    // One collector at a time; a release during one returns at once.
    if (unix_gc_in_progress)
        goto out;
    unix_gc_in_progress = true;

    // Candidates: sockets whose every file reference sits in a queue.
    {
        struct list_head *pos, *n;
        list_for_each_safe(pos, n, &gc_inflight_list)
        {
            struct unix_sock *u = link_sock(pos);
            long total_refs = sock_file_count(u);
            long inflight_refs = atomic_long_read(&u->inflight);
            BUG_ON(inflight_refs < 1);
            BUG_ON(total_refs < inflight_refs);
            if (total_refs == inflight_refs) {
                list_move_tail(&u->link, &gc_candidates);
                __set_bit(UNIX_GC_CANDIDATE, &u->gc_flags);
                __set_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags);
            }
        }
    }

    // Take away the references candidates hold on each other.
    {
        struct list_head *pos;
        list_for_each(pos, &gc_candidates) scan_children(&link_sock(pos)->sk, dec_inflight, nullptr);
    }

    // What is still referenced from outside, and what it holds, is no
    // garbage.  The cursor lets the walk see sockets moved behind it.
    list_add(&cursor, &gc_candidates);
    while (cursor.next != &gc_candidates) {
        struct unix_sock *u = link_sock(cursor.next);
        list_move(&cursor, &u->link);
        if (atomic_long_read(&u->inflight) > 0) {
            list_move_tail(&u->link, &not_cycle_list);
            __clear_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags);
            scan_children(&u->sk, inc_inflight_move_tail, nullptr);
        }
    }
    list_del(&cursor);

    // The rest is garbage: restore its counts and take away the packets
    // that hold it.  The reachable sockets keep their candidate bit until
    // this scan is done: a garbage packet may hold one of them too, and
    // the unit the first scan took from it for that packet comes back
    // only here.
    skb_queue_head_init(&hitlist);
    {
        struct list_head *pos;
        list_for_each(pos, &gc_candidates) scan_children(&link_sock(pos)->sk, inc_inflight, &hitlist);
    }

    while (!list_empty(&not_cycle_list)) {
        struct unix_sock *u = link_sock(not_cycle_list.next);
        __clear_bit(UNIX_GC_CANDIDATE, &u->gc_flags);
        list_move_tail(&u->link, &gc_inflight_list);
    }

    spin_unlock(&unix_gc_lock);
    // The destructors close the garbage, taking unix_gc_lock themselves.
    __skb_queue_purge(&hitlist);
    spin_lock(&unix_gc_lock);

    BUG_ON(!list_empty(&gc_candidates));
    unix_gc_in_progress = false;
    __wake_up(&unix_gc_wait, TASK_NORMAL, 0, nullptr);

out:
    spin_unlock(&unix_gc_lock);
}

} // extern "C"
