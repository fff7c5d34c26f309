// IPsec states in the kernel ("xfrm_state"): the state database and its
// key-manager calls, the type/mode/family registries, and the input and
// output loops, all on a test family (slot 40) of the suite's own with a
// transform type whose header is [SPI][sequence][next header][ICV ok]
// [asynchronous][pad], a transport and a tunnel mode, and a key manager
// that records what it is told.  The test family keeps the cases apart
// from the IPv4 and IPv6 glue and from anything the test image loads.
#include <tovix/completion.h>
#include <tovix/dst.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/socket.h>

namespace {

constexpr unsigned short TFAM = 40;
constexpr u16 INNER_ETH = 0x88B5; // what the tunnel mode hands back
constexpr unsigned int HDR = 12;
constexpr u8 NO_NEXT = 59;

// ---- what the fixture saw
struct seen_t {
    int finished, finished_async, dropped, delivered;
    int acquires, expires_soft, expires_hard, aevents;
    u32 last_acq_seq;
    int local_out, sent;
    struct xfrm_state *out_order[8];
    u32 out_seq[8];
    int outputs;
    struct sk_buff *parked; // an asynchronous input
    int parked_next;
    bool async_out;             // the next output completes later
    struct sk_buff *parked_out; // ... and waits here
    struct completion hard_expired, reinjected;
    bool km_alive;
};
seen_t seen;

void reset_seen()
{
    memset(&seen, 0, sizeof(seen));
    init_completion(&seen.hard_expired);
    init_completion(&seen.reinjected);
    seen.km_alive = true;
}

// ---- the test family
void t_init_tempsel(struct xfrm_selector *sel, const struct flowi *) { memset(sel, 0, sizeof(*sel)); }
void t_init_temprop(struct xfrm_state *x, const struct xfrm_tmpl *t, const xfrm_address_t *daddr,
                    const xfrm_address_t *saddr)
{
    x->id = t->id;
    if (!x->id.daddr.a4)
        x->id.daddr = *daddr;
    x->props.saddr = t->saddr.a4 ? t->saddr : *saddr;
    x->props.mode = t->mode;
    x->props.reqid = t->reqid;
    x->props.family = TFAM;
}
int t_extract(struct xfrm_state *, struct sk_buff *) { return 0; }
int t_transport_finish(struct sk_buff *skb, int async)
{
    seen.finished++;
    if (async)
        seen.finished_async++;
    kfree_skb(skb);
    return 0;
}
void t_local_error(struct sk_buff *, u32) {}

struct xfrm_state_afinfo t_afinfo = {};

int t_input_cb(struct sk_buff *, u8, int err)
{
    if (err)
        seen.dropped++;
    return 0;
}
struct xfrm_input_afinfo t_input_afinfo = {TFAM, nullptr, t_input_cb};

// ---- the test type
int tt_input(struct xfrm_state *, struct sk_buff *skb)
{
    const u8 *h = skb->data;
    int next = h[8];
    if (!h[9])
        return -EBADMSG;
    if (h[10]) {
        seen.parked = skb;
        seen.parked_next = next;
        skb_pull(skb, HDR);
        skb_reset_transport_header(skb);
        return -EINPROGRESS;
    }
    skb_pull(skb, HDR);
    skb_reset_transport_header(skb);
    return next;
}
int tt_output(struct xfrm_state *x, struct sk_buff *skb)
{
    if (seen.outputs < 8) {
        seen.out_order[seen.outputs] = x;
        seen.out_seq[seen.outputs] = XFRM_SKB_CB(skb)->seq.output.low;
    }
    seen.outputs++;
    if (seen.async_out) {
        seen.async_out = false;
        seen.parked_out = skb;
        return -EINPROGRESS;
    }
    return 0;
}
struct xfrm_type tt_esp = {"test esp", nullptr, 50, XFRM_TYPE_REPLAY_PROT, nullptr, nullptr, tt_input, tt_output,
                           nullptr, nullptr, nullptr};
struct xfrm_type tt_ah = {"test ah", nullptr, 51, 0, nullptr, nullptr, tt_input, tt_output, nullptr, nullptr, nullptr};

// ---- the test modes
int tm_pass(struct xfrm_state *, struct sk_buff *) { return 0; }
int tm_tunnel_input(struct xfrm_state *, struct sk_buff *skb)
{
    skb->protocol = htons(INNER_ETH);
    skb_reset_network_header(skb);
    return 0;
}
struct xfrm_mode tm_transport = {tm_pass, tm_pass, tm_pass, tm_pass, nullptr, nullptr, XFRM_MODE_TRANSPORT, 0};
struct xfrm_mode tm_tunnel = {tm_pass, tm_tunnel_input, tm_pass, tm_pass, nullptr, nullptr, XFRM_MODE_TUNNEL,
                              XFRM_MODE_FLAG_TUNNEL};

int inner_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
    seen.delivered++;
    kfree_skb(skb);
    complete(&seen.reinjected);
    return 0;
}
struct packet_type inner_pt = {};

// ---- the test key manager
int km_notify(struct xfrm_state *, const struct km_event *c)
{
    if (c->event == (u32)XFRM_MSG_EXPIRE) {
        if (c->data.hard) {
            seen.expires_hard++;
            complete(&seen.hard_expired);
        } else {
            seen.expires_soft++;
        }
    } else if (c->event == (u32)XFRM_MSG_NEWAE) {
        seen.aevents++;
    }
    return 0;
}
int km_acquire(struct xfrm_state *x, struct xfrm_tmpl *, struct xfrm_policy *)
{
    x->km.seq = xfrm_get_acqseq();
    seen.last_acq_seq = x->km.seq;
    seen.acquires++;
    return 0;
}
bool km_alive(const struct km_event *) { return seen.km_alive; }
struct xfrm_mgr test_km = {};

