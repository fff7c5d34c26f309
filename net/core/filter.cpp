// Socket filters: attaching a classic program to a socket (checked and
// converted once, charged to the socket's option memory), detaching it,
// reading back what the user attached, running it on each received packet
// and trimming the packet to its verdict; programs the kernel makes for
// itself without a socket; and the packet side the converter and the
// interpreter (lib/bpf_filter.cpp) see: socket buffers.
//
// Attach, detach and read-back hold the owner lock; the receive path runs
// the filter under RCU alone, so a replaced filter is released (and freed
// after a grace period), never freed at once.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/filter.h>
#include <tovix/flow_keys.h>
#include <tovix/netdevice.h>
#include <tovix/rcupdate.h>
#include <tovix/security.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

namespace {

// The packet type is a bit field, which offsetof cannot name: find the
// byte that setting all its bits changes, and accept it only when the
// field is that byte's low bits, as the converted load masks them.
int pkt_type_offset()
{
    struct sk_buff probe;
    memset(&probe, 0, sizeof(probe));
    probe.pkt_type = 7;
    const u8 *b = reinterpret_cast<const u8 *>(&probe);
    for (unsigned int i = 0; i < sizeof(probe); i++)
        if (b[i])
            return b[i] == 7 ? (int)i : -1;
    return -1;
}

constexpr unsigned int proglen(unsigned int len) { return len * sizeof(struct sock_filter); }

// The classic program as attached, for SO_GET_FILTER.
int store_orig_filter(struct sk_filter *fp, const struct sock_fprog *fprog)
{
    auto *kept = static_cast<struct sock_fprog_kern *>(kmalloc(sizeof(struct sock_fprog_kern), GFP_KERNEL_CTX));
    if (!kept)
        return -ENOMEM;
    kept->len = fprog->len;
    kept->filter = static_cast<struct sock_filter *>(kmemdup(fp->insns, proglen(fprog->len), GFP_KERNEL_CTX));
    if (!kept->filter) {
        kfree(kept);
        return -ENOMEM;
    }
    fp->orig_prog = kept;
    return 0;
}

// Drops a record that failed preparation: a socket's is uncharged.
void prepare_failed(struct sk_filter *fp, struct sock *sk)
{
    if (sk)
        sk_filter_uncharge(sk, fp);
    else
        sk_filter_free(fp);
}

// A record of `size` bytes holding fp's header.  A socket's new record is
// charged while the old one still is; the old one loses its kept program
// to the new one and is uncharged.  Without a socket the record grows in
// place.  None when out of memory (fp stays as it was).
struct sk_filter *migrate_realloc(struct sk_filter *fp, struct sock *sk, unsigned int size)
{
    if (!sk)
        return static_cast<struct sk_filter *>(krealloc(fp, size, GFP_KERNEL_CTX));
    auto *fresh = static_cast<struct sk_filter *>(sock_kmalloc(sk, (int)size, GFP_KERNEL_CTX));
    if (!fresh)
        return nullptr;
    memcpy(fresh, fp, sizeof(*fresh));
    fp->orig_prog = nullptr;
    sk_filter_uncharge(sk, fp);
    return fresh;
}

// Replaces the classic instructions by their internal form.
struct sk_filter *migrate_filter(struct sk_filter *fp, struct sock *sk)
{
    const unsigned int old_len = fp->len;
    int new_len = 0;
    int err;
    auto *old_prog = static_cast<struct sock_filter *>(kmemdup(fp->insns, proglen(old_len), GFP_KERNEL_CTX));
    if (!old_prog) {
        err = -ENOMEM;
        goto out_err;
    }
    err = sk_convert_filter(old_prog, (int)old_len, nullptr, &new_len);
    if (err)
        goto out_err_free;
    {
        struct sk_filter *fresh = migrate_realloc(fp, sk, sk_filter_size((unsigned int)new_len));
        if (!fresh) {
            err = -ENOMEM;
            goto out_err_free;
        }
        fp = fresh;
    }
    // From here the record's charge is for the internal length.
    fp->len = (u32)new_len;
    err = sk_convert_filter(old_prog, (int)old_len, fp->insnsi, &new_len);
    if (err)
        goto out_err_free;
    sk_filter_select_runtime(fp);
    kfree(old_prog);
    return fp;

out_err_free:
    kfree(old_prog);
out_err:
    prepare_failed(fp, sk);
    return static_cast<struct sk_filter *>(ERR_PTR(err));
}

// Checks fp's classic program and converts it; on failure fp is released
// (uncharged from sk when there is one).
struct sk_filter *__sk_prepare_filter(struct sk_filter *fp, struct sock *sk)
{
    fp->bpf_func = nullptr;
    fp->jited = 0;
    int err = sk_chk_filter(fp->insns, fp->len);
    if (err) {
        prepare_failed(fp, sk);
        return static_cast<struct sk_filter *>(ERR_PTR(err));
    }
    // No native compiler: every program runs interpreted.
    return migrate_filter(fp, sk);
}

} // namespace

