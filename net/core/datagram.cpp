// Building blocks shared by the protocols' receive, send and poll paths:
// the datagram receive loop with peeking and sleeping, copies between
// packets and user I/O vectors (with and without the Internet checksum),
// the generic datagram poll, and the vector helpers of the system-call
// layer.  Nothing here keeps state of its own.
//
// Packets are walked in three layers, in order: the linear head, the page
// fragments, then the fragment list (recursively).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <climits>

#include <tovix/checksum.h>
#include <tovix/netdevice.h>
#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/mm.h>
#include <tovix/net.h>
#include <tovix/poll.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/x86/checksum.h>

// Wake-ups with a key wake a reader only for input or an error.
int receiver_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
    unsigned long bits = (unsigned long)key;
    if (bits && !(bits & (POLLIN | POLLERR)))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

namespace {

// Connection-based types wait only in the connected and listening states.
bool connection_based(const struct sock *sk) { return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM; }

// Sleeps for a datagram; 0 to look again, or an error (*err) to stop.
int wait_for_more_packets(struct sock *sk, int *err, long *timeo_p, const struct sk_buff *skb)
{
    wait_queue_t wait = {0, current, receiver_wake_function, LIST_HEAD_INIT(wait.task_list)};
    int error;
    prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);

    error = sock_error(sk);
    if (error)
        goto out_err;
    // Something arrived since the queue was looked at.
    if (sk->sk_receive_queue.prev != skb)
        goto out;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        goto out_noerr;
    error = -ENOTCONN;
    if (connection_based(sk) && !(sk->sk_state == 1 || sk->sk_state == 10))
        goto out_err;
    if (signal_pending(current))
        goto interrupted;
    error = 0;
    *timeo_p = schedule_timeout(*timeo_p);
out:
    finish_wait(sk_sleep(sk), &wait);
    return error;
interrupted:
    error = sock_intr_errno(*timeo_p);
out_err:
    *err = error;
    goto out;
out_noerr:
    *err = 0;
    error = 1;
    goto out;
}

} // namespace

extern "C" {

struct sk_buff *__skb_recv_datagram(struct sock *sk, unsigned int flags, int *peeked, int *off, int *err)
{
    struct sk_buff *skb, *last;
    long timeo;
    int error = sock_error(sk);
    if (error)
        goto no_packet;

    timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    do {
        struct sk_buff_head *queue = &sk->sk_receive_queue;
        int _off = *off;
        unsigned long cpu_flags;

        last = reinterpret_cast<struct sk_buff *>(queue);
        spin_lock_irqsave(&queue->lock, cpu_flags);
        skb_queue_walk(queue, skb)
        {
            last = skb;
            *peeked = skb->peeked;
            if (flags & MSG_PEEK) {
                // Skip whole packets before the peek offset; an empty,
                // never peeked packet at offset 0 is still returned.
                if (_off >= (int)skb->len && (skb->len || _off || skb->peeked)) {
                    _off -= (int)skb->len;
                    continue;
                }
                skb->peeked = 1;
                atomic_inc(&skb->users);
            } else
                __skb_unlink(skb, queue);
            spin_unlock_irqrestore(&queue->lock, cpu_flags);
            *off = _off;
            return skb;
        }
        spin_unlock_irqrestore(&queue->lock, cpu_flags);

        // No driver here can busy-poll: nothing to spin on.
        error = -EAGAIN;
        if (!timeo)
            goto no_packet;
    } while (!wait_for_more_packets(sk, err, &timeo, last));
    return nullptr;

no_packet:
    *err = error;
    return nullptr;
}

struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int noblock, int *err)
{
    int peeked, off = 0;
    return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, err);
}

void skb_free_datagram(struct sock *sk, struct sk_buff *skb)
{
    consume_skb(skb);
    sk_mem_reclaim_partial(sk);
}

void skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb)
{
    if (likely(atomic_read(&skb->users) == 1))
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
    else if (likely(!atomic_dec_and_test(&skb->users)))
        return;
    bool slow = lock_sock_fast(sk);
    skb_orphan(skb);
    sk_mem_reclaim_partial(sk);
    unlock_sock_fast(sk, slow);
    // The packet is freed outside the lock.
    __kfree_skb(skb);
}