// ---- the fixture: everything registered for one case, removed after it
struct fixture {
    ktest *t;
    struct net *net = &init_net;
    explicit fixture(ktest *tt) : t(tt)
    {
        reset_seen();
        t_afinfo.family = TFAM;
        t_afinfo.proto = 4;
        t_afinfo.eth_proto = htons(INNER_ETH);
        t_afinfo.init_tempsel = t_init_tempsel;
        t_afinfo.init_temprop = t_init_temprop;
        t_afinfo.extract_input = t_extract;
        t_afinfo.extract_output = t_extract;
        t_afinfo.transport_finish = t_transport_finish;
        t_afinfo.local_error = t_local_error;
        KT_EXPECT_EQ(t, xfrm_state_register_afinfo(&t_afinfo), 0);
        KT_EXPECT_EQ(t, xfrm_input_register_afinfo(&t_input_afinfo), 0);
        KT_EXPECT_EQ(t, xfrm_register_type(&tt_esp, TFAM), 0);
        KT_EXPECT_EQ(t, xfrm_register_type(&tt_ah, TFAM), 0);
        KT_EXPECT_EQ(t, xfrm_register_mode(&tm_transport, TFAM), 0);
        KT_EXPECT_EQ(t, xfrm_register_mode(&tm_tunnel, TFAM), 0);
        test_km.id = "state-ktest";
        test_km.notify = km_notify;
        test_km.acquire = km_acquire;
        test_km.is_alive = km_alive;
        xfrm_register_km(&test_km);
        inner_pt.type = htons(INNER_ETH);
        inner_pt.func = inner_rcv;
        dev_add_pack(&inner_pt);
    }
    ~fixture()
    {
        xfrm_state_flush(net, IPSEC_PROTO_ANY_STATE, false);
        flush_work(&net->xfrm.state_gc_work);
        dev_remove_pack(&inner_pt);
        xfrm_unregister_km(&test_km);
        KT_EXPECT_EQ(t, xfrm_unregister_mode(&tm_tunnel, TFAM), 0);
        KT_EXPECT_EQ(t, xfrm_unregister_mode(&tm_transport, TFAM), 0);
        KT_EXPECT_EQ(t, xfrm_unregister_type(&tt_ah, TFAM), 0);
        KT_EXPECT_EQ(t, xfrm_unregister_type(&tt_esp, TFAM), 0);
        KT_EXPECT_EQ(t, xfrm_input_unregister_afinfo(&t_input_afinfo), 0);
        KT_EXPECT_EQ(t, xfrm_state_unregister_afinfo(&t_afinfo), 0);
    }

    // A valid state, initialised and added.  nullptr on failure.
    struct xfrm_state *add(u32 spi, u8 mode = XFRM_MODE_TRANSPORT, u8 proto = 50, u32 reqid = 1, u8 window = 32,
                           u32 daddr = 0x0a000001, u32 saddr = 0x0a000002)
    {
        struct xfrm_state *x = make(spi, mode, proto, reqid, window, daddr, saddr);
        if (!x)
            return nullptr;
        int err = xfrm_state_add(x);
        KT_EXPECT_EQ(t, err, 0);
        if (err) {
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
            return nullptr;
        }
        return x; // the table's reference; look up to hold
    }
    struct xfrm_state *make(u32 spi, u8 mode, u8 proto, u32 reqid, u8 window, u32 daddr, u32 saddr)
    {
        struct xfrm_state *x = xfrm_state_alloc(net);
        KT_EXPECT(t, x != nullptr);
        if (!x)
            return nullptr;
        x->id.daddr.a4 = htonl(daddr);
        x->id.spi = htonl(spi);
        x->id.proto = proto;
        x->props.saddr.a4 = htonl(saddr);
        x->props.family = TFAM;
        x->props.mode = mode;
        x->props.reqid = reqid;
        x->props.replay_window = window;
        // Transport carries its own family only; tunnels take any, and
        // so never ask the selector match about the test family.
        x->sel.family = mode == XFRM_MODE_TUNNEL ? 0 : TFAM;
        int err = xfrm_init_state(x);
        KT_EXPECT_EQ(t, err, 0);
        if (err) {
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
            return nullptr;
        }
        return x;
    }
};

// ---- packets
struct layer {
    u32 spi, seq;
    u8 next, icv_ok, async;
};

// An "outer header" of 20 bytes (destination at 16) and the layers, then
// 16 bytes of payload; data at the first layer.
struct sk_buff *packet(const layer *layers, int n, u32 daddr = 0x0a000001)
{
    struct sk_buff *skb = alloc_skb(128 + 20 + HDR * n + 16, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 128);
    u8 *outer = skb_put(skb, 20);
    memset(outer, 0, 20);
    *(__be32 *)(outer + 16) = htonl(daddr);
    for (int i = 0; i < n; i++) {
        u8 *h = skb_put(skb, HDR);
        memset(h, 0, HDR);
        *(__be32 *)h = htonl(layers[i].spi);
        *(__be32 *)(h + 4) = htonl(layers[i].seq);
        h[8] = layers[i].next;
        h[9] = layers[i].icv_ok;
        h[10] = layers[i].async;
    }
    memset(skb_put(skb, 16), 0x5a, 16);
    skb_reset_network_header(skb);
    skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    skb->dev = init_net.loopback_dev;
    memset(skb->cb, 0, sizeof(skb->cb));
    XFRM_SPI_SKB_CB(skb)->family = TFAM;
    XFRM_SPI_SKB_CB(skb)->daddroff = 16;
    return skb;
}

