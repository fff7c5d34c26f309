// Test transform types (test builds only) for ESP (50), AH (51) and
// IPcomp (108) over IPv4 and IPv6, standing in for the real transforms as
// `tbd` stands in for a disk: the header carries the SPI and sequence
// number where the input loop parses them (ESP: SPI, sequence; AH: next
// header, length, two reserved bytes, SPI, sequence; IPcomp: next header,
// flags, 16-bit CPI), the payload stays in clear, and a trailer holds the
// HMAC-SHA1 (built on the crypto API's "sha1") of the transform header and
// everything after it, under the state's authentication key.  ESP also
// carries the next header in front of the value.  A value that does not
// match fails input with -EBADMSG.  ESP and AH ask for replay protection.
//
// With `xfrm_test_type_async` set, input checks the value at once but
// answers -EINPROGRESS and resumes the loop from a work item, as a
// transform finishing on a crypto engine would.
//
// The module also puts itself on the ESP, AH and IPcomp handler chains of
// both families, so that such packets reach the input loop.
#include <tovix/crypto.h>
#include <tovix/errno.h>
#include <tovix/ip.h>
#include <tovix/ipv6.h>
#include <tovix/module.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/workqueue.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/in.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
// Non-zero: input completes from a work item.
int xfrm_test_type_async;
int xfrm_test_type_init(void);
void xfrm_test_type_exit(void);
}

