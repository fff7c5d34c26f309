// Memory-mapped rings of netlink sockets: the ring set-up behind the
// options NETLINK_RX_RING and NETLINK_TX_RING, the one mapping of both
// rings, receive frames filled in place or announced as COPY frames,
// sends taken from transmit frames, and poll readiness from frame states.
//
// Every frame is shared with the process, which may rewrite it at any
// moment: the kernel reads a frame's status and length once each and
// never trusts a value it read from a frame afterwards.  That is why a
// send from the transmit ring always copies the message out of its frame
// into an ordinary buffer and hands the frame back at once: a message
// left in the frame while the protocol's handlers parse it could be
// changed under them by another thread of the sender, which shares the
// file and the mapping, after its lengths were checked.
//
// A receive buffer bound to a frame has no shared-info area of its own
// (its `end` is the frame's end): nothing may clone it, add fragments or
// free its data area.  It is only ever built by netlink_alloc_skb for one
// unicast, its destructor hands the frame back and clears `head`, and
// taps get a private copy.
//
// Locks: receive frames are taken under the receive queue's lock,
// transmit frames under `pg_vec_lock`, which also orders ring changes and
// mapping.  Geometry changes only while unmapped (or on destruction).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <initializer_list>

#include "af_netlink.h"

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/mm.h>
#include <tovix/net.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/uidgid.h>
#include <tovix/uio.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/socket.h>

namespace {

// ---- frames

struct nl_mmap_hdr *frame_at(const struct netlink_ring *ring, unsigned int pos)
{
    unsigned int block = pos / ring->frames_per_block;
    unsigned int offset = pos % ring->frames_per_block;
    return reinterpret_cast<struct nl_mmap_hdr *>(ring->pg_vec[block].buffer + offset * ring->frame_size);
}

u32 get_status(const struct nl_mmap_hdr *hdr)
{
    u32 status = READ_ONCE(hdr->nm_status);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return status;
}

// The fields written before stay behind the status for the process.
void set_status(struct nl_mmap_hdr *hdr, u32 status)
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(hdr->nm_status, status);
}

struct nl_mmap_hdr *current_frame(const struct netlink_ring *ring, u32 status)
{
    struct nl_mmap_hdr *hdr = frame_at(ring, ring->head);
    return get_status(hdr) == status ? hdr : nullptr;
}

unsigned int previous_pos(const struct netlink_ring *ring)
{
    return ring->head ? ring->head - 1 : ring->frame_max;
}

void increment_head(struct netlink_ring *ring) { ring->head = ring->head != ring->frame_max ? ring->head + 1 : 0; }

// Passes over the frames the process marked SKIP, once round at most.
void forward_ring(struct netlink_ring *ring)
{
    unsigned int head = ring->head;
    do {
        if (get_status(frame_at(ring, ring->head)) != NL_MMAP_STATUS_SKIP)
            return;
        increment_head(ring);
    } while (ring->head != head);
}

struct nl_mmap_hdr *skb_frame(const struct sk_buff *skb)
{
    return reinterpret_cast<struct nl_mmap_hdr *>(skb->head - NL_MMAP_HDRLEN);
}

struct user_namespace *sk_user_ns(struct sock *sk)
{
    struct socket *sock = sk->sk_socket;
    return sock && sock->file ? sock->file->f_cred->user_ns : &init_user_ns;
}

// The sender's identity as the receiving socket sees it.
void fill_frame(struct sock *sk, struct nl_mmap_hdr *hdr, const struct sk_buff *skb)
{
    struct user_namespace *ns = sk_user_ns(sk);
    WRITE_ONCE(hdr->nm_len, skb->len);
    WRITE_ONCE(hdr->nm_group, NETLINK_CB(skb).dst_group);
    WRITE_ONCE(hdr->nm_pid, NETLINK_CB(skb).creds.pid);
    WRITE_ONCE(hdr->nm_uid, from_kuid_munged(ns, NETLINK_CB(skb).creds.uid));
    WRITE_ONCE(hdr->nm_gid, from_kgid_munged(ns, NETLINK_CB(skb).creds.gid));
}

// ---- mapping

