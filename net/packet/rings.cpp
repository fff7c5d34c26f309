// Packet socket rings: blocks of kernel memory mapped into the process
// and shared with it frame by frame through status words.  Versions 1
// and 2 have fixed-size frames in both directions; version 3 (receive
// only) packs packets into blocks handed over whole, when full or when
// the retire timer finds them idle.
//
// Ring geometry is worked out in 64 bits and refused when a frame cannot
// hold its header and reserve or the ring cannot be mapped, so that no
// offset wraps.  The receive hook claims a slot under the receive queue's
// lock and fills it after dropping the lock; the status word (or, for
// version 3, the block's fill count) is written last, after a full
// barrier.  The status and block words the process shares are read and
// written once each (READ_ONCE/WRITE_ONCE): the process may change them
// at any time.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <initializer_list>

#include "internal.h"

#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/ethtool.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/jiffies.h>
#include <tovix/ktime.h>
#include <tovix/mm.h>
#include <tovix/neighbour.h>
#include <tovix/pagewalk.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/timer.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/processor.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/poll.h>

namespace {

constexpr unsigned int VLAN_HLEN = 4;
constexpr unsigned int V3_ALIGNMENT = 8;
constexpr unsigned int DEFAULT_PRB_RETIRE_TOV = 8; // milliseconds
constexpr u32 TP_STATUS_TS_MASK = TP_STATUS_TS_SOFTWARE | TP_STATUS_TS_SYS_HARDWARE | TP_STATUS_TS_RAW_HARDWARE;

inline u16 be16(u16 v) { return __builtin_bswap16(v); }
inline u64 align8(u64 x) { return (x + V3_ALIGNMENT - 1) & ~(u64)(V3_ALIGNMENT - 1); }
inline u64 tpacket_align(u64 x) { return (x + TPACKET_ALIGNMENT - 1) & ~(u64)(TPACKET_ALIGNMENT - 1); }
// Where the first packet of a version-3 block goes.
inline u64 blk_plus_priv(u64 sz_of_priv) { return BLK_HDR_LEN + align8(sz_of_priv); }

inline unsigned int ll_reserved_space(const struct net_device *dev)
{
    return ((dev->hard_header_len + dev->needed_headroom) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD;
}

int dev_parse_header(const struct net_device *dev, const struct sk_buff *skb, unsigned char *haddr)
{
    if (!dev->header_ops || !dev->header_ops->parse)
        return 0;
    return dev->header_ops->parse(skb, haddr);
}

// ---- status words (versions 1 and 2: the frame's first word)

inline volatile u32 *status_word(void *frame) { return static_cast<volatile u32 *>(frame); }

void __packet_set_status(void *frame, u32 status)
{
    *status_word(frame) = status;
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

u32 __packet_get_status(void *frame)
{
    u32 v = *status_word(frame);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return v;
}

void *frame_at(const struct packet_ring_buffer *rb, unsigned int position)
{
    unsigned int block = position / rb->frames_per_block;
    unsigned int offset = position % rb->frames_per_block;
    return rb->pg_vec[block].buffer + offset * rb->frame_size;
}

void *packet_lookup_frame(const struct packet_ring_buffer *rb, unsigned int position, u32 status)
{
    void *h = frame_at(rb, position);
    return __packet_get_status(h) == status ? h : nullptr;
}

void *packet_current_frame(struct packet_ring_buffer *rb, u32 status)
{
    return packet_lookup_frame(rb, rb->head, status);
}

void packet_increment_head(struct packet_ring_buffer *rb) { rb->head = rb->head != rb->frame_max ? rb->head + 1 : 0; }

// ---- version 3 blocks

inline struct tpacket_block_desc *block_desc(const struct tpacket_kbdq_core *pkc, unsigned int n)
{
    return reinterpret_cast<struct tpacket_block_desc *>(pkc->pkbdq[n].buffer);
}
inline struct tpacket_block_desc *current_block(const struct tpacket_kbdq_core *pkc)
{
    return block_desc(pkc, pkc->kactive_blk_num);
}
inline u32 block_status(const struct tpacket_block_desc *pbd) { return READ_ONCE(pbd->hdr.bh1.block_status); }
inline unsigned short next_block_num(const struct tpacket_kbdq_core *pkc)
{
    return pkc->kactive_blk_num < pkc->knum_blocks - 1 ? (unsigned short)(pkc->kactive_blk_num + 1) : 0;
}

void now_ts(struct timespec *ts) { getnstimeofday(ts); }

void prb_refresh_retire_blk_timer(struct tpacket_kbdq_core *pkc)
{
    mod_timer(&pkc->retire_blk_timer, jiffies + pkc->tov_in_jiffies);
    pkc->last_kactive_blk_num = pkc->kactive_blk_num;
}

// Opens `pbd` as the current block; thaws the queue and re-arms the
// retire timer.  Under the receive queue's lock (or before the ring is
// installed).
void prb_open_block(struct tpacket_kbdq_core *pkc, struct tpacket_block_desc *pbd)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    struct timespec ts;
    now_ts(&ts);
    struct tpacket_hdr_v1 *h1 = &pbd->hdr.bh1;
    unsigned int first = (unsigned int)blk_plus_priv(pkc->blk_sizeof_priv);
    h1->ts_first_pkt.ts_sec = (unsigned int)ts.tv_sec;
    h1->ts_first_pkt.ts_nsec = (unsigned int)ts.tv_nsec;
    pkc->pkblk_start = reinterpret_cast<char *>(pbd);
    pkc->nxt_offset = pkc->pkblk_start + first;
    h1->offset_to_first_pkt = first;
    pbd->offset_to_priv = BLK_HDR_LEN;
    h1->num_pkts = 0;
    h1->blk_len = first;
    h1->seq_num = pkc->knxt_seq_num++;
    pbd->version = pkc->version;
    pkc->prev = pkc->nxt_offset;
    pkc->pkblk_end = pkc->pkblk_start + pkc->kblk_size;
    pkc->reset_pending_on_curr_blk = 0;
    prb_refresh_retire_blk_timer(pkc);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

void prb_freeze_queue(struct tpacket_kbdq_core *pkc, struct packet_sock *po)
{
    pkc->reset_pending_on_curr_blk = 1;
    po->stats.stats3.tp_freeze_q_cnt++;
}

void prb_close_block(struct tpacket_kbdq_core *pkc, struct tpacket_block_desc *pbd, struct packet_sock *po,
                     u32 stat)
{
    u32 status = TP_STATUS_USER | stat;
    struct tpacket_hdr_v1 *h1 = &pbd->hdr.bh1;
    if (po->stats.stats3.tp_drops)
        status |= TP_STATUS_LOSING;
    auto *last = reinterpret_cast<struct tpacket3_hdr *>(pkc->prev);
    last->tp_next_offset = 0;
    if (h1->num_pkts) {
        h1->ts_last_pkt.ts_sec = last->tp_sec;
        h1->ts_last_pkt.ts_nsec = last->tp_nsec;
    } else {
        struct timespec ts;
        now_ts(&ts);
        h1->ts_last_pkt.ts_sec = (unsigned int)ts.tv_sec;
        h1->ts_last_pkt.ts_nsec = (unsigned int)ts.tv_nsec;
    }
    // The block's contents before the status that hands it over.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    WRITE_ONCE(h1->block_status, status);
    pkc->kactive_blk_num = next_block_num(pkc);
}

void prb_retire_current_block(struct tpacket_kbdq_core *pkc, struct packet_sock *po, u32 status)
{
    struct tpacket_block_desc *pbd = current_block(pkc);
    if (block_status(pbd) != TP_STATUS_KERNEL)
        return;
    // A timeout closes what is there; otherwise the copies still going
    // into the block finish first.
    if (!(status & TP_STATUS_BLK_TMO))
        while (atomic_read(&pkc->blk_fill_in_prog))
            cpu_relax();
    prb_close_block(pkc, pbd, po, status);
}

char *prb_dispatch_next_block(struct tpacket_kbdq_core *pkc, struct packet_sock *po)
{
    struct tpacket_block_desc *pbd = current_block(pkc);
    if (block_status(pbd) & TP_STATUS_USER) {
        prb_freeze_queue(pkc, po);
        return nullptr;
    }
    prb_open_block(pkc, pbd);
    return pkc->nxt_offset;
}

void prb_fill_curr_block(char *curr, struct tpacket_kbdq_core *pkc, struct tpacket_block_desc *pbd, unsigned int len)
{
    auto *ppd = reinterpret_cast<struct tpacket3_hdr *>(curr);
    unsigned int total = (unsigned int)align8(len);
    ppd->tp_next_offset = total;
    pkc->prev = curr;
    pkc->nxt_offset += total;
    pbd->hdr.bh1.blk_len += total;
    pbd->hdr.bh1.num_pkts += 1;
    atomic_inc(&pkc->blk_fill_in_prog);
    struct sk_buff *skb = pkc->skb;
    if (vlan_tx_tag_present(skb)) {
        ppd->hv1.tp_vlan_tci = (u16)(skb->vlan_tci & ~VLAN_TAG_PRESENT);
        ppd->hv1.tp_vlan_tpid = be16(skb->vlan_proto);
        ppd->tp_status = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
    } else {
        ppd->hv1.tp_vlan_tci = 0;
        ppd->hv1.tp_vlan_tpid = 0;
        ppd->tp_status = TP_STATUS_AVAILABLE;
    }
    ppd->hv1.tp_rxhash = (pkc->feature_req_word & TP_FT_REQ_FILL_RXHASH) ? skb_get_hash(skb) : 0;
    ppd->hv1.tp_padding = 0;
}

// Room for `len` bytes in the current block, opening the next when the
// current one is full; none when the process still holds it.  Under the
// receive queue's lock.
char *__packet_lookup_frame_in_block(struct packet_sock *po, struct sk_buff *skb, unsigned int len)
{
    struct tpacket_kbdq_core *pkc = &po->rx_ring.prb_bdqc;
    struct tpacket_block_desc *pbd = current_block(pkc);

    if (pkc->reset_pending_on_curr_blk) {
        if (block_status(pbd) & TP_STATUS_USER)
            return nullptr;
        prb_open_block(pkc, pbd);
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    char *curr = pkc->nxt_offset;
    pkc->skb = skb;
    char *end = reinterpret_cast<char *>(pbd) + pkc->kblk_size;
    if (curr + align8(len) < end) {
        prb_fill_curr_block(curr, pkc, pbd, len);
        return curr;
    }
    prb_retire_current_block(pkc, po, 0);
    curr = prb_dispatch_next_block(pkc, po);
    if (curr) {
        // A fresh block holds any packet up to max_frame_len.
        prb_fill_curr_block(curr, pkc, current_block(pkc), len);
        return curr;
    }
    return nullptr;
}

void prb_retire_rx_blk_timer_expired(unsigned long data)
{
    auto *po = reinterpret_cast<struct packet_sock *>(data);
    struct tpacket_kbdq_core *pkc = &po->rx_ring.prb_bdqc;
    struct sock *sk = &po->sk;

    spin_lock(&sk->sk_receive_queue.lock);
    if (pkc->delete_blk_timer)
        goto out;
    {
        bool frozen = pkc->reset_pending_on_curr_blk;
        struct tpacket_block_desc *pbd = current_block(pkc);
        if (pbd->hdr.bh1.num_pkts)
            while (atomic_read(&pkc->blk_fill_in_prog))
                cpu_relax();
        if (pkc->last_kactive_blk_num == pkc->kactive_blk_num) {
            if (!frozen) {
                prb_retire_current_block(pkc, po, TP_STATUS_BLK_TMO);
                if (prb_dispatch_next_block(pkc, po))
                    goto out; // the opening re-armed the timer
            } else if (!(block_status(pbd) & TP_STATUS_USER)) {
                // Handed back while the link was idle: open it again.
                prb_open_block(pkc, pbd);
                goto out;
            }
        }
    }
    prb_refresh_retire_blk_timer(pkc);
out:
    spin_unlock(&sk->sk_receive_queue.lock);
}

// The default retire timeout: from the link speed of the bound device, the
// time a block takes to fill at that speed.
unsigned int prb_calc_retire_blk_tmo(struct packet_sock *po, unsigned int blk_size)
{
    struct ethtool_cmd ecmd;
    rtnl_lock();
    struct net_device *dev = __dev_get_by_index(sock_net(&po->sk), po->ifindex);
    if (!dev) {
        rtnl_unlock();
        return DEFAULT_PRB_RETIRE_TOV;
    }
    int err = __ethtool_get_settings(dev, &ecmd);
    rtnl_unlock();
    if (err)
        return 0;
    u32 speed = ecmd.speed | (u32)ecmd.speed_hi << 16;
    if (speed == 0xffffffffu || speed < 1000)
        return DEFAULT_PRB_RETIRE_TOV;
    unsigned int mbits = (unsigned int)((u64)blk_size * 8 / 1048576);
    return mbits / (speed / 1000) + 1;
}

void prb_shutdown_retire_blk_timer(struct packet_sock *po, struct sk_buff_head *rb_queue)
{
    struct tpacket_kbdq_core *pkc = &po->rx_ring.prb_bdqc;
    spin_lock_bh(&rb_queue->lock);
    pkc->delete_blk_timer = 1;
    spin_unlock_bh(&rb_queue->lock);
    del_timer_sync(&pkc->retire_blk_timer);
}

void init_prb_bdqc(struct packet_sock *po, struct packet_ring_buffer *rb, struct pgv *pg_vec,
                   const union tpacket_req_u *req_u)
{
    struct tpacket_kbdq_core *p1 = &rb->prb_bdqc;
    memset(p1, 0, sizeof(*p1));
    p1->knxt_seq_num = 1;
    p1->pkbdq = pg_vec;
    p1->pkblk_start = pg_vec[0].buffer;
    p1->kblk_size = (int)req_u->req3.tp_block_size;
    p1->knum_blocks = req_u->req3.tp_block_nr;
    p1->hdrlen = po->tp_hdrlen;
    p1->version = (unsigned short)po->tp_version;
    p1->last_kactive_blk_num = 0;
    po->stats.stats3.tp_freeze_q_cnt = 0;
    unsigned int tov = req_u->req3.tp_retire_blk_tov ? req_u->req3.tp_retire_blk_tov
                                                       : prb_calc_retire_blk_tmo(po, req_u->req3.tp_block_size);
    p1->retire_blk_tov = (unsigned short)(tov > 0xffff ? 0xffff : tov);
    p1->tov_in_jiffies = msecs_to_jiffies(p1->retire_blk_tov);
    p1->blk_sizeof_priv = (unsigned short)req_u->req3.tp_sizeof_priv;
    p1->max_frame_len = (unsigned int)(p1->kblk_size - blk_plus_priv(p1->blk_sizeof_priv));
    p1->feature_req_word = req_u->req3.tp_feature_req_word;
    setup_timer(&p1->retire_blk_timer, prb_retire_rx_blk_timer_expired, reinterpret_cast<unsigned long>(po));
    prb_open_block(p1, reinterpret_cast<struct tpacket_block_desc *>(pg_vec[0].buffer));
}

// ---- timestamps

u32 tpacket_get_timestamp(struct sk_buff *skb, struct timespec *ts, unsigned int flags)
{
    const struct skb_shared_hwtstamps *hw = &skb_shinfo(skb)->hwtstamps;
    if ((flags & SOF_TIMESTAMPING_SYS_HARDWARE) && hw->syststamp) {
        *ts = ktime_to_timespec(hw->syststamp);
        return TP_STATUS_TS_SYS_HARDWARE;
    }
    if ((flags & SOF_TIMESTAMPING_RAW_HARDWARE) && hw->hwtstamp) {
        *ts = ktime_to_timespec(hw->hwtstamp);
        return TP_STATUS_TS_RAW_HARDWARE;
    }
    if (skb->tstamp) {
        *ts = ktime_to_timespec(skb->tstamp);
        return TP_STATUS_TS_SOFTWARE;
    }
    return 0;
}

u32 __packet_set_timestamp(struct packet_sock *po, void *frame, struct sk_buff *skb)
{
    struct timespec ts;
    u32 status = tpacket_get_timestamp(skb, &ts, po->tp_tstamp);
    if (!status)
        return 0;
    if (po->tp_version == TPACKET_V1) {
        auto *h1 = static_cast<struct tpacket_hdr *>(frame);
        h1->tp_sec = (u32)ts.tv_sec;
        h1->tp_usec = (u32)ts.tv_nsec / 1000;
    } else {
        auto *h2 = static_cast<struct tpacket2_hdr *>(frame);
        h2->tp_sec = (u32)ts.tv_sec;
        h2->tp_nsec = (u32)ts.tv_nsec;
    }
    return status;
}

// ---- transmit

void packet_inc_pending(struct packet_ring_buffer *rb)
{
    preempt_disable();
    (*this_cpu_ptr(rb->pending_refcnt))++;
    preempt_enable();
}

void packet_dec_pending(struct packet_ring_buffer *rb)
{
    preempt_disable();
    (*this_cpu_ptr(rb->pending_refcnt))--;
    preempt_enable();
}

void tpacket_destruct_skb(struct sk_buff *skb)
{
    struct packet_sock *po = pkt_sk(skb->sk);
    if (READ_ONCE(po->tx_ring.pg_vec)) {
        void *ph = skb_shinfo(skb)->destructor_arg;
        packet_dec_pending(&po->tx_ring);
        u32 ts = __packet_set_timestamp(po, ph, skb);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        __packet_set_status(ph, TP_STATUS_AVAILABLE | ts);
    }
    sock_wfree(skb);
}

inline bool packet_use_direct_xmit(const struct packet_sock *po) { return READ_ONCE(po->xmit) == packet_direct_xmit; }

void probe_transport_header(struct sk_buff *skb)
{
    if (!skb_transport_header_was_set(skb))
        skb_set_transport_header(skb, 0);
}

// Builds a packet from the frame at `frame`: its length, or an error.
int tpacket_fill_skb(struct packet_sock *po, struct sk_buff *skb, void *frame, struct net_device *dev,
                     int size_max, u16 proto, const unsigned char *addr, unsigned int hlen)
{
    struct socket *sock = po->sk.sk_socket;
    auto *h1 = static_cast<struct tpacket_hdr *>(frame);
    auto *h2 = static_cast<struct tpacket2_hdr *>(frame);
    char *data;
    int err;

    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = po->sk.sk_priority;
    skb->mark = po->sk.sk_mark;
    sock_tx_timestamp(&po->sk, &skb_shinfo(skb)->tx_flags);
    skb_shinfo(skb)->destructor_arg = frame;

    // The process may change the frame at any time: each field it wrote
    // is read once, and a length is taken as unsigned.
    u32 len32 = po->tp_version == TPACKET_V2 ? READ_ONCE(h2->tp_len) : READ_ONCE(h1->tp_len);
    if (len32 > (u32)size_max) {
        pr_err("packet size is too long (%d > %d)\n", (int)len32, size_max);
        return -EMSGSIZE;
    }
    int tp_len = (int)len32;

    skb_reserve(skb, (int)hlen);
    skb_reset_network_header(skb);
    if (!packet_use_direct_xmit(po))
        probe_transport_header(skb);

    unsigned int base = po->tp_hdrlen - sizeof(struct sockaddr_ll);
    if (po->tp_tx_has_off) {
        unsigned int off;
        if (sock->type == SOCK_DGRAM)
            off = po->tp_version == TPACKET_V2 ? READ_ONCE(h2->tp_net) : READ_ONCE(h1->tp_net);
        else
            off = po->tp_version == TPACKET_V2 ? READ_ONCE(h2->tp_mac) : READ_ONCE(h1->tp_mac);
        if (off < base || off > po->tx_ring.frame_size - (unsigned int)tp_len)
            return -EINVAL;
        data = static_cast<char *>(frame) + off;
    } else
        data = static_cast<char *>(frame) + base;

    int to_write = tp_len;
    if (sock->type == SOCK_DGRAM) {
        err = dev_hard_header(skb, dev, be16(proto), addr, nullptr, (unsigned int)tp_len);
        if (err < 0)
            return -EINVAL;
    } else if (dev->hard_header_len) {
        // The device takes no frame without a link header.
        if (tp_len <= dev->hard_header_len) {
            pr_err("packet size is too short (%d < %d)\n", tp_len, (int)dev->hard_header_len);
            return -EINVAL;
        }
        skb_push(skb, dev->hard_header_len);
        err = skb_store_bits(skb, 0, data, dev->hard_header_len);
        if (err)
            return err;
        data += dev->hard_header_len;
        to_write -= dev->hard_header_len;
    }

    // The rest as fragments of the ring's own pages, one page at most
    // each.
    unsigned int offset = (unsigned long)data & (PAGE_SIZE - 1);
    unsigned int len_max = PAGE_SIZE - offset;
    unsigned int len = (unsigned int)to_write > len_max ? len_max : (unsigned int)to_write;
    skb->data_len = (unsigned int)to_write;
    skb->len += (unsigned int)to_write;
    skb->truesize += (unsigned int)to_write;
    (void)atomic_add_return(to_write, &po->sk.sk_wmem_alloc);
    while (to_write) {
        int nr_frags = skb_shinfo(skb)->nr_frags;
        if (nr_frags >= (int)MAX_SKB_FRAGS) {
            pr_err("Packet exceed the number of skb frags(%lu)\n", (unsigned long)MAX_SKB_FRAGS);
            return -EFAULT;
        }
        struct page *page = pgv_to_page(data);
        data += len;
        get_page(page);
        skb_fill_page_desc(skb, nr_frags, page, (int)offset, (int)len);
        to_write -= (int)len;
        offset = 0;
        len_max = PAGE_SIZE;
        len = (unsigned int)to_write > len_max ? len_max : (unsigned int)to_write;
    }
    return tp_len;
}

// Bytes of a ring as it is mapped.
u64 ring_bytes(const struct packet_ring_buffer *rb)
{
    return rb->pg_vec ? (u64)rb->pg_vec_len * rb->pg_vec_pages * PAGE_SIZE : 0;
}

// ---- mapping

void packet_mm_open(struct vm_area_struct *vma)
{
    struct socket *sock = static_cast<struct socket *>(vma->vm_file->private_data);
    if (sock->sk)
        atomic_inc(&pkt_sk(sock->sk)->mapped);
}

void packet_mm_close(struct vm_area_struct *vma)
{
    struct socket *sock = static_cast<struct socket *>(vma->vm_file->private_data);
    if (sock->sk)
        atomic_dec(&pkt_sk(sock->sk)->mapped);
}

const struct vm_operations_struct packet_mmap_ops = {
    .open = packet_mm_open,
    .close = packet_mm_close,
};

} // namespace

extern "C" {

int packet_set_ring(struct sock *sk, union tpacket_req_u *req_u, int closing, int tx_ring)
{
    struct packet_sock *po = pkt_sk(sk);
    struct tpacket_req *req = &req_u->req;
    struct packet_ring_buffer *rb = tx_ring ? &po->tx_ring : &po->rx_ring;
    struct sk_buff_head *rb_queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;
    struct pgv *pg_vec = nullptr;
    unsigned int order = 0, block_nr = req->tp_block_nr;
    bool was_running, installed = false;
    u16 num;
    int err = -EINVAL;

    if (!closing && tx_ring && po->tp_version > TPACKET_V2) {
        WARN(1, "Tx-ring is not supported.\n");
        return -EINVAL;
    }
    if (!closing && (atomic_read(&po->mapped) || packet_read_pending(rb)))
        return -EBUSY;

    if (block_nr) {
        if (rb->pg_vec)
            return -EBUSY;
        switch (po->tp_version) {
        case TPACKET_V1:
            po->tp_hdrlen = TPACKET_HDRLEN;
            break;
        case TPACKET_V2:
            po->tp_hdrlen = TPACKET2_HDRLEN;
            break;
        case TPACKET_V3:
            po->tp_hdrlen = TPACKET3_HDRLEN;
            break;
        }
        u64 block_size = req->tp_block_size, frame_size = req->tp_frame_size;
        if ((int)req->tp_block_size <= 0 || (block_size & (PAGE_SIZE - 1)))
            return -EINVAL;
        if (po->tp_version >= TPACKET_V3 && !tx_ring) {
            // The private area's size is a 16-bit field, and a block must
            // hold at least one packet's header after it.
            if (req_u->req3.tp_sizeof_priv >= 65536)
                return -EINVAL;
            if (block_size <= blk_plus_priv(req_u->req3.tp_sizeof_priv) ||
                block_size - blk_plus_priv(req_u->req3.tp_sizeof_priv) < po->tp_hdrlen)
                return -EINVAL;
        }
        if ((u64)po->tp_hdrlen + po->tp_reserve > frame_size)
            return -EINVAL;
        if (frame_size & (TPACKET_ALIGNMENT - 1))
            return -EINVAL;
        u64 frames_per_block = block_size / frame_size;
        if (!frames_per_block)
            return -EINVAL;
        if (frames_per_block * block_nr != req->tp_frame_nr)
            return -EINVAL;
        order = pg_vec_order(req->tp_block_size);
        // Both rings are mapped as one area of the process.
        u64 bytes = ((u64)PAGE_SIZE << order) * block_nr;
        const struct packet_ring_buffer *other = tx_ring ? &po->rx_ring : &po->tx_ring;
        if (bytes > TASK_SIZE || bytes + ring_bytes(other) > TASK_SIZE)
            return -EINVAL;
        rb->frames_per_block = (unsigned int)frames_per_block;

        pg_vec = alloc_pg_vec(block_nr, order);
        if (!pg_vec)
            return -ENOMEM;
        if (po->tp_version == TPACKET_V3 && !tx_ring)
            init_prb_bdqc(po, rb, pg_vec, req_u);
    } else if (req->tp_frame_nr)
        return -EINVAL;

    // Off the network while the ring changes.
    spin_lock(&po->bind_lock);
    was_running = po->running;
    num = po->num;
    if (was_running) {
        po->num = 0;
        __unregister_prot_hook(sk, false);
    }
    spin_unlock(&po->bind_lock);
    synchronize_net();

    err = -EBUSY;
    mutex_lock(&po->pg_vec_lock);
    if (closing || atomic_read(&po->mapped) == 0) {
        err = 0;
        // A version-3 ring's timer stops before its blocks go.
        if (!tx_ring && rb->pg_vec && po->tp_version == TPACKET_V3 && !pg_vec)
            prb_shutdown_retire_blk_timer(po, rb_queue);
        spin_lock_bh(&rb_queue->lock);
        struct pgv *old = rb->pg_vec;
        rb->pg_vec = pg_vec;
        pg_vec = old;
        rb->frame_max = req->tp_frame_nr - 1;
        rb->head = 0;
        rb->frame_size = req->tp_frame_size;
        spin_unlock_bh(&rb_queue->lock);
        unsigned int old_order = rb->pg_vec_order;
        rb->pg_vec_order = order;
        order = old_order;
        unsigned int old_len = rb->pg_vec_len;
        rb->pg_vec_len = block_nr;
        block_nr = old_len;
        rb->pg_vec_pages = req->tp_block_size / PAGE_SIZE;
        WRITE_ONCE(po->prot_hook.func, po->rx_ring.pg_vec ? tpacket_rcv : packet_rcv);
        skb_queue_purge(rb_queue);
        installed = true;
        if (atomic_read(&po->mapped))
            pr_err("packet_mmap: vma is busy: %d\n", atomic_read(&po->mapped));
    }
    mutex_unlock(&po->pg_vec_lock);

    spin_lock(&po->bind_lock);
    if (was_running) {
        po->num = num;
        register_prot_hook(sk);
    }
    spin_unlock(&po->bind_lock);

    if (!installed && pg_vec && po->tp_version == TPACKET_V3 && !tx_ring) {
        // The new ring's timer was armed with the ring; it goes with it.
        prb_shutdown_retire_blk_timer(po, rb_queue);
    }
    if (pg_vec)
        free_pg_vec(pg_vec, order, block_nr);
    return err;
}

int packet_mmap(struct file *, struct socket *sock, struct vm_area_struct *vma)
{
    struct packet_sock *po = pkt_sk(sock->sk);
    int err = -EINVAL;

    if (vma->vm_pgoff)
        return -EINVAL;
    mutex_lock(&po->pg_vec_lock);
    {
        u64 expected = ring_bytes(&po->rx_ring) + ring_bytes(&po->tx_ring);
        u64 size = vma->vm_end - vma->vm_start;
        if (!expected || size != expected)
            goto out;
        unsigned long start = vma->vm_start;
        for (struct packet_ring_buffer *rb : {&po->rx_ring, &po->tx_ring}) {
            if (!rb->pg_vec)
                continue;
            err = pg_vec_insert(vma, &start, rb->pg_vec, rb->pg_vec_len, rb->pg_vec_pages);
            if (err)
                goto out;
        }
        atomic_inc(&po->mapped);
        vma->vm_ops = &packet_mmap_ops;
        err = 0;
    }
out:
    mutex_unlock(&po->pg_vec_lock);
    return err;
}

int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
    struct sock *sk = static_cast<struct sock *>(pt->af_packet_priv);
    struct packet_sock *po = pkt_sk(sk);
    unsigned char *skb_head = skb->data;
    unsigned int skb_len = skb->len;
    unsigned int snaplen, res;
    u32 status = TP_STATUS_USER;
    u64 macoff, netoff;
    struct sk_buff *copy_skb = nullptr;
    unsigned char haddr[32];
    int halen, ifindex;
    char *h;

    if (skb->pkt_type == PACKET_LOOPBACK || !net_eq(dev_net(dev), sock_net(sk)))
        goto drop;

    if (dev->header_ops) {
        if (sk->sk_type != SOCK_DGRAM)
            skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
        else if (skb->pkt_type == PACKET_OUTGOING)
            skb_pull(skb, (unsigned int)skb_network_offset(skb));
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        status |= TP_STATUS_CSUMNOTREADY;

    snaplen = skb->len;
    res = run_filter(skb, sk, snaplen);
    if (!res)
        goto drop_n_restore;
    if (snaplen > res)
        snaplen = res;

    if (sk->sk_type == SOCK_DGRAM) {
        macoff = netoff = tpacket_align(po->tp_hdrlen) + 16 + po->tp_reserve;
    } else {
        unsigned int maclen = (unsigned int)skb_network_offset(skb);
        netoff = tpacket_align((u64)po->tp_hdrlen + (maclen < 16 ? 16 : maclen)) + po->tp_reserve;
        macoff = netoff - maclen;
    }
    // The header's offsets are 16 bits wide: a frame they cannot describe
    // is a drop.
    if (macoff > 0xffff || netoff > 0xffff) {
        spin_lock(&sk->sk_receive_queue.lock);
        po->stats.stats1.tp_drops++;
        atomic_inc(&sk->sk_drops);
        spin_unlock(&sk->sk_receive_queue.lock);
        goto drop_n_restore;
    }

    if (po->tp_version <= TPACKET_V2) {
        if (macoff + snaplen > po->rx_ring.frame_size) {
            if (READ_ONCE(po->copy_thresh) && atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf) {
                if (skb_shared(skb))
                    copy_skb = skb_clone(skb, GFP_ATOMIC_CTX);
                else {
                    copy_skb = skb_get(skb);
                    skb_head = skb->data;
                }
                if (copy_skb)
                    skb_set_owner_r(copy_skb, sk);
            }
            // The geometry check keeps the header and reserve inside a frame.
            snaplen = macoff < po->rx_ring.frame_size ? po->rx_ring.frame_size - (unsigned int)macoff : 0;
        }
    } else {
        unsigned int max_frame_len = po->rx_ring.prb_bdqc.max_frame_len;
        if (macoff + snaplen > max_frame_len) {
            unsigned int nval = macoff < max_frame_len ? max_frame_len - (unsigned int)macoff : 0;
            static bool warned;
            if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
                pr_err("tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n", snaplen, nval,
                       (unsigned int)macoff);
            if (macoff > max_frame_len)
                macoff = max_frame_len;
            snaplen = nval;
        }
    }

    halen = dev_parse_header(dev, skb, haddr);
    ifindex = READ_ONCE(po->origdev) ? orig_dev->ifindex : dev->ifindex;
    if (copy_skb) {
        // The whole frame on the queue, addressed as without a ring.
        struct packet_skb_cb *cb = PACKET_SKB_CB(copy_skb);
        cb->origlen = copy_skb->len;
        cb->sa.ll.sll_family = AF_PACKET;
        cb->sa.ll.sll_hatype = dev->type;
        cb->sa.ll.sll_protocol = skb->protocol;
        cb->sa.ll.sll_pkttype = skb->pkt_type;
        cb->sa.ll.sll_ifindex = ifindex;
        cb->sa.ll.sll_halen = (unsigned char)halen;
        memcpy(cb->sa.ll.sll_addr, haddr, (size_t)halen);
    }

    spin_lock(&sk->sk_receive_queue.lock);
    if (po->tp_version <= TPACKET_V2)
        h = static_cast<char *>(packet_current_frame(&po->rx_ring, TP_STATUS_KERNEL));
    else
        h = __packet_lookup_frame_in_block(po, skb, (unsigned int)macoff + snaplen);
    if (!h)
        goto ring_is_full;
    if (po->tp_version <= TPACKET_V2) {
        packet_increment_head(&po->rx_ring);
        if (po->stats.stats1.tp_drops)
            status |= TP_STATUS_LOSING;
    }
    po->stats.stats1.tp_packets++;
    if (copy_skb) {
        status |= TP_STATUS_COPY;
        __skb_queue_tail(&sk->sk_receive_queue, copy_skb);
    }
    spin_unlock(&sk->sk_receive_queue.lock);

    skb_copy_bits(skb, 0, h + macoff, (int)snaplen);

    {
        struct timespec ts;
        u32 ts_status = tpacket_get_timestamp(skb, &ts, po->tp_tstamp);
        if (!ts_status)
            now_ts(&ts);
        status |= ts_status;
        unsigned int hdrlen;
        switch (po->tp_version) {
        case TPACKET_V1: {
            auto *h1 = reinterpret_cast<struct tpacket_hdr *>(h);
            h1->tp_len = skb->len;
            h1->tp_snaplen = snaplen;
            h1->tp_mac = (u16)macoff;
            h1->tp_net = (u16)netoff;
            h1->tp_sec = (u32)ts.tv_sec;
            h1->tp_usec = (u32)ts.tv_nsec / 1000;
            hdrlen = sizeof(*h1);
            break;
        }
        case TPACKET_V2: {
            auto *h2 = reinterpret_cast<struct tpacket2_hdr *>(h);
            h2->tp_len = skb->len;
            h2->tp_snaplen = snaplen;
            h2->tp_mac = (u16)macoff;
            h2->tp_net = (u16)netoff;
            h2->tp_sec = (u32)ts.tv_sec;
            h2->tp_nsec = (u32)ts.tv_nsec;
            if (vlan_tx_tag_present(skb)) {
                h2->tp_vlan_tci = (u16)(skb->vlan_tci & ~VLAN_TAG_PRESENT);
                h2->tp_vlan_tpid = be16(skb->vlan_proto);
                status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
            } else {
                h2->tp_vlan_tci = 0;
                h2->tp_vlan_tpid = 0;
            }
            memset(h2->tp_padding, 0, sizeof(h2->tp_padding));
            hdrlen = sizeof(*h2);
            break;
        }
        default: {
            // The next offset and the VLAN fields were set with the slot.
            auto *h3 = reinterpret_cast<struct tpacket3_hdr *>(h);
            h3->tp_status |= status;
            h3->tp_len = skb->len;
            h3->tp_snaplen = snaplen;
            h3->tp_mac = (u16)macoff;
            h3->tp_net = (u16)netoff;
            h3->tp_sec = (u32)ts.tv_sec;
            h3->tp_nsec = (u32)ts.tv_nsec;
            memset(h3->tp_padding, 0, sizeof(h3->tp_padding));
            hdrlen = sizeof(*h3);
            break;
        }
        }
        auto *sll = reinterpret_cast<struct sockaddr_ll *>(h + TPACKET_ALIGN(hdrlen));
        // The address goes in the record's own eight bytes.
        sll->sll_halen = (unsigned char)halen;
        memcpy(sll->sll_addr, haddr, halen < 8 ? (size_t)halen : 8);
        sll->sll_family = AF_PACKET;
        sll->sll_hatype = dev->type;
        sll->sll_protocol = skb->protocol;
        sll->sll_pkttype = skb->pkt_type;
        sll->sll_ifindex = ifindex;
    }

    // Everything above before the word that hands the slot over.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (po->tp_version <= TPACKET_V2)
        __packet_set_status(h, status);
    else
        atomic_dec(&po->rx_ring.prb_bdqc.blk_fill_in_prog);
    sk->sk_data_ready(sk);

drop_n_restore:
    if (skb_head != skb->data && skb_shared(skb)) {
        skb->data = skb_head;
        skb->len = skb_len;
    }
drop:
    kfree_skb(skb);
    return 0;

ring_is_full:
    po->stats.stats1.tp_drops++;
    spin_unlock(&sk->sk_receive_queue.lock);
    sk->sk_data_ready(sk);
    kfree_skb(copy_skb);
    goto drop_n_restore;
}

int tpacket_snd(struct packet_sock *po, struct msghdr *msg)
{
    auto *saddr = static_cast<struct sockaddr_ll *>(msg->msg_name);
    bool need_wait = !(msg->msg_flags & MSG_DONTWAIT);
    struct net_device *dev;
    struct sk_buff *skb = nullptr;
    const unsigned char *addr;
    void *ph = nullptr;
    u32 status = TP_STATUS_AVAILABLE;
    int err, len_sum = 0, size_max;
    u16 proto;

    mutex_lock(&po->pg_vec_lock);
    if (!saddr) {
        dev = packet_cached_dev_get(po);
        proto = po->num;
        addr = nullptr;
    } else {
        err = -EINVAL;
        if (msg->msg_namelen < (int)sizeof(struct sockaddr_ll))
            goto out;
        if (msg->msg_namelen < (int)(saddr->sll_halen + __builtin_offsetof(struct sockaddr_ll, sll_addr)))
            goto out;
        proto = saddr->sll_protocol;
        addr = saddr->sll_addr;
        dev = dev_get_by_index(sock_net(&po->sk), saddr->sll_ifindex);
    }
    err = -ENXIO;
    if (!dev)
        goto out;
    err = -ENETDOWN;
    if (!(dev->flags & IFF_UP))
        goto out_put;
    // A ring that exists here was made with the header length and frame
    // size checked.
    size_max = (int)(po->tx_ring.frame_size - (po->tp_hdrlen - sizeof(struct sockaddr_ll)));
    if (size_max > (int)(dev->mtu + dev->hard_header_len + VLAN_HLEN))
        size_max = (int)(dev->mtu + dev->hard_header_len + VLAN_HLEN);

    do {
        ph = packet_current_frame(&po->tx_ring, TP_STATUS_SEND_REQUEST);
        if (!ph) {
            if (need_wait && need_resched())
                schedule();
            continue;
        }
        status = TP_STATUS_SEND_REQUEST;
        unsigned int hlen = ll_reserved_space(dev), tlen = dev->needed_tailroom;
        skb = sock_alloc_send_skb(&po->sk, hlen + tlen + sizeof(struct sockaddr_ll), !need_wait, &err);
        if (!skb)
            goto out_status;
        int tp_len = tpacket_fill_skb(po, skb, ph, dev, size_max, proto, addr, hlen);
        if (tp_len > (int)(dev->mtu + dev->hard_header_len)) {
            // Four bytes over are a VLAN tag's, and only a tagged frame has one.
            u16 type = 0;
            skb_reset_mac_header(skb);
            if (skb_copy_bits(skb, 2 * ETH_ALEN, &type, 2) || type != be16(ETH_P_8021Q))
                tp_len = -EMSGSIZE;
        }
        if (tp_len < 0) {
            if (po->tp_loss) {
                __packet_set_status(ph, TP_STATUS_AVAILABLE);
                packet_increment_head(&po->tx_ring);
                kfree_skb(skb);
                skb = nullptr;
                continue;
            }
            status = TP_STATUS_WRONG_FORMAT;
            err = tp_len;
            goto out_status;
        }
        packet_pick_tx_queue(dev, skb);
        skb->destructor = tpacket_destruct_skb;
        __packet_set_status(ph, TP_STATUS_SENDING);
        packet_inc_pending(&po->tx_ring);
        status = TP_STATUS_SEND_REQUEST;
        err = po->xmit(skb);
        if (err > 0) {
            err = err == XMIT_RESULT_CONGESTED ? 0 : -ENOBUFS;
            if (err && __packet_get_status(ph) == TP_STATUS_AVAILABLE) {
                // The packet was destroyed already: the frame is asked
                // for again.
                skb = nullptr;
                goto out_status;
            }
            // Dropped but not destroyed yet: as for congestion.
            err = 0;
        }
        skb = nullptr;
        packet_increment_head(&po->tx_ring);
        len_sum += tp_len;
    } while (ph || (need_wait && packet_read_pending(&po->tx_ring)));

    err = len_sum;
    goto out_put;

out_status:
    __packet_set_status(ph, status);
    kfree_skb(skb);
out_put:
    dev_put(dev);
out:
    mutex_unlock(&po->pg_vec_lock);
    return err;
}

unsigned int packet_ring_poll(struct packet_sock *po)
{
    struct sock *sk = &po->sk;
    unsigned int mask = 0;

    spin_lock_bh(&sk->sk_receive_queue.lock);
    struct packet_ring_buffer *rb = &po->rx_ring;
    if (rb->pg_vec) {
        bool ready;
        if (po->tp_version == TPACKET_V3) {
            const struct tpacket_kbdq_core *pkc = &rb->prb_bdqc;
            unsigned int prev = pkc->kactive_blk_num ? pkc->kactive_blk_num - 1u : pkc->knum_blocks - 1;
            ready = block_status(block_desc(pkc, prev)) != TP_STATUS_KERNEL;
        } else {
            unsigned int prev = rb->head ? rb->head - 1 : rb->frame_max;
            ready = !packet_lookup_frame(rb, prev, TP_STATUS_KERNEL);
        }
        if (ready)
            mask |= POLLIN | POLLRDNORM;
    }
    spin_unlock_bh(&sk->sk_receive_queue.lock);

    spin_lock_bh(&sk->sk_write_queue.lock);
    rb = &po->tx_ring;
    // A frame given back may carry its timestamp bits.
    if (rb->pg_vec && !(__packet_get_status(frame_at(rb, rb->head)) & ~TP_STATUS_TS_MASK))
        mask |= POLLOUT | POLLWRNORM;
    spin_unlock_bh(&sk->sk_write_queue.lock);
    return mask;
}

bool packet_has_ring(struct packet_sock *po) { return po->rx_ring.pg_vec || po->tx_ring.pg_vec; }

bool packet_ring_has_room(struct packet_sock *po)
{
    struct sock *sk = &po->sk;
    bool has_room = false;
    spin_lock(&sk->sk_receive_queue.lock);
    struct packet_ring_buffer *rb = &po->rx_ring;
    if (rb->pg_vec) {
        if (po->tp_version == TPACKET_V3)
            has_room = block_status(current_block(&rb->prb_bdqc)) == TP_STATUS_KERNEL;
        else
            has_room = packet_lookup_frame(rb, rb->head, TP_STATUS_KERNEL) != nullptr;
    }
    spin_unlock(&sk->sk_receive_queue.lock);
    return has_room;
}

unsigned int packet_read_pending(const struct packet_ring_buffer *rb)
{
    if (!rb->pending_refcnt)
        return 0;
    unsigned int sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += *per_cpu_ptr(rb->pending_refcnt, (unsigned)cpu);
    return sum;
}

} // extern "C"