extern "C" {

// ---- the packet side of the interpreter

void bpf_get_packet_layout(struct bpf_packet_layout *l)
{
    static_assert(__builtin_offsetof(struct sk_buff, vlan_tci) < 0x8000);
    static_assert(__builtin_offsetof(struct net_device, ifindex) < 0x8000);
    static_assert(__builtin_offsetof(struct net_device, type) < 0x8000);
    l->len = (s16)__builtin_offsetof(struct sk_buff, len);
    l->protocol = (s16)__builtin_offsetof(struct sk_buff, protocol);
    l->pkt_type = (s16)pkt_type_offset();
    l->dev = (s16)__builtin_offsetof(struct sk_buff, dev);
    l->dev_ifindex = (s16)__builtin_offsetof(struct net_device, ifindex);
    l->dev_type = (s16)__builtin_offsetof(struct net_device, type);
    l->mark = (s16)__builtin_offsetof(struct sk_buff, mark);
    l->queue_mapping = (s16)__builtin_offsetof(struct sk_buff, queue_mapping);
    l->hash = (s16)__builtin_offsetof(struct sk_buff, hash);
    l->vlan_tci = (s16)__builtin_offsetof(struct sk_buff, vlan_tci);
}

void bpf_get_packet_view(const void *ctx, struct bpf_packet_view *v)
{
    const auto *skb = static_cast<const struct sk_buff *>(ctx);
    v->head = skb->head;
    v->data = skb->data;
    v->tail = skb_tail_pointer(skb);
    v->network = skb_network_header(skb);
    v->mac = skb_mac_header(skb);
    v->len = skb->len;
}

const void *bpf_packet_pointer(const void *ctx, int offset, unsigned int size, void *buf)
{
    return skb_header_pointer(static_cast<const struct sk_buff *>(ctx), offset, (int)size, buf);
}

u32 bpf_packet_pay_offset(const void *ctx) { return __skb_get_poff(static_cast<const struct sk_buff *>(ctx)); }

// ---- socket filters

void sk_filter_charge(struct sock *sk, struct sk_filter *fp)
{
    atomic_inc(&fp->refcnt);
    atomic_add_return((int)sk_filter_size(fp->len), &sk->sk_omem_alloc);
}

void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp)
{
    atomic_sub_return((int)sk_filter_size(fp->len), &sk->sk_omem_alloc);
    sk_filter_release(fp);
}

int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    if (!fprog->filter)
        return -EINVAL;

    const unsigned int size = sk_filter_size(fprog->len);
    auto *fp = static_cast<struct sk_filter *>(sock_kmalloc(sk, (int)size, GFP_KERNEL_CTX));
    if (!fp)
        return -ENOMEM;
    if (copy_from_user(fp->insns, fprog->filter, proglen(fprog->len))) {
        sock_kfree_s(sk, fp, (int)size);
        return -EFAULT;
    }
    atomic_set(&fp->refcnt, 1);
    fp->len = fprog->len;
    fp->orig_prog = nullptr;
    fp->bpf_func = nullptr;

    int err = store_orig_filter(fp, fprog);
    if (err) {
        sk_filter_uncharge(sk, fp);
        return err;
    }
    fp = __sk_prepare_filter(fp, sk);
    if (IS_ERR(fp))
        return (int)PTR_ERR(fp);

    struct sk_filter *old = sk->sk_filter;
    rcu_assign_pointer(sk->sk_filter, fp);
    if (old)
        sk_filter_uncharge(sk, old);
    return 0;
}

int sk_detach_filter(struct sock *sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    struct sk_filter *filter = sk->sk_filter;
    if (!filter)
        return -ENOENT;
    RCU_INIT_POINTER(sk->sk_filter, nullptr);
    sk_filter_uncharge(sk, filter);
    return 0;
}

// `len` counts instructions, not bytes: 0 asks for the count alone.
int sk_get_filter(struct sock *sk, struct sock_filter __user *ubuf, unsigned int len)
{
    int ret = 0;
    lock_sock(sk);
    struct sk_filter *filter = sk->sk_filter;
    if (filter) {
        const struct sock_fprog_kern *kept = filter->orig_prog;
        ret = kept->len;
        if (len) {
            if (len < kept->len)
                ret = -EINVAL;
            else if (copy_to_user(ubuf, kept->filter, proglen(kept->len)))
                ret = -EFAULT;
        }
    }
    release_sock(sk);
    return ret;
}

int sk_filter(struct sock *sk, struct sk_buff *skb)
{
    // Emergency-reserve packets reach only sockets serving reclaim.
    if (skb->pfmemalloc && !sock_flag(sk, SOCK_MEMALLOC))
        return -ENOMEM;
    int err = security_sock_rcv_skb(sk, skb);
    if (err)
        return err;

    rcu_read_lock();
    struct sk_filter *filter = rcu_dereference(sk->sk_filter);
    if (filter) {
        unsigned int keep = SK_RUN_FILTER(filter, skb);
        err = keep ? pskb_trim(skb, keep) : -EPERM;
    }
    rcu_read_unlock();
    return err;
}

int sk_unattached_filter_create(struct sk_filter **pfp, struct sock_fprog_kern *fprog)
{
    if (!fprog->filter)
        return -EINVAL;
    auto *fp = static_cast<struct sk_filter *>(kmalloc(sk_filter_size(fprog->len), GFP_KERNEL_CTX));
    if (!fp)
        return -ENOMEM;
    memcpy(fp->insns, fprog->filter, proglen(fprog->len));
    atomic_set(&fp->refcnt, 1);
    fp->len = fprog->len;
    // Kernel programs are never read back: no copy is kept.
    fp->orig_prog = nullptr;
    fp = __sk_prepare_filter(fp, nullptr);
    if (IS_ERR(fp))
        return (int)PTR_ERR(fp);
    *pfp = fp;
    return 0;
}

void sk_unattached_filter_destroy(struct sk_filter *fp) { sk_filter_release(fp); }

} // extern "C"