void netlink_mm_open(struct vm_area_struct *vma)
{
    struct socket *sock = static_cast<struct socket *>(vma->vm_file->private_data);
    if (sock->sk)
        atomic_inc(&nlk_sk(sock->sk)->mapped);
}

void netlink_mm_close(struct vm_area_struct *vma)
{
    struct socket *sock = static_cast<struct socket *>(vma->vm_file->private_data);
    if (sock->sk)
        atomic_dec(&nlk_sk(sock->sk)->mapped);
}

const struct vm_operations_struct netlink_mmap_ops = {
    .open = netlink_mm_open,
    .close = netlink_mm_close,
};

u64 ring_bytes(const struct netlink_ring *ring)
{
    return ring->pg_vec ? (u64)ring->pg_vec_len * ring->pg_vec_pages * PAGE_SIZE : 0;
}

// Whether the next dump part has room: the current frame and the one half
// a ring ahead are both free.  Under the receive queue's lock.
bool dump_space(struct netlink_sock *nlk)
{
    struct netlink_ring *ring = &nlk->rx_ring;
    if (!ring->pg_vec || get_status(frame_at(ring, ring->head)) != NL_MMAP_STATUS_UNUSED)
        return false;
    unsigned int n = ring->head + ring->frame_max / 2;
    if (n > ring->frame_max)
        n -= ring->frame_max;
    return get_status(frame_at(ring, n)) == NL_MMAP_STATUS_UNUSED;
}

} // namespace

int netlink_set_ring(struct sock *sk, struct nl_mmap_req *req, bool closing, bool tx_ring)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    struct netlink_ring *ring = tx_ring ? &nlk->tx_ring : &nlk->rx_ring;
    struct sk_buff_head *queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;
    struct pgv *pg_vec = nullptr;
    unsigned int order = 0, block_nr = req->nm_block_nr, frames_per_block = 0;

    if (!closing && (atomic_read(&nlk->mapped) || atomic_read(&ring->pending)))
        return -EBUSY;

    if (block_nr) {
        if (ring->pg_vec)
            return -EBUSY;
        if (!req->nm_block_size || !IS_ALIGNED(req->nm_block_size, PAGE_SIZE))
            return -EINVAL;
        if (req->nm_frame_size < NL_MMAP_HDRLEN || !IS_ALIGNED(req->nm_frame_size, 4))
            return -EINVAL;
        frames_per_block = req->nm_block_size / req->nm_frame_size;
        if (!frames_per_block)
            return -EINVAL;
        if ((u64)frames_per_block * block_nr != req->nm_frame_nr)
            return -EINVAL;
        if (block_nr > 0x3fffffffU)
            return -ENOMEM;
        order = pg_vec_order(req->nm_block_size);
        pg_vec = alloc_pg_vec(block_nr, order);
        if (!pg_vec)
            return -ENOMEM;
    } else if (req->nm_frame_nr) {
        return -EINVAL;
    }

    // On destruction nobody else can reach the socket, and the last
    // reference may drop where sleeping is not allowed: no mutex then.
    int err = -EBUSY;
    if (!closing)
        mutex_lock(&nlk->pg_vec_lock);
    if (closing || atomic_read(&nlk->mapped) == 0) {
        unsigned long flags;
        spin_lock_irqsave(&queue->lock, flags);
        // A frame taken since the check above still points into the old
        // blocks: they stay until it is released.
        if (closing || atomic_read(&ring->pending) == 0) {
            struct pgv *old = ring->pg_vec;
            ring->pg_vec = pg_vec;
            pg_vec = old;
            ring->head = 0;
            ring->frame_max = req->nm_frame_nr - 1;
            ring->frame_size = req->nm_frame_size;
            ring->frames_per_block = frames_per_block;
            ring->pg_vec_pages = req->nm_block_size / PAGE_SIZE;
            unsigned int old_order = ring->pg_vec_order, old_len = ring->pg_vec_len;
            ring->pg_vec_order = order;
            ring->pg_vec_len = block_nr;
            order = old_order;
            block_nr = old_len;
            err = 0;
        }
        spin_unlock_irqrestore(&queue->lock, flags);
        if (!err)
            skb_queue_purge(queue);
    }
    if (!closing)
        mutex_unlock(&nlk->pg_vec_lock);

    if (pg_vec)
        free_pg_vec(pg_vec, order, block_nr);
    return err;
}