int receive(const layer *layers, int n, int encap_type = 0)
{
    struct sk_buff *skb = packet(layers, n);
    if (!skb)
        return -ENOMEM;
    return xfrm_input(skb, 50, 0, encap_type);
}

struct xfrm_state *held(fixture &f, u32 spi, u8 proto = 50)
{
    xfrm_address_t d = {};
    d.a4 = htonl(0x0a000001);
    return xfrm_state_lookup(f.net, 0, &d, htonl(spi), proto, TFAM);
}

// ======================================================================
// Registries

void registry_results(ktest *t)
{
    struct xfrm_state_afinfo other = {};
    other.family = TFAM;
    struct xfrm_state_afinfo too_far = {};
    too_far.family = 41;
    {
        fixture f(t);
        struct {
            int got, want;
        } rows[] = {
            {xfrm_state_register_afinfo(nullptr), -EINVAL},
            {xfrm_state_register_afinfo(&too_far), -EAFNOSUPPORT},
            {xfrm_state_register_afinfo(&other), -ENOBUFS},
            {xfrm_state_unregister_afinfo(&other), -EINVAL},
            {xfrm_state_unregister_afinfo(&too_far), -EAFNOSUPPORT},
            {xfrm_input_register_afinfo(&t_input_afinfo), -ENOBUFS},
            {xfrm_register_type(&tt_esp, TFAM), -EEXIST},
            {xfrm_register_type(&tt_esp, 39), -EAFNOSUPPORT},
            {xfrm_unregister_type(&tt_esp, 39), -EAFNOSUPPORT},
            {xfrm_register_mode(&tm_transport, TFAM), -EEXIST},
        };
        for (auto &r : rows)
            KT_EXPECT_EQ(t, r.got, r.want);
        struct xfrm_mode five = tm_transport;
        five.encap = 5;
        KT_EXPECT_EQ(t, xfrm_register_mode(&five, TFAM), -EINVAL);
        struct xfrm_type second = tt_esp;
        KT_EXPECT_EQ(t, xfrm_unregister_type(&second, TFAM), -ENOENT);
        struct xfrm_mode other_mode = tm_transport;
        KT_EXPECT_EQ(t, xfrm_unregister_mode(&other_mode, TFAM), -ENOENT);
        KT_EXPECT(t, tm_transport.afinfo == &t_afinfo);
        KT_EXPECT(t, xfrm_state_get_afinfo(41) == nullptr);
        struct xfrm_state_afinfo *a = xfrm_state_get_afinfo(TFAM);
        KT_EXPECT(t, a == &t_afinfo);
        if (a)
            xfrm_state_put_afinfo(a);
    }
    // Gone with the fixture; unregistering an empty slot is not an error.
    KT_EXPECT(t, xfrm_state_get_afinfo(TFAM) == nullptr);
    KT_EXPECT_EQ(t, xfrm_state_unregister_afinfo(&other), 0);
}

void state_initialisation(ktest *t)
{
    fixture f(t);
    struct row {
        u8 proto, mode;
        u16 sel_family;
        int want;
    } rows[] = {
        {50, XFRM_MODE_TRANSPORT, 0, -EPROTONOSUPPORT},          // transport may not carry any family
        {50, XFRM_MODE_TRANSPORT, AF_INET, -EPROTONOSUPPORT},    // nor another one
        {50, XFRM_MODE_TRANSPORT, TFAM, 0},
        {50, XFRM_MODE_TUNNEL, 0, 0},
        {50, XFRM_MODE_BEET, TFAM, -EPROTONOSUPPORT},            // no such mode registered
        {108, XFRM_MODE_TRANSPORT, TFAM, -EPROTONOSUPPORT},      // no such type registered
    };
    for (const row &r : rows) {
        struct xfrm_state *x = xfrm_state_alloc(f.net);
        KT_EXPECT(t, x != nullptr);
        if (!x)
            continue;
        x->id.proto = r.proto;
        x->props.family = TFAM;
        x->props.mode = r.mode;
        x->sel.family = r.sel_family;
        int err = xfrm_init_state(x);
        KT_EXPECT_EQ(t, err, r.want);
        KT_EXPECT_EQ(t, x->km.state, r.want ? XFRM_STATE_VOID : XFRM_STATE_VALID);
        if (r.proto == 108)
            KT_EXPECT(t, x->type == nullptr);
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
    }
    // Any inner family through a tunnel: the other family's tunnel mode
    // joins when it is registered.
    struct xfrm_mode v4_tunnel = tm_tunnel;
    int reg = xfrm_register_mode(&v4_tunnel, AF_INET);
    if (reg == 0) {
        struct xfrm_state *x = f.make(9, XFRM_MODE_TUNNEL, 50, 1, 32, 0x0a000001, 0x0a000002);
        KT_EXPECT(t, x && x->inner_mode == &tm_tunnel && x->inner_mode_iaf == &v4_tunnel);
        if (x) {
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
            flush_work(&f.net->xfrm.state_gc_work);
        }
        KT_EXPECT_EQ(t, xfrm_unregister_mode(&v4_tunnel, AF_INET), 0);
    }
    // Replay records: a window beyond the bitmap, and ESN without a window.
    struct {
        u32 bmp_len, window;
        u8 flags;
        int want;
    } rr[] = {{1, 33, 0, -EINVAL}, {2, 64, 0, 0}, {2, 0, XFRM_STATE_ESN, -EINVAL}, {2, 64, XFRM_STATE_ESN, 0}};
    for (auto &r : rr) {
        struct xfrm_state *x = xfrm_state_alloc(f.net);
        if (!x)
            continue;
        x->id.proto = 50;
        x->props.family = TFAM;
        x->props.flags = r.flags;
        x->sel.family = TFAM;
        x->replay_esn = (struct xfrm_replay_state_esn *)kzalloc(24 + 4 * r.bmp_len, GFP_KERNEL_CTX);
        if (x->replay_esn) {
            x->replay_esn->bmp_len = r.bmp_len;
            x->replay_esn->replay_window = r.window;
        }
        KT_EXPECT_EQ(t, xfrm_init_state(x), r.want);
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
    }
}