namespace {

constexpr unsigned int kIcvLen = 20; // HMAC-SHA1
constexpr unsigned int kBlock = 64;  // SHA-1's block

unsigned int header_of(u8 proto)
{
    switch (proto) {
    case IPPROTO_ESP:
        return 8;
    case IPPROTO_AH:
        return 12;
    default:
        return 4;
    }
}

// Bytes behind the payload: the next header (ESP only) and the value.
unsigned int trailer_of(u8 proto) { return kIcvLen + (proto == IPPROTO_ESP ? 1 : 0); }

struct crypto_shash *sha1;

// HMAC-SHA1 of `len` bytes of `data` under the state's authentication key
// (none: the empty key).
int test_icv(struct xfrm_state *x, const u8 *data, unsigned int len, u8 *out)
{
    u8 key[kBlock] = {};
    if (x->aalg) {
        unsigned int klen = (x->aalg->alg_key_len + 7) / 8;
        if (klen > kBlock)
            return -EINVAL; // longer keys are never configured by the tests
        memcpy(key, x->aalg->alg_key, klen);
    }
    const unsigned int dsize = sizeof(struct shash_desc) + crypto_shash_descsize(sha1);
    auto *desc = static_cast<struct shash_desc *>(kzalloc(dsize, GFP_ATOMIC_CTX));
    if (!desc)
        return -ENOMEM;
    desc->tfm = sha1;
    u8 pad[kBlock], inner[kIcvLen];
    int err;
    for (unsigned int i = 0; i < kBlock; i++)
        pad[i] = key[i] ^ 0x36;
    if ((err = crypto_shash_init(desc)) || (err = crypto_shash_update(desc, pad, kBlock)) ||
        (err = crypto_shash_update(desc, data, len)) || (err = crypto_shash_final(desc, inner)))
        goto out;
    for (unsigned int i = 0; i < kBlock; i++)
        pad[i] = key[i] ^ 0x5c;
    if ((err = crypto_shash_init(desc)) || (err = crypto_shash_update(desc, pad, kBlock)) ||
        (err = crypto_shash_update(desc, inner, kIcvLen)))
        goto out;
    err = crypto_shash_final(desc, out);
out:
    kfree(desc);
    return err;
}

int test_init_state(struct xfrm_state *x)
{
    const u8 proto = x->id.proto;
    x->props.header_len = (int)header_of(proto);
    if (x->props.mode == XFRM_MODE_TUNNEL)
        x->props.header_len += x->props.family == AF_INET ? (int)sizeof(struct iphdr) : (int)sizeof(struct ipv6hdr);
    x->props.trailer_len = (int)trailer_of(proto);
    return 0;
}

void test_destructor(struct xfrm_state *) {}

// What still fits in front of the transform: its header and its trailer
// both come off, or a full-sized inner packet grows past the outer MTU.
u32 test_get_mtu(struct xfrm_state *x, int mtu)
{
    return (u32)(mtu - x->props.header_len - x->props.trailer_len);
}

int test_output(struct xfrm_state *x, struct sk_buff *skb)
{
    const u8 proto = x->id.proto;
    const unsigned int trailer = trailer_of(proto);
    if (skb_tailroom(skb) < (int)trailer && pskb_expand_head(skb, 0, (int)trailer, GFP_ATOMIC_CTX))
        return -ENOMEM;
    if (skb_linearize(skb))
        return -ENOMEM;

    u8 *h = skb_transport_header(skb);
    const u8 nexthdr = *skb_mac_header(skb);
    *skb_mac_header(skb) = proto;
    const __be32 seq = htonl(XFRM_SKB_CB(skb)->seq.output.low);
    switch (proto) {
    case IPPROTO_ESP:
        memcpy(h, &x->id.spi, 4);
        memcpy(h + 4, &seq, 4);
        break;
    case IPPROTO_AH:
        h[0] = nexthdr;
        h[1] = (u8)((header_of(proto) + kIcvLen) / 4 - 2);
        h[2] = h[3] = 0;
        memcpy(h + 4, &x->id.spi, 4);
        memcpy(h + 8, &seq, 4);
        break;
    default: {
        h[0] = nexthdr;
        h[1] = 0;
        const __be16 cpi = htons((u16)ntohl(x->id.spi));
        memcpy(h + 2, &cpi, 2);
        break;
    }
    }
    u8 *tail = static_cast<u8 *>(skb_put(skb, trailer));
    if (proto == IPPROTO_ESP)
        *tail++ = nexthdr;
    const int err = test_icv(x, h, (unsigned int)(tail - h), tail);
    if (err)
        return err;
    __skb_push(skb, skb->data - skb_network_header(skb));
    return 0;
}

// Checks the value and strips header and trailer: the next header, or
// -EBADMSG (or -EINVAL for a packet too short to hold them).
int test_input_sync(struct xfrm_state *x, struct sk_buff *skb)
{
    const u8 proto = x->id.proto;
    const unsigned int hlen = header_of(proto), trailer = trailer_of(proto);
    if (skb_linearize(skb) || skb->len < hlen + trailer)
        return -EINVAL;
    u8 icv[kIcvLen];
    const unsigned int covered = skb->len - kIcvLen;
    if (test_icv(x, skb->data, covered, icv) || memcmp(icv, skb->data + covered, kIcvLen))
        return -EBADMSG;
    const int nexthdr = proto == IPPROTO_ESP ? skb->data[covered - 1] : skb->data[0];
    const int hdr_len = (int)(skb->data - skb_network_header(skb));
    if (pskb_trim(skb, skb->len - trailer))
        return -EINVAL;
    __skb_pull(skb, hlen);
    if (x->props.mode == XFRM_MODE_TUNNEL)
        skb_reset_transport_header(skb);
    else
        skb_set_transport_header(skb, -hdr_len);
    return nexthdr;
}

// Packets whose input finishes later, each with its result.
struct pending {
    struct sk_buff *skb;
    int result;
    struct pending *next;
};
struct pending *pending_head;
DEFINE_SPINLOCK(pending_lock);

void resume_pending(struct work_struct *)
{
    for (;;) {
        spin_lock_bh(&pending_lock);
        struct pending *p = pending_head;
        if (p)
            pending_head = p->next;
        spin_unlock_bh(&pending_lock);
        if (!p)
            return;
        local_bh_disable();
        xfrm_input_resume(p->skb, p->result);
        local_bh_enable();
        kfree(p);
    }
}
DECLARE_WORK(resume_work, resume_pending);

int test_input(struct xfrm_state *x, struct sk_buff *skb)
{
    const int result = test_input_sync(x, skb);
    if (!__atomic_load_n(&xfrm_test_type_async, __ATOMIC_RELAXED))
        return result;
    auto *p = static_cast<struct pending *>(kmalloc(sizeof(struct pending), GFP_ATOMIC_CTX));
    if (!p)
        return -ENOMEM;
    p->skb = skb;
    p->result = result;
    spin_lock_bh(&pending_lock);
    p->next = pending_head;
    pending_head = p;
    spin_unlock_bh(&pending_lock);
    schedule_work(&resume_work);
    return -EINPROGRESS;
}

#define TEST_TYPE(name, desc, protocol, fl, offset)                                                              \
    const struct xfrm_type name = {.description = desc,                                                      \
                                   .owner = THIS_MODULE,                                                     \
                                   .proto = protocol,                                                        \
                                   .flags = fl,                                                              \
                                   .init_state = test_init_state,                                            \
                                   .destructor = test_destructor,                                            \
                                   .input = test_input,                                                      \
                                   .output = test_output,                                                    \
                                   .reject = nullptr,                                                        \
                                   .hdr_offset = offset,                                                     \
                                   .get_mtu = test_get_mtu}

TEST_TYPE(esp4_test, "ESP4-TEST", IPPROTO_ESP, XFRM_TYPE_REPLAY_PROT, nullptr);
TEST_TYPE(ah4_test, "AH4-TEST", IPPROTO_AH, XFRM_TYPE_REPLAY_PROT, nullptr);
TEST_TYPE(ipcomp4_test, "IPCOMP4-TEST", IPPROTO_COMP, 0, nullptr);
TEST_TYPE(esp6_test, "ESP6-TEST", IPPROTO_ESP, XFRM_TYPE_REPLAY_PROT, xfrm6_find_1stfragopt);
TEST_TYPE(ah6_test, "AH6-TEST", IPPROTO_AH, XFRM_TYPE_REPLAY_PROT, xfrm6_find_1stfragopt);
TEST_TYPE(ipcomp6_test, "IPCOMP6-TEST", IPPROTO_COMP, 0, xfrm6_find_1stfragopt);

const struct xfrm_type *const types4[] = {&esp4_test, &ah4_test, &ipcomp4_test};
const struct xfrm_type *const types6[] = {&esp6_test, &ah6_test, &ipcomp6_test};
const u8 protos[] = {IPPROTO_ESP, IPPROTO_AH, IPPROTO_COMP};

// The chains' receivers: every packet of the protocol goes to the loop.
int take_cb(struct sk_buff *, int) { return 0; }
int take_err4(struct sk_buff *, u32) { return 0; }
int take_err6(struct sk_buff *, struct inet6_skb_parm *, u8, u8, int, __be32) { return 0; }

struct xfrm4_protocol chain4[3] = {
    {xfrm4_rcv, xfrm_input, take_cb, take_err4, nullptr, 0},
    {xfrm4_rcv, xfrm_input, take_cb, take_err4, nullptr, 0},
    {xfrm4_rcv, xfrm_input, take_cb, take_err4, nullptr, 0},
};
struct xfrm6_protocol chain6[3] = {
    {xfrm6_rcv, take_cb, take_err6, nullptr, 0},
    {xfrm6_rcv, take_cb, take_err6, nullptr, 0},
    {xfrm6_rcv, take_cb, take_err6, nullptr, 0},
};

} // namespace