int netlink_mmap(struct file *, struct socket *sock, struct vm_area_struct *vma)
{
    struct netlink_sock *nlk = nlk_sk(sock->sk);
    if (vma->vm_pgoff)
        return -EINVAL;

    int err = -EINVAL;
    mutex_lock(&nlk->pg_vec_lock);
    u64 expected = ring_bytes(&nlk->rx_ring) + ring_bytes(&nlk->tx_ring);
    if (expected && (u64)(vma->vm_end - vma->vm_start) == expected) {
        unsigned long start = vma->vm_start;
        err = 0;
        for (struct netlink_ring *ring : {&nlk->rx_ring, &nlk->tx_ring}) {
            if (ring->pg_vec && !err)
                err = pg_vec_insert(vma, &start, ring->pg_vec, ring->pg_vec_len, ring->pg_vec_pages);
        }
        if (!err) {
            atomic_inc(&nlk->mapped);
            vma->vm_ops = &netlink_mmap_ops;
        }
    }
    mutex_unlock(&nlk->pg_vec_lock);
    return err;
}

struct sk_buff *netlink_ring_alloc_skb(struct sock *sk, unsigned int size, gfp_t gfp_mask, bool *none)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    struct netlink_ring *ring = &nlk->rx_ring;
    *none = false;
    if (!ring->pg_vec || ring->frame_size - NL_MMAP_HDRLEN < size)
        return nullptr;

    struct sk_buff *skb = __alloc_skb_head(gfp_mask);
    if (!skb) {
        *none = true;
        return nullptr;
    }

    unsigned long flags;
    spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
    // The ring may have gone or changed since the unlocked look.
    if (!ring->pg_vec || ring->frame_size - NL_MMAP_HDRLEN < size) {
        spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
        kfree_skb(skb);
        return nullptr;
    }
    forward_ring(ring);
    struct nl_mmap_hdr *hdr = current_frame(ring, NL_MMAP_STATUS_UNUSED);
    if (!hdr) {
        spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
        kfree_skb(skb);
        netlink_overrun(sk);
        *none = true;
        return nullptr;
    }
    unsigned char *data = reinterpret_cast<unsigned char *>(hdr) + NL_MMAP_HDRLEN;
    skb->head = data;
    skb->data = data;
    skb->tail = data;
    skb->end = data + (ring->frame_size - NL_MMAP_HDRLEN);
    skb->len = 0;
    skb->destructor = netlink_skb_destructor;
    NETLINK_CB(skb).flags |= NETLINK_SKB_MMAPED;
    NETLINK_CB(skb).sk = sk; // the ring's owner, referenced until release
    sock_hold(sk);
    set_status(hdr, NL_MMAP_STATUS_RESERVED);
    atomic_inc(&ring->pending);
    increment_head(ring);
    spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
    return skb;
}

void netlink_ring_skb_release(struct sk_buff *skb)
{
    struct sock *sk = NETLINK_CB(skb).sk;
    struct nl_mmap_hdr *hdr = skb_frame(skb);
    // Dropped before delivery: an empty message the process frees.
    if (!(NETLINK_CB(skb).flags & NETLINK_SKB_DELIVERED)) {
        WRITE_ONCE(hdr->nm_len, 0);
        set_status(hdr, NL_MMAP_STATUS_VALID);
    }
    atomic_dec(&nlk_sk(sk)->rx_ring.pending);
    // The data area is the frame: nothing to free.
    skb->head = nullptr;
    sock_put(sk);
}

void netlink_ring_deliver(struct sock *sk, struct sk_buff *skb)
{
    if (netlink_skb_is_mmaped(skb)) {
        struct nl_mmap_hdr *hdr = skb_frame(skb);
        fill_frame(sk, hdr, skb);
        set_status(hdr, NL_MMAP_STATUS_VALID);
        NETLINK_CB(skb).flags |= NETLINK_SKB_DELIVERED;
        kfree_skb(skb);
        return;
    }

    struct netlink_ring *ring = &nlk_sk(sk)->rx_ring;
    unsigned long flags;
    spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
    struct nl_mmap_hdr *hdr = nullptr;
    if (ring->pg_vec) {
        forward_ring(ring);
        hdr = current_frame(ring, NL_MMAP_STATUS_UNUSED);
    }
    if (!hdr) {
        spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
        kfree_skb(skb);
        netlink_overrun(sk);
        return;
    }
    increment_head(ring);
    __skb_queue_tail(&sk->sk_receive_queue, skb);
    fill_frame(sk, hdr, skb);
    set_status(hdr, NL_MMAP_STATUS_COPY);
    spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
}