// The sorting wrappers: the family's own order (IPv6: transport, route
// optimisation, then tunnel and BEET; AH transport states after the other
// transport states and route optimisation; the sources consumed), a copy
// in the given order for a family without one (IPv4), the hook called
// under the namespace's state lock.
bool sort_hook_saw_lock;
int t_tmpl_sort(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n)
{
    sort_hook_saw_lock = spin_is_locked(&init_net.xfrm.xfrm_state_lock);
    for (int i = 0; i < n; i++)
        dst[i] = src[n - 1 - i];
    return 0;
}

void sorting(ktest *t)
{
    fixture f(t);
    struct xfrm_tmpl tm[5] = {};
    const u8 tmodes[5] = {XFRM_MODE_TUNNEL, XFRM_MODE_TRANSPORT, XFRM_MODE_ROUTEOPTIMIZATION, XFRM_MODE_BEET,
                          XFRM_MODE_TRANSPORT};
    struct xfrm_tmpl *src[5], *dst[5];
    for (int i = 0; i < 5; i++) {
        tm[i].mode = tmodes[i];
        tm[i].id.proto = 50;
    }
    struct {
        unsigned short family;
        int order[5];
    } rows[] = {
        {AF_INET6, {1, 4, 2, 0, 3}},
        {AF_INET, {0, 1, 2, 3, 4}},
        {TFAM, {4, 3, 2, 1, 0}},
    };
    t_afinfo.tmpl_sort = t_tmpl_sort;
    for (auto &r : rows) {
        memset(dst, 0, sizeof(dst));
        for (int i = 0; i < 5; i++)
            src[i] = &tm[i];
        KT_EXPECT_EQ(t, xfrm_tmpl_sort(dst, src, 5, r.family, f.net), 0);
        for (int i = 0; i < 5; i++)
            KT_EXPECT(t, dst[i] == &tm[r.order[i]]);
    }
    t_afinfo.tmpl_sort = nullptr;
    KT_EXPECT(t, sort_hook_saw_lock);
    KT_EXPECT_EQ(t, xfrm_tmpl_sort(dst, src, 5, 39, f.net), -EAFNOSUPPORT);

    struct {
        u8 mode, proto;
    } kinds[4] = {{XFRM_MODE_TUNNEL, 50}, {XFRM_MODE_TRANSPORT, 51}, {XFRM_MODE_TRANSPORT, 50},
                  {XFRM_MODE_ROUTEOPTIMIZATION, 43}};
    struct xfrm_state *xs[4] = {}, *xd[4] = {}, *keep[4] = {};
    bool made = true;
    for (int i = 0; i < 4; i++) {
        xs[i] = xfrm_state_alloc(f.net);
        if (!xs[i]) {
            made = false;
            continue;
        }
        xs[i]->props.mode = kinds[i].mode;
        xs[i]->id.proto = kinds[i].proto;
        xs[i]->props.family = AF_INET6;
        keep[i] = xs[i];
    }
    if (made) {
        KT_EXPECT_EQ(t, xfrm_state_sort(xd, xs, 4, AF_INET6), 0);
        const int want[4] = {2, 3, 1, 0};
        for (int i = 0; i < 4; i++)
            KT_EXPECT(t, xd[i] == keep[want[i]]);
        KT_EXPECT_EQ(t, xfrm_state_sort(xd, keep, 4, 39), -EAFNOSUPPORT);
    }
    for (auto *x : keep)
        if (x) {
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
        }
}

// ======================================================================
// The state database

// A policy record that carries only what template resolution reads.
struct xfrm_policy *bare_policy(struct net *net)
{
    auto *p = (struct xfrm_policy *)kzalloc(sizeof(struct xfrm_policy), GFP_KERNEL_CTX);
    if (p)
        p->xp_net = net;
    return p;
}

struct xfrm_tmpl tmpl_for(u32 reqid, u8 mode = XFRM_MODE_TUNNEL)
{
    struct xfrm_tmpl tm = {};
    tm.id.daddr.a4 = htonl(0x0a000001);
    tm.id.proto = 50;
    tm.saddr.a4 = htonl(0x0a000002);
    tm.encap_family = TFAM;
    tm.reqid = reqid;
    tm.mode = mode;
    return tm;
}

struct xfrm_state *find(fixture &, struct xfrm_policy *pol, struct xfrm_tmpl &tm, int *err)
{
    struct flowi fl = {};
    return xfrm_state_find(&tm.id.daddr, &tm.saddr, &fl, &tm, pol, err, TFAM);
}

void resolution_prefers_newest_live(ktest *t)
{
    fixture f(t);
    struct xfrm_policy *pol = bare_policy(f.net);
    KT_EXPECT(t, pol != nullptr);
    if (!pol)
        return;
    struct xfrm_state *a = f.add(0x100, XFRM_MODE_TUNNEL, 50, 7);
    struct xfrm_state *b = f.add(0x101, XFRM_MODE_TUNNEL, 50, 7);
    KT_EXPECT(t, a && b);
    if (!a || !b) {
        kfree(pol);
        return;
    }
    a->curlft.add_time = 100;
    b->curlft.add_time = 200;
    struct xfrm_tmpl tm = tmpl_for(7);
    int err = 1;
    struct xfrm_state *x = find(f, pol, tm, &err);
    KT_EXPECT(t, x == b && err == 0); // later added
    if (x)
        xfrm_state_put(x);
    b->km.dying = 1;
    x = find(f, pol, tm, &err);
    KT_EXPECT(t, x == a); // not dying beats later
    if (x)
        xfrm_state_put(x);
    // Genids: a new state of the same reqid and addresses moves bundles on.
    u32 genid = a->genid;
    KT_EXPECT(t, f.add(0x102, XFRM_MODE_TUNNEL, 50, 7) != nullptr);
    KT_EXPECT_EQ(t, a->genid, genid + 1);
    kfree(pol);
}