extern "C" int xfrm_test_type_init(void)
{
    sha1 = crypto_alloc_shash("sha1", 0, 0);
    if (IS_ERR(sha1)) {
        const int err = (int)PTR_ERR(sha1);
        sha1 = nullptr;
        return err;
    }
    int i = 0, err = 0;
    for (; i < 3 && !err; i++) {
        err = xfrm_register_type(types4[i], AF_INET);
        if (!err && (err = xfrm_register_type(types6[i], AF_INET6)))
            xfrm_unregister_type(types4[i], AF_INET);
        if (!err && (err = xfrm4_protocol_register(&chain4[i], protos[i]))) {
            xfrm_unregister_type(types6[i], AF_INET6);
            xfrm_unregister_type(types4[i], AF_INET);
        }
        if (!err && (err = xfrm6_protocol_register(&chain6[i], protos[i]))) {
            xfrm4_protocol_deregister(&chain4[i], protos[i]);
            xfrm_unregister_type(types6[i], AF_INET6);
            xfrm_unregister_type(types4[i], AF_INET);
        }
    }
    if (!err)
        return 0;
    for (i -= 2; i >= 0; i--) {
        xfrm6_protocol_deregister(&chain6[i], protos[i]);
        xfrm4_protocol_deregister(&chain4[i], protos[i]);
        xfrm_unregister_type(types6[i], AF_INET6);
        xfrm_unregister_type(types4[i], AF_INET);
    }
    crypto_free_shash(sha1);
    sha1 = nullptr;
    return err;
}

extern "C" void xfrm_test_type_exit(void)
{
    for (int i = 0; i < 3; i++) {
        xfrm6_protocol_deregister(&chain6[i], protos[i]);
        xfrm4_protocol_deregister(&chain4[i], protos[i]);
        xfrm_unregister_type(types6[i], AF_INET6);
        xfrm_unregister_type(types4[i], AF_INET);
    }
    flush_work(&resume_work);
    crypto_free_shash(sha1);
    sha1 = nullptr;
}

#ifdef MODULE
module_init(xfrm_test_type_init);
module_exit(xfrm_test_type_exit);
MODULE_ALIAS("xfrm-type-2-50");
MODULE_ALIAS("xfrm-type-2-51");
MODULE_ALIAS("xfrm-type-2-108");
MODULE_ALIAS("xfrm-type-10-50");
MODULE_ALIAS("xfrm-type-10-51");
MODULE_ALIAS("xfrm-type-10-108");
#endif