int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags)
{
    int err = 0;
    if (flags & MSG_PEEK) {
        err = -ENOENT;
        spin_lock_bh(&sk->sk_receive_queue.lock);
        if (skb == skb_peek(&sk->sk_receive_queue)) {
            __skb_unlink(skb, &sk->sk_receive_queue);
            atomic_dec(&skb->users);
            err = 0;
        }
        spin_unlock_bh(&sk->sk_receive_queue.lock);
    }
    kfree_skb(skb);
    atomic_inc(&sk->sk_drops);
    sk_mem_reclaim_partial(sk);
    return err;
}

} // extern "C"

namespace {

// Walks `len` bytes of `skb` from `offset` through the three layers,
// handing each piece (kernel address, length, its position counted from
// the first byte asked for) to `fn`; a non-zero result stops the walk
// with -EFAULT.
typedef int (*piece_fn)(void *ctx, unsigned char *p, int n, int pos);

int skb_walk(const struct sk_buff *skb, int offset, int len, piece_fn fn, void *ctx, int base)
{
    int start = (int)skb_headlen(skb);
    int copy = start - offset;
    int pos = base;

    if (copy > 0) {
        if (copy > len)
            copy = len;
        if (fn(ctx, skb->data + offset, copy, pos))
            return -EFAULT;
        if ((len -= copy) == 0)
            return 0;
        offset += copy;
        pos += copy;
    }
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
        WARN_ON(start > offset + len);
        int end = start + (int)skb_frag_size(frag);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            struct page *page = skb_frag_page(frag);
            auto *vaddr = static_cast<unsigned char *>(kmap(page));
            int r = fn(ctx, vaddr + frag->page_offset + offset - start, copy, pos);
            kunmap(page);
            if (r)
                return -EFAULT;
            if (!(len -= copy))
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    struct sk_buff *frag_iter;
    skb_walk_frags(skb, frag_iter)
    {
        WARN_ON(start > offset + len);
        int end = start + (int)frag_iter->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            int r = skb_walk(frag_iter, offset - start, copy, fn, ctx, pos);
            if (r)
                return r;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

struct iov_ctx {
    struct iovec *iov;
    const struct iovec *civ;
    int at;
};

int to_iovec(void *ctx, unsigned char *p, int n, int) { return memcpy_toiovec(static_cast<iov_ctx *>(ctx)->iov, p, n); }
int to_iovecend(void *ctx, unsigned char *p, int n, int pos)
{
    auto *c = static_cast<iov_ctx *>(ctx);
    return memcpy_toiovecend(c->civ, p, c->at + pos, n);
}
int from_iovecend(void *ctx, unsigned char *p, int n, int pos)
{
    auto *c = static_cast<iov_ctx *>(ctx);
    return memcpy_fromiovecend(p, c->civ, c->at + pos, n);
}

} // namespace

extern "C" {

int skb_copy_datagram_iovec(const struct sk_buff *skb, int offset, struct iovec *to, int len)
{
    // Small messages lie whole in the head: no walk.
    if (offset >= 0 && len <= (int)skb_headlen(skb) - offset)
        return memcpy_toiovec(to, skb->data + offset, len) ? -EFAULT : 0;
    iov_ctx c = {to, nullptr, 0};
    return skb_walk(skb, offset, len, to_iovec, &c, 0);
}

int skb_copy_datagram_const_iovec(const struct sk_buff *skb, int offset, const struct iovec *to, int to_offset,
                                  int len)
{
    iov_ctx c = {nullptr, to, to_offset};
    return skb_walk(skb, offset, len, to_iovecend, &c, 0);
}

int skb_copy_datagram_from_iovec(struct sk_buff *skb, int offset, const struct iovec *from, int from_offset, int len)
{
    if (offset >= 0 && len <= (int)skb_headlen(skb) - offset)
        return memcpy_fromiovecend(skb->data + offset, from, from_offset, len) ? -EFAULT : 0;
    iov_ctx c = {nullptr, from, from_offset};
    return skb_walk(skb, offset, len, from_iovecend, &c, 0);
}

int zerocopy_sg_from_iovec(struct sk_buff *skb, const struct iovec *from, int offset, size_t count)
{
    int len = -offset;
    for (size_t k = 0; k < count; k++)
        len += (int)from[k].iov_len;
    int copy = (int)skb_headlen(skb);
    int size, offset1 = 0;
    int i = 0;

    // Skip the elements the offset covers.
    while (count && (offset >= (int)from->iov_len)) {
        offset -= (int)from->iov_len;
        ++from;
        --count;
    }
    // The linear head is copied.
    while (copy && count) {
        size = copy < (int)from->iov_len - offset ? copy : (int)from->iov_len - offset;
        if (copy_from_user(skb->data + offset1, static_cast<char __user *>(from->iov_base) + offset,
                           (unsigned long)size))
            return -EFAULT;
        if (copy > size) {
            ++from;
            --count;
            offset = 0;
        } else
            offset += size;
        copy -= size;
        offset1 += size;
    }
    if (len == offset1)
        return 0;

    // The rest becomes page fragments over the pinned user pages.
    while (count--) {
        struct page *page[MAX_SKB_FRAGS];
        unsigned long base = (unsigned long)from->iov_base + (unsigned long)offset;
        size = (int)from->iov_len - offset;
        if (!size) {
            offset = 0;
            ++from;
            continue;
        }
        int num_pages = (int)(((base & ~PAGE_MASK) + (unsigned long)size + PAGE_SIZE - 1) >> PAGE_SHIFT);
        if (i + num_pages > (int)MAX_SKB_FRAGS)
            return -EMSGSIZE;
        int got = get_user_pages_fast(base, num_pages, 0, &page[i]);
        if (got != num_pages) {
            for (int j = 0; j < got; j++)
                put_page(page[i + j]);
            return -EFAULT;
        }
        unsigned int truesize = (unsigned)size + 0;
        skb->data_len += (unsigned)size;
        skb->len += (unsigned)size;
        skb->truesize += (unsigned)num_pages * PAGE_SIZE;
        if (skb->sk)
            atomic_add_return(num_pages * (int)PAGE_SIZE, &skb->sk->sk_wmem_alloc);
        (void)truesize;
        while (size) {
            int off = (int)(base & ~PAGE_MASK);
            int chunk = (int)PAGE_SIZE - off < size ? (int)PAGE_SIZE - off : size;
            __skb_fill_page_desc(skb, i, page[i], off, chunk);
            skb_shinfo(skb)->nr_frags = (u8)(i + 1);
            if (page[i]->pfmemalloc)
                skb->pfmemalloc = 1;
            base += (unsigned long)chunk;
            size -= chunk;
            i++;
        }
        offset = 0;
        ++from;
    }
    return 0;
}

__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len)
{
    __sum16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
    if (likely(!sum)) {
        if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
            netdev_rx_csum_fault(skb->dev);
    }
    skb->csum_valid = !sum;
    return sum;
}

__sum16 __skb_checksum_complete(struct sk_buff *skb)
{
    __wsum csum = skb_checksum(skb, 0, (int)skb->len, 0);
    __sum16 sum = csum_fold(csum_add(skb->csum, csum));
    if (likely(!sum)) {
        if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
            netdev_rx_csum_fault(skb->dev);
    }
    // The full software sum from now on.
    skb->csum = csum;
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum_complete_sw = 1;
    skb->csum_valid = !sum;
    return sum;
}

int skb_copy_and_csum_datagram_iovec(struct sk_buff *skb, int hlen, struct iovec *iov)
{
    int chunk = (int)skb->len - hlen;
    if (!chunk)
        return 0;
    // Leading empty elements are passed over.
    while (!iov->iov_len)
        iov++;
    // The sum is verified before any byte reaches the user.
    if (__skb_checksum_complete(skb))
        return -EINVAL;
    if (skb_copy_datagram_iovec(skb, hlen, iov, chunk))
        return -EFAULT;
    return 0;
}

unsigned int datagram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
    struct sock *sk = sock->sk;
    unsigned int mask;

    sock_poll_wait(file, sk_sleep(sk), wait);
    mask = 0;

    if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;

    if (connection_based(sk)) {
        if (sk->sk_state == 7) // closed
            mask |= POLLHUP;
        if (sk->sk_state == 2) // connecting: not writable yet
            return mask;
    }
    if (sock_writeable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        set_bit(SOCKF_ASYNC_NOSPACE, &sk->sk_socket->flags);
    return mask;
}

// ---- I/O vectors

int verify_iovec(struct msghdr *m, struct iovec *iov, struct sockaddr_storage *address, int mode)
{
    if (m->msg_name && m->msg_namelen) {
        if (mode == VERIFY_READ) {
            void __user *namep = m->msg_name;
            int err = move_addr_to_kernel(namep, m->msg_namelen, address);
            if (err < 0)
                return err;
        }
        m->msg_name = address;
    } else {
        m->msg_name = nullptr;
        m->msg_namelen = 0;
    }
    size_t size = m->msg_iovlen * sizeof(struct iovec);
    if (copy_from_user(iov, m->msg_iov, size))
        return -EFAULT;
    m->msg_iov = iov;

    // The total stays within an int: the element that would pass the
    // limit is shortened, later ones to 0.
    size_t err = 0;
    for (size_t ct = 0; ct < m->msg_iovlen; ct++) {
        size_t len = iov[ct].iov_len;
        if (len > INT_MAX - err) {
            len = INT_MAX - err;
            iov[ct].iov_len = len;
        }
        err += len;
    }
    return (int)err;
}

int csum_partial_copy_fromiovecend(unsigned char *kdata, struct iovec *iov, int offset, unsigned int len,
                                   __wsum *csump)
{
    __wsum csum = *csump;
    int partial_cnt = 0;

    // Whole elements the offset covers.
    while (offset >= (int)iov->iov_len) {
        offset -= (int)iov->iov_len;
        iov++;
    }
    while (len > 0) {
        auto *base = static_cast<unsigned char __user *>(iov->iov_base) + offset;
        int copy = (int)iov->iov_len - offset;
        offset = 0;
        if (copy > (int)len)
            copy = (int)len;
        // The sum works on words: finish a word left open by the last
        // element with the first bytes of this one.
        if (partial_cnt) {
            int par_len = 4 - partial_cnt;
            if (par_len > copy)
                par_len = copy;
            if (copy_from_user(kdata, base, (unsigned long)par_len))
                return -EFAULT;
            kdata += par_len;
            base += par_len;
            copy -= par_len;
            len -= (unsigned)par_len;
            partial_cnt += par_len;
            if (partial_cnt < 4 && copy == 0) {
                iov++;
                continue;
            }
            csum = csum_partial(kdata - partial_cnt, 4, csum);
            partial_cnt = 0;
        }
        if (len > (unsigned)copy) {
            partial_cnt = copy % 4;
            if (partial_cnt) {
                copy -= partial_cnt;
                if (copy_from_user(kdata + copy, base + copy, (unsigned long)partial_cnt))
                    return -EFAULT;
            }
        }
        if (copy) {
            if (copy_from_user(kdata, base, (unsigned long)copy))
                return -EFAULT;
            csum = csum_partial(kdata, copy, csum);
        }
        len -= (unsigned)(copy + partial_cnt);
        kdata += copy + partial_cnt;
        iov++;
    }
    if (partial_cnt)
        csum = csum_partial(kdata - partial_cnt, partial_cnt, csum);
    *csump = csum;
    return 0;
}

unsigned long iov_pages(const struct iovec *iov, int offset, unsigned long nr_segs)
{
    unsigned long seg, base;
    int pages = 0, len, size;
    while (nr_segs && (offset >= (int)iov->iov_len)) {
        offset -= (int)iov->iov_len;
        ++iov;
        --nr_segs;
    }
    for (seg = 0; seg < nr_segs; seg++) {
        base = (unsigned long)iov[seg].iov_base + (unsigned long)offset;
        len = (int)iov[seg].iov_len - offset;
        size = (int)(((base & ~PAGE_MASK) + (unsigned long)len + ~PAGE_MASK) >> PAGE_SHIFT);
        pages += size;
        offset = 0;
    }
    return (unsigned long)pages;
}

} // extern "C"