void resolution_without_state(ktest *t)
{
    fixture f(t);
    struct xfrm_policy *pol = bare_policy(f.net);
    if (!pol)
        return;
    struct xfrm_tmpl tm = tmpl_for(3);
    int err = 0;
    unsigned int before = f.net->xfrm.state_num;

    // No live key manager: fail at once, and leave nothing behind.
    seen.km_alive = false;
    KT_EXPECT(t, find(f, pol, tm, &err) == nullptr);
    KT_EXPECT_EQ(t, err, -ESRCH);
    KT_EXPECT_EQ(t, f.net->xfrm.state_num, before);
    KT_EXPECT_EQ(t, seen.acquires, 0);

    // With one: a larval state, then -EAGAIN while it waits.
    seen.km_alive = true;
    u32 old_expires = f.net->xfrm.sysctl_acq_expires;
    f.net->xfrm.sysctl_acq_expires = 1;
    struct xfrm_state *larval = find(f, pol, tm, &err);
    KT_EXPECT(t, larval != nullptr && err == 0);
    KT_EXPECT(t, larval && larval->km.state == XFRM_STATE_ACQ);
    KT_EXPECT_EQ(t, seen.acquires, 1);
    KT_EXPECT(t, find(f, pol, tm, &err) == nullptr);
    KT_EXPECT_EQ(t, err, -EAGAIN);
    KT_EXPECT_EQ(t, seen.acquires, 1);

    // The key manager's state with the acquire's sequence number takes the
    // larval state's place.
    struct xfrm_state *real = f.make(0x300, XFRM_MODE_TUNNEL, 50, 3, 32, 0x0a000001, 0x0a000002);
    if (real && larval) {
        real->km.seq = larval->km.seq;
        KT_EXPECT_EQ(t, xfrm_state_add(real), 0);
        KT_EXPECT_EQ(t, larval->km.state, XFRM_STATE_DEAD);
        struct xfrm_state *x = find(f, pol, tm, &err);
        KT_EXPECT(t, x == real);
        if (x)
            xfrm_state_put(x);
    }
    if (larval)
        xfrm_state_put(larval);

    // A larval state nobody answers dies after xfrm_acq_expires seconds
    // with a hard expiry.
    struct xfrm_tmpl tm2 = tmpl_for(4);
    struct xfrm_state *l2 = find(f, pol, tm2, &err);
    KT_EXPECT(t, l2 != nullptr);
    if (l2) {
        wait_for_completion(&seen.hard_expired);
        KT_EXPECT_EQ(t, l2->km.state, XFRM_STATE_DEAD);
        xfrm_state_put(l2);
    }
    f.net->xfrm.sysctl_acq_expires = old_expires;
    kfree(pol);
}

void add_update_delete(ktest *t)
{
    fixture f(t);
    struct xfrm_state *a = f.add(0x200);
    KT_EXPECT(t, a != nullptr);
    if (!a)
        return;
    xfrm_state_hold(a); // outlives its deletion below
    // Same SPI, destination and protocol.
    struct xfrm_state *dup = f.make(0x200, XFRM_MODE_TRANSPORT, 50, 9, 32, 0x0a000001, 0x0a000003);
    if (dup) {
        KT_EXPECT_EQ(t, xfrm_state_add(dup), -EEXIST);
        dup->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(dup);
    }
    // Update replaces the lifetimes.
    struct xfrm_state *upd = f.make(0x200, XFRM_MODE_TRANSPORT, 50, 1, 32, 0x0a000001, 0x0a000002);
    if (upd) {
        upd->lft.hard_packet_limit = 77;
        a->km.dying = 1;
        KT_EXPECT_EQ(t, xfrm_state_update(upd), 0);
        KT_EXPECT_EQ(t, a->lft.hard_packet_limit, 77);
        KT_EXPECT_EQ(t, a->km.dying, 0);
    }
    // Nothing to update.
    struct xfrm_state *none = f.make(0x999, XFRM_MODE_TRANSPORT, 50, 1, 32, 0x0a000001, 0x0a000002);
    if (none) {
        KT_EXPECT_EQ(t, xfrm_state_update(none), -ESRCH);
        none->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(none);
    }
    // A state used by a tunnel cannot be updated, and a flush of every
    // IPsec protocol leaves it.
    atomic_inc(&a->tunnel_users);
    struct xfrm_state *upd2 = f.make(0x200, XFRM_MODE_TRANSPORT, 50, 1, 32, 0x0a000001, 0x0a000002);
    if (upd2) {
        KT_EXPECT_EQ(t, xfrm_state_update(upd2), -EEXIST);
        upd2->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(upd2);
    }
    KT_EXPECT(t, f.add(0x201) != nullptr);
    KT_EXPECT_EQ(t, xfrm_state_flush(f.net, IPSEC_PROTO_ANY_STATE, false), 0);
    struct xfrm_state *still = held(f, 0x200);
    KT_EXPECT(t, still == a);
    KT_EXPECT(t, held(f, 0x201) == nullptr);
    if (still)
        xfrm_state_put(still);
    atomic_dec(&a->tunnel_users);
    KT_EXPECT_EQ(t, xfrm_state_delete(a), 0);
    KT_EXPECT_EQ(t, xfrm_state_delete(a), -ESRCH);
    KT_EXPECT_EQ(t, xfrm_state_flush(f.net, IPSEC_PROTO_ANY_STATE, false), -ESRCH);
    xfrm_state_put(a);
}