struct sk_buff *netlink_ring_copy_skb(const struct sk_buff *skb, gfp_t gfp_mask)
{
    struct sk_buff *n = alloc_skb(skb->len, gfp_mask);
    if (!n)
        return nullptr;
    memcpy(skb_put(n, skb->len), skb->data, skb->len);
    memcpy(n->cb, skb->cb, sizeof(n->cb));
    NETLINK_CB(n).flags &= ~NETLINK_SKB_MMAPED;
    NETLINK_CB(n).sk = nullptr;
    return n;
}

int netlink_mmap_sendmsg(struct sock *sk, struct msghdr *msg, u32 dst_portid, u32 dst_group, u32 skb_flags,
                         const struct scm_creds *creds)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    struct netlink_ring *ring = &nlk->tx_ring;
    int err = 0, len_sum = 0;

    mutex_lock(&nlk->pg_vec_lock);
    // The ring may have gone before the lock was had.
    while (ring->pg_vec) {
        struct nl_mmap_hdr *hdr = current_frame(ring, NL_MMAP_STATUS_VALID);
        if (!hdr)
            break;
        unsigned int nm_len = READ_ONCE(hdr->nm_len);
        if (nm_len > ring->frame_size - NL_MMAP_HDRLEN) {
            err = -EINVAL;
            break;
        }
        struct sk_buff *skb = alloc_skb(nm_len, GFP_KERNEL_CTX);
        if (!skb) {
            err = -ENOBUFS;
            break;
        }
        // The message is the kernel's from here on; the frame goes back.
        memcpy(skb_put(skb, nm_len), reinterpret_cast<unsigned char *>(hdr) + NL_MMAP_HDRLEN, nm_len);
        set_status(hdr, NL_MMAP_STATUS_UNUSED);
        increment_head(ring);

        NETLINK_CB(skb).portid = nlk->portid;
        NETLINK_CB(skb).dst_group = dst_group;
        NETLINK_CB(skb).creds = *creds;
        NETLINK_CB(skb).flags = skb_flags;
        NETLINK_CB(skb).sk = nullptr;
        err = security_netlink_send(sk, skb);
        if (err) {
            kfree_skb(skb);
            break;
        }
        if (dst_group) {
            atomic_inc(&skb->users);
            netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL_CTX);
        }
        err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
        if (err < 0)
            break;
        len_sum += err;
    }
    mutex_unlock(&nlk->pg_vec_lock);
    return len_sum > 0 ? len_sum : err;
}

unsigned int netlink_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);

    if (nlk->rx_ring.pg_vec) {
        // Dump parts land in frames: produce them while there is room.
        for (;;) {
            unsigned long flags;
            spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
            bool room = nlk->cb_running && dump_space(nlk);
            spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
            if (!room)
                break;
            int err = netlink_dump(sk);
            if (err < 0) {
                sk->sk_err = -err;
                sk->sk_error_report(sk);
                break;
            }
        }
        netlink_rcv_wake(sk);
    }

    unsigned int mask = datagram_poll(file, sock, wait);

    unsigned long flags;
    spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
    if (nlk->rx_ring.pg_vec) {
        forward_ring(&nlk->rx_ring);
        if (get_status(frame_at(&nlk->rx_ring, previous_pos(&nlk->rx_ring))) != NL_MMAP_STATUS_UNUSED)
            mask |= POLLIN | POLLRDNORM;
    }
    spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);

    spin_lock_irqsave(&sk->sk_write_queue.lock, flags);
    if (nlk->tx_ring.pg_vec && current_frame(&nlk->tx_ring, NL_MMAP_STATUS_UNUSED))
        mask |= POLLOUT | POLLWRNORM;
    spin_unlock_irqrestore(&sk->sk_write_queue.lock, flags);
    return mask;
}