void spi_allocation(ktest *t)
{
    fixture f(t);
    KT_EXPECT(t, f.add(0x400) != nullptr);
    struct {
        u8 proto;
        u32 lo, hi;
        int want;
    } rows[] = {{50, 1, 0xffffffff, 0}, {51, 5, 4, -EINVAL}, {108, 1, 0x10000, -EINVAL}, {108, 1, 0xffff, 0},
                {17, 1, 2, -EINVAL}};
    for (auto &r : rows)
        KT_EXPECT_EQ(t, verify_spi_info(r.proto, r.lo, r.hi), r.want);
    xfrm_address_t d = {}, s = {};
    d.a4 = htonl(0x0a000001);
    s.a4 = htonl(0x0a000002);
    struct xfrm_mark m = {};
    struct xfrm_state *x = xfrm_find_acq(f.net, &m, XFRM_MODE_TRANSPORT, 1, 50, &d, &s, 1, TFAM);
    KT_EXPECT(t, x != nullptr);
    if (!x)
        return;
    KT_EXPECT_EQ(t, xfrm_alloc_spi(x, 0x400, 0x400), -ENOENT); // the one value is taken
    KT_EXPECT_EQ(t, x->id.spi, 0);
    // A range with one value taken: a free one (sixteen draws cannot all
    // miss but with odds of 16^-16).
    KT_EXPECT_EQ(t, xfrm_alloc_spi(x, 0x3f1, 0x400), 0);
    u32 got = ntohl(x->id.spi);
    KT_EXPECT(t, got >= 0x3f1 && got < 0x400);
    KT_EXPECT_EQ(t, xfrm_alloc_spi(x, 0x500, 0x600), 0); // has one already
    KT_EXPECT_EQ(t, ntohl(x->id.spi), got);
    struct xfrm_state *byspi = held(f, got);
    KT_EXPECT(t, byspi == x);
    if (byspi)
        xfrm_state_put(byspi);
    xfrm_state_put(x);
}

void lifetime_limits(ktest *t)
{
    fixture f(t);
    struct xfrm_state *x = f.add(0x600);
    if (!x)
        return;
    x->lft.soft_byte_limit = 100;
    x->lft.hard_byte_limit = 200;
    spin_lock_bh(&x->lock);
    x->curlft.bytes = 150;
    KT_EXPECT_EQ(t, xfrm_state_check_expire(x), 0);
    KT_EXPECT_EQ(t, x->km.dying, 1);
    x->curlft.bytes = 200;
    KT_EXPECT_EQ(t, xfrm_state_check_expire(x), -EINVAL);
    KT_EXPECT_EQ(t, x->km.state, XFRM_STATE_EXPIRED);
    spin_unlock_bh(&x->lock);
    KT_EXPECT_EQ(t, seen.expires_soft, 1);
    wait_for_completion(&seen.hard_expired); // deleted by the timer at once
    KT_EXPECT(t, held(f, 0x600) == nullptr);
}

void walk_resumes(ktest *t)
{
    fixture f(t);
    for (u32 spi = 0x700; spi < 0x705; spi++)
        KT_EXPECT(t, f.add(spi, XFRM_MODE_TRANSPORT, spi == 0x704 ? 51 : 50) != nullptr);
    struct ctx {
        int calls, stop_at;
        u32 spis[8];
    } c = {};
    auto cb = [](struct xfrm_state *x, int, void *p) -> int {
        ctx *cc = (ctx *)p;
        if (cc->calls == cc->stop_at)
            return -EMSGSIZE;
        cc->spis[cc->calls++] = ntohl(x->id.spi);
        return 0;
    };
    struct xfrm_state_walk w;
    xfrm_state_walk_init(&w, 50, nullptr);
    c.stop_at = 2;
    KT_EXPECT_EQ(t, xfrm_state_walk(f.net, &w, cb, &c), -EMSGSIZE);
    c.stop_at = 100;
    KT_EXPECT_EQ(t, xfrm_state_walk(f.net, &w, cb, &c), 0);
    xfrm_state_walk_done(&w, f.net);
    KT_EXPECT_EQ(t, c.calls, 4); // the AH state is not ESP
    for (int i = 0; i < 4; i++)
        KT_EXPECT_EQ(t, c.spis[i], 0x703 - i); // newest first, nothing twice
    xfrm_state_walk_init(&w, 108, nullptr);
    KT_EXPECT_EQ(t, xfrm_state_walk(f.net, &w, cb, &c), -ENOENT);
    xfrm_state_walk_done(&w, f.net);
}

// ======================================================================
// Input

void input_nesting_and_modes(ktest *t)
{
    fixture f(t);
    for (u32 spi = 1; spi <= 7; spi++)
        KT_EXPECT(t, f.add(spi) != nullptr);
    layer seven[7];
    for (int i = 0; i < 7; i++)
        seven[i] = {(u32)i + 1, 1, (u8)(i == 6 ? NO_NEXT : 50), 1, 0};
    // Six nested transforms pass; a seventh is dropped before its lookup.
    KT_EXPECT_EQ(t, receive(seven + 1, 6), 0);
    KT_EXPECT_EQ(t, seen.finished, 1);
    seven[0].seq = 2;
    for (int i = 1; i < 7; i++)
        seven[i].seq = 2;
    KT_EXPECT_EQ(t, receive(seven, 7), 0);
    KT_EXPECT_EQ(t, seen.finished, 1);
    KT_EXPECT_EQ(t, seen.dropped, 1);
    struct xfrm_state *last = held(f, 7);
    KT_EXPECT(t, last && last->replay.seq == 1); // from the first packet only
    if (last)
        xfrm_state_put(last);

    // Transport then tunnel: one loop, the inner packet re-injected.
    struct xfrm_state *tun = f.add(0x20, XFRM_MODE_TUNNEL);
    KT_EXPECT(t, tun != nullptr);
    if (tun)
        tun->sel.family = TFAM; // the inner packet is of the test family too
    layer tt[2] = {{1, 5, 50, 1, 0}, {0x20, 1, 4, 1, 0}};
    int dropped_before = seen.dropped;
    KT_EXPECT_EQ(t, receive(tt, 2), 0);
    KT_EXPECT_EQ(t, seen.dropped, dropped_before);
    if (seen.dropped == dropped_before)
        wait_for_completion(&seen.reinjected);
    KT_EXPECT_EQ(t, seen.delivered, 1);
    KT_EXPECT_EQ(t, seen.finished, 1);
    KT_EXPECT(t, tun && tun->curlft.packets == 1);

    // A larval state never accepts a packet.
    xfrm_address_t d = {}, s = {};
    d.a4 = htonl(0x0a000001);
    s.a4 = htonl(0x0a000002);
    struct xfrm_mark m = {};
    struct xfrm_state *acq = xfrm_find_acq(f.net, &m, XFRM_MODE_TRANSPORT, 9, 50, &d, &s, 1, TFAM);
    if (acq) {
        KT_EXPECT_EQ(t, xfrm_alloc_spi(acq, 0x30, 0x30), 0);
        layer one = {0x30, 1, NO_NEXT, 1, 0};
        int dropped = seen.dropped;
        KT_EXPECT_EQ(t, receive(&one, 1), 0);
        KT_EXPECT_EQ(t, seen.dropped, dropped + 1);
        xfrm_state_put(acq);
    }
}

void input_failures(ktest *t)
{
    fixture f(t);
    struct xfrm_state *x = f.add(0x40);
    struct xfrm_state *enc = f.add(0x41);
    KT_EXPECT(t, x && enc);
    if (!x || !enc)
        return;
    enc->encap = (struct xfrm_encap_tmpl *)kzalloc(sizeof(struct xfrm_encap_tmpl), GFP_KERNEL_CTX);
    if (enc->encap)
        enc->encap->encap_type = 2;
    struct row {
        layer l;
        int encap_type;
        bool passes;
    } rows[] = {
        {{0x40, 1, NO_NEXT, 1, 0}, 0, true},
        {{0x40, 1, NO_NEXT, 1, 0}, 0, false},  // replayed
        {{0x40, 2, NO_NEXT, 0, 0}, 0, false},  // ICV failure
        {{0x40, 0, NO_NEXT, 1, 0}, 0, false},  // sequence 0
        {{0x40, 3, NO_NEXT, 1, 0}, 2, false},  // encapsulated for a plain state
        {{0x41, 1, NO_NEXT, 1, 0}, 0, false},  // plain for an encapsulated state
        {{0x41, 1, NO_NEXT, 1, 0}, 2, true},
        {{0x99, 1, NO_NEXT, 1, 0}, 0, false},  // no state
    };
    for (const row &r : rows) {
        int fin = seen.finished, drop = seen.dropped;
        KT_EXPECT_EQ(t, receive(&r.l, 1, r.encap_type), 0);
        KT_EXPECT_EQ(t, seen.finished, fin + (r.passes ? 1 : 0));
        KT_EXPECT_EQ(t, seen.dropped, drop + (r.passes ? 0 : 1));
    }
    KT_EXPECT_EQ(t, x->stats.integrity_failed, 1);
    KT_EXPECT_EQ(t, x->stats.replay, 1);
    KT_EXPECT_EQ(t, x->curlft.packets, 1);
    // The ICV-failed sequence number 2 did not advance the window.
    KT_EXPECT_EQ(t, x->replay.seq, 1);
}

void input_async_resume(ktest *t)
{
    fixture f(t);
    struct xfrm_state *x = f.add(0x50);
    if (!x)
        return;
    layer l = {0x50, 9, NO_NEXT, 1, 1};
    KT_EXPECT_EQ(t, receive(&l, 1), 0);
    KT_EXPECT(t, seen.parked != nullptr);
    KT_EXPECT_EQ(t, seen.finished, 0);
    KT_EXPECT_EQ(t, x->replay.seq, 0); // not advanced before the transform is done
    if (!seen.parked)
        return;
    // The same number arriving meanwhile still passes the check; the
    // resumed one is then refused by the recheck.
    layer again = {0x50, 9, NO_NEXT, 1, 0};
    KT_EXPECT_EQ(t, receive(&again, 1), 0);
    KT_EXPECT_EQ(t, seen.finished, 1);
    KT_EXPECT_EQ(t, xfrm_input_resume(seen.parked, seen.parked_next), 0);
    KT_EXPECT_EQ(t, seen.finished, 1);
    KT_EXPECT_EQ(t, seen.dropped, 1);
    // A clean asynchronous one finishes through the family, marked async.
    seen.parked = nullptr;
    layer l2 = {0x50, 10, NO_NEXT, 1, 1};
    KT_EXPECT_EQ(t, receive(&l2, 1), 0);
    if (seen.parked)
        KT_EXPECT_EQ(t, xfrm_input_resume(seen.parked, seen.parked_next), 0);
    KT_EXPECT_EQ(t, seen.finished_async, 1);
    KT_EXPECT_EQ(t, x->replay.seq, 10);
    KT_EXPECT_EQ(t, x->curlft.packets, 2);
}

// ======================================================================
// Output

int t_local_out(struct sk_buff *) { return ++seen.local_out, 1; }
int t_final_output(struct sock *, struct sk_buff *skb)
{
    seen.sent++;
    kfree_skb(skb);
    return 0;
}
struct dst_ops t_dst_ops = {};

struct route_chain {
    struct dst_entry d[3];
    explicit route_chain(struct xfrm_state *a, struct xfrm_state *b)
    {
        memset(d, 0, sizeof(d));
        t_dst_ops.family = TFAM;
        t_dst_ops.local_out = t_local_out;
        for (auto &e : d) {
            e.ops = &t_dst_ops;
            e.dev = init_net.loopback_dev;
            atomic_set(&e.__refcnt, 1000); // never released to nothing
            e.output = t_final_output;
        }
        d[0].xfrm = a;
        d[0].child = b ? &d[1] : &d[2];
        d[1].xfrm = b;
        d[1].child = &d[2];
    }
};

int send(struct dst_entry *first)
{
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL_CTX);
    if (!skb)
        return -ENOMEM;
    skb_reserve(skb, 128);
    memset(skb_put(skb, 40), 0, 40);
    skb_reset_network_header(skb);
    skb->dev = init_net.loopback_dev;
    dst_hold(first);
    skb_dst_set(skb, first);
    return xfrm_output(skb);
}

void output_transport_then_tunnel(ktest *t)
{
    fixture f(t);
    struct xfrm_state *a = f.add(0x80);
    struct xfrm_state *b = f.add(0x81, XFRM_MODE_TUNNEL);
    if (!a || !b)
        return;
    route_chain rc(a, b);
    KT_EXPECT_EQ(t, send(&rc.d[0]), 0);
    KT_EXPECT_EQ(t, seen.outputs, 2);
    KT_EXPECT(t, seen.out_order[0] == a && seen.out_order[1] == b);
    KT_EXPECT_EQ(t, seen.out_seq[0], 1);
    // The hooks between the layers, and once more before the plain route.
    KT_EXPECT_EQ(t, seen.local_out, 2);
    KT_EXPECT_EQ(t, seen.sent, 1);
    KT_EXPECT_EQ(t, a->curlft.packets, 1);

    // The first layer completing later: nothing leaves until it resumes,
    // then the rest of the bundle runs as before.
    seen.async_out = true;
    KT_EXPECT_EQ(t, send(&rc.d[0]), 0);
    KT_EXPECT_EQ(t, seen.outputs, 3);
    KT_EXPECT_EQ(t, seen.sent, 1);
    KT_EXPECT(t, seen.parked_out != nullptr);
    if (seen.parked_out) {
        KT_EXPECT_EQ(t, xfrm_output_resume(seen.parked_out, 0), 0);
        KT_EXPECT_EQ(t, seen.outputs, 4);
        KT_EXPECT(t, seen.out_order[3] == b);
        KT_EXPECT_EQ(t, seen.out_seq[2], 2);
        KT_EXPECT_EQ(t, seen.local_out, 4);
        KT_EXPECT_EQ(t, seen.sent, 2);
    }
}

void output_limits(ktest *t)
{
    fixture f(t);
    struct xfrm_state *lim = f.add(0x90);
    struct xfrm_state *seq = f.add(0x91);
    struct xfrm_state *noseq = f.add(0x92, XFRM_MODE_TRANSPORT, 51);
    if (!lim || !seq || !noseq)
        return;
    xfrm_state_hold(lim); // read after its deletion
    lim->lft.hard_packet_limit = 1;
    seq->replay.oseq = 0xFFFFFFFE;
    route_chain r1(lim, nullptr), r2(seq, nullptr), r3(noseq, nullptr);
    struct {
        struct dst_entry *first;
        int want;
        u32 want_seq;
    } rows[] = {
        {&r1.d[0], 0, 1},
        {&r1.d[0], -EINVAL, 0}, // reached the hard packet limit
        {&r2.d[0], 0, 0xFFFFFFFF},
        {&r2.d[0], -EOVERFLOW, 0},
        {&r2.d[0], -EOVERFLOW, 0}, // and every further packet
        {&r3.d[0], 0, 0},          // no replay protection: no number
        {&r3.d[0], 0, 0},
    };
    for (auto &r : rows) {
        int outputs = seen.outputs;
        KT_EXPECT_EQ(t, send(r.first), r.want);
        if (r.want == 0) {
            KT_EXPECT_EQ(t, seen.outputs, outputs + 1);
            KT_EXPECT_EQ(t, seen.out_seq[outputs < 8 ? outputs : 7], r.want_seq);
        }
    }
    KT_EXPECT_EQ(t, seq->replay.oseq, 0xFFFFFFFF);
    KT_EXPECT_EQ(t, noseq->replay.oseq, 0);
    KT_EXPECT_EQ(t, seen.sent, 4);
    wait_for_completion(&seen.hard_expired); // the limited state is deleted
    KT_EXPECT_EQ(t, lim->km.state, XFRM_STATE_DEAD);
    xfrm_state_put(lim);
}

} // namespace

KTEST_SUITE(xfrm_state, KTEST_CASE(registry_results), KTEST_CASE(state_initialisation), KTEST_CASE(sorting),
            KTEST_CASE(resolution_prefers_newest_live), KTEST_CASE(resolution_without_state),
            KTEST_CASE(add_update_delete), KTEST_CASE(spi_allocation), KTEST_CASE(lifetime_limits),
            KTEST_CASE(walk_resumes), KTEST_CASE(input_nesting_and_modes), KTEST_CASE(input_failures),
            KTEST_CASE(input_async_resume), KTEST_CASE(output_transport_then_tunnel), KTEST_CASE(output_limits));
