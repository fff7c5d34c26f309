// A test key manager (test image only): it binds to the state database
// with xfrm_register_km when "km-register" is written to the debugfs file
// "xfrm_test_km/ctl" (and leaves on "km-unregister"), so that a boot has
// no key manager until a test asks for one.  The same file takes one
// command a write, acting in the writer's network namespace:
//
//   state-add|state-update KEY=VALUE...   proto spi dst src family mode reqid
//                                         window seq encap hard_packets key
//   state-delete proto spi dst family
//   state-flush [proto]
//   spi proto dst src family reqid min max   (a larval state with an SPI)
//   policy-add dir family action [index] [tproto tmode treqid] [sel]
//                  (sel=1: the selector is the one host pair src to dst)
//   (state-add, state-update and policy-add also take ctx=CONTEXT: the
//   security label the module checks and keeps, as a key manager's
//   request would carry it)
//   policy-delete dir index
//   policy-flush
//   migrate dir family proto mode reqid old_dst old_src new_dst new_src
//   test-modes     (the test image's encapsulation modes, registered once)
//   test-types     (the test image's transform types, registered once)
//
// A state's key=N is a 4-byte authentication key (N big-endian) for the
// test types' integrity value; with none the key is empty.
//
// Addresses are dotted IPv4 or IPv6 text; numbers decimal or 0x-hex.  A
// replay window above 32 (the legacy bitmap's width) is refused.
// "xfrm_test_km/events" lists what the framework told it, one line each:
// acquire, expire, policy expire, report, migrate.  Socket policies come
// from its compile_policy: an 8-byte record {u32 dir; u32 action} makes an
// allow or block main-type policy of the socket's family with no template.
#include <tovix/debugfs.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/inet.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/kstrtox.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/net_namespace.h>
#include <tovix/nsproxy.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/socket.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The test image's encapsulation modes (tests/modules/xfrm_test_mode.cpp).
extern "C" int xfrm_test_mode_init(void);
// ... and transform types (tests/modules/xfrm_test_type.cpp), for sessions
// that drive real traffic through the test key manager.
extern "C" int xfrm_test_type_init(void);

namespace {

DEFINE_MUTEX(ctl_mutex);
DEFINE_SPINLOCK(events_lock);
constexpr size_t EVENTS_SIZE = 4096;
char events[EVENTS_SIZE];
size_t events_len;
struct dentry *km_dir;

__printf(1, 2) void event(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    if (events_len < EVENTS_SIZE - 1)
        events_len += (size_t)vscnprintf(events + events_len, EVENTS_SIZE - events_len, fmt, ap);
    spin_unlock_irqrestore(&events_lock, flags);
    va_end(ap);
}

// ---- the key manager

int km_notify(struct xfrm_state *x, const struct km_event *c)
{
    if (c->event == (u32)XFRM_MSG_EXPIRE)
        event("expire spi 0x%x hard %u\n", ntohl(x->id.spi), c->data.hard);
    return 0;
}

int km_acquire(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *)
{
    x->km.seq = xfrm_get_acqseq();
    event("acquire seq %u proto %u reqid %u\n", x->km.seq, t->id.proto, t->reqid);
    return 0;
}

int km_notify_policy(struct xfrm_policy *xp, int dir, const struct km_event *c)
{
    if (c->event == (u32)XFRM_MSG_POLEXPIRE)
        event("policy-expire index %u dir %d hard %u\n", xp->index, dir, c->data.hard);
    return 0;
}

int km_report(struct net *, u8 proto, struct xfrm_selector *, xfrm_address_t *)
{
    event("report proto %u\n", proto);
    return 0;
}

int km_migrate(const struct xfrm_selector *, u8 dir, u8 type, const struct xfrm_migrate *m, int num,
               const struct xfrm_kmaddress *)
{
    event("migrate dir %u type %u count %d reqid %u\n", dir, type, num, num > 0 ? m[0].reqid : 0);
    return 0;
}

bool km_is_alive(const struct km_event *) { return true; }
bool registered;

struct xfrm_policy *km_compile_policy(struct sock *sk, int opt, u8 *data, int len, int *dir)
{
    struct rec {
        u32 dir, action;
    } r;
    bool ours = (sk->sk_family == AF_INET && (opt == 16 || opt == 17)) ||
                (sk->sk_family == AF_INET6 && (opt == 34 || opt == 35));
    *dir = -EINVAL;
    if (!ours || len != (int)sizeof(r))
        return nullptr;
    memcpy(&r, data, sizeof(r));
    if (r.dir > 1 || r.action > 1)
        return nullptr;
    struct xfrm_policy *xp = xfrm_policy_alloc(sock_net(sk), GFP_ATOMIC_CTX);
    if (!xp) {
        *dir = -ENOBUFS;
        return nullptr;
    }
    xp->selector.family = sk->sk_family;
    xp->family = sk->sk_family;
    xp->action = (u8)r.action;
    xp->type = XFRM_POLICY_TYPE_MAIN;
    xp->lft.soft_byte_limit = XFRM_INF;
    xp->lft.hard_byte_limit = XFRM_INF;
    xp->lft.soft_packet_limit = XFRM_INF;
    xp->lft.hard_packet_limit = XFRM_INF;
    *dir = (int)r.dir;
    return xp;
}

struct xfrm_mgr test_km = {
    .list = {},
    .id = "xfrm_test_km",
    .notify = km_notify,
    .acquire = km_acquire,
    .compile_policy = km_compile_policy,
    .new_mapping = nullptr,
    .notify_policy = km_notify_policy,
    .report = km_report,
    .migrate = km_migrate,
    .is_alive = km_is_alive,
};

// ---- commands

struct args {
    u32 proto = 50, spi = 0, family = AF_INET, mode = 0, reqid = 0, window = 0, seq = 0, encap = 0;
    u32 hard_packets = 0, min = 0, max = 0, dir = 0, action = 0, index = 0;
    u32 tproto = 0, tmode = 0, treqid = 0;
    u32 key = 0, sel = 0;
    bool has_key = false;
    const char *ctx = nullptr; // in the command line
    xfrm_address_t dst = {}, src = {}, new_dst = {}, new_src = {};
    bool bad = false;
};

bool parse_addr(const char *v, u32 family, xfrm_address_t *a)
{
    memset(a, 0, sizeof(*a));
    if (family == AF_INET6)
        return in6_pton(v, -1, (u8 *)a->a6, -1, nullptr) == 1;
    return in4_pton(v, -1, (u8 *)&a->a4, -1, nullptr) == 1;
}

// KEY=VALUE words after the command; the family comes first when given.
void parse(char *p, args &a)
{
    char *words[24];
    int n = 0;
    for (char *w; (w = strsep(&p, " \t\n")) && n < 24;)
        if (*w)
            words[n++] = w;
    for (int i = 0; i < n; i++)
        if (!strncmp(words[i], "family=", 7) && kstrtouint(words[i] + 7, 0, &a.family))
            a.bad = true;
    for (int i = 0; i < n; i++) {
        char *eq = strchr(words[i], '=');
        if (!eq) {
            a.bad = true;
            continue;
        }
        *eq = '\0';
        const char *k = words[i], *v = eq + 1;
        struct {
            const char *name;
            u32 *field;
        } nums[] = {{"proto", &a.proto}, {"spi", &a.spi}, {"mode", &a.mode}, {"reqid", &a.reqid},
                    {"window", &a.window}, {"seq", &a.seq}, {"encap", &a.encap}, {"hard_packets", &a.hard_packets},
                    {"min", &a.min}, {"max", &a.max}, {"dir", &a.dir}, {"action", &a.action},
                    {"index", &a.index}, {"tproto", &a.tproto}, {"tmode", &a.tmode}, {"treqid", &a.treqid},
                    {"family", &a.family}, {"key", &a.key},
                    {"sel", &a.sel}};
        struct {
            const char *name;
            xfrm_address_t *addr;
        } addrs[] = {{"dst", &a.dst}, {"src", &a.src}, {"old_dst", &a.dst}, {"old_src", &a.src},
                     {"new_dst", &a.new_dst}, {"new_src", &a.new_src}};
        bool known = false;
        for (auto &f : nums)
            if (!strcmp(k, f.name)) {
                known = true;
                if (kstrtouint(v, 0, f.field))
                    a.bad = true;
            }
        for (auto &f : addrs)
            if (!strcmp(k, f.name)) {
                known = true;
                if (!parse_addr(v, a.family, f.addr))
                    a.bad = true;
            }
        if (!strcmp(k, "key"))
            a.has_key = true;
        if (!strcmp(k, "ctx")) {
            known = true;
            a.ctx = v;
        }
        if (!known)
            a.bad = true;
    }
}

struct net *writer_net() { return current->nsproxy->net_ns; }

// The label request of ctx=: the module's own kind of context.
struct label_request {
    struct xfrm_user_sec_ctx hdr;
    char str[128];
};

bool label_from(const args &a, label_request *req)
{
    size_t n = strlen(a.ctx);
    if (n >= sizeof(req->str))
        return false;
    memset(req, 0, sizeof(*req));
    req->hdr.ctx_doi = 1;
    req->hdr.ctx_alg = 1;
    req->hdr.ctx_len = (u16)n;
    req->hdr.len = (u16)(sizeof(req->hdr) + n);
    memcpy(req->str, a.ctx, n);
    return true;
}

int state_from(const args &a, struct xfrm_state **out)
{
    if (a.window > 32)
        return -EINVAL; // the legacy bitmap holds 32 numbers
    struct xfrm_state *x = xfrm_state_alloc(writer_net());
    if (!x)
        return -ENOMEM;
    x->id.daddr = a.dst;
    x->id.spi = htonl(a.spi);
    x->id.proto = (u8)a.proto;
    x->props.saddr = a.src;
    x->props.family = (u16)a.family;
    x->props.mode = (u8)a.mode;
    x->props.reqid = a.reqid;
    x->props.replay_window = (u8)a.window;
    x->km.seq = a.seq;
    x->sel.family = a.mode == XFRM_MODE_TUNNEL ? 0 : (u16)a.family;
    if (a.hard_packets)
        x->lft.hard_packet_limit = a.hard_packets;
    if (a.has_key) {
        x->aalg = (struct xfrm_algo_auth *)kzalloc(sizeof(*x->aalg) + sizeof(a.key), GFP_KERNEL_CTX);
        if (!x->aalg) {
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
            return -ENOMEM;
        }
        strlcpy(x->aalg->alg_name, "hmac(sha1)", sizeof(x->aalg->alg_name));
        x->aalg->alg_key_len = 8 * sizeof(a.key);
        const u32 k = htonl(a.key);
        memcpy(x->aalg->alg_key, &k, sizeof(k));
    }
    if (a.encap) {
        x->encap = (struct xfrm_encap_tmpl *)kzalloc(sizeof(*x->encap), GFP_KERNEL_CTX);
        if (!x->encap) {
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
            return -ENOMEM;
        }
        x->encap->encap_type = (u16)a.encap;
    }
    int err = xfrm_init_state(x);
    if (!err && a.ctx) {
        label_request req;
        err = label_from(a, &req) ? security_xfrm_state_alloc(x, &req.hdr) : -EINVAL;
    }
    if (err) {
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
        return err;
    }
    *out = x;
    return 0;
}

int cmd_state(const args &a, bool update)
{
    struct xfrm_state *x;
    int err = state_from(a, &x);
    if (err)
        return err;
    err = update ? xfrm_state_update(x) : xfrm_state_add(x);
    if (err) {
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
    }
    return err;
}

int cmd_state_delete(const args &a)
{
    struct xfrm_state *x = xfrm_state_lookup(writer_net(), 0, &a.dst, htonl(a.spi), (u8)a.proto, (u16)a.family);
    if (!x)
        return -ESRCH;
    int err = xfrm_state_kern(x) ? -EPERM : xfrm_state_delete(x);
    xfrm_state_put(x);
    return err;
}

int cmd_spi(const args &a)
{
    int err = verify_spi_info((u8)a.proto, a.min, a.max);
    if (err)
        return err;
    struct xfrm_mark m = {};
    struct xfrm_state *x =
        xfrm_find_acq(writer_net(), &m, (u8)a.mode, a.reqid, (u8)a.proto, &a.dst, &a.src, 1, (u16)a.family);
    if (!x)
        return -ENOENT;
    err = xfrm_alloc_spi(x, a.min, a.max);
    if (!err)
        event("spi 0x%x\n", ntohl(x->id.spi));
    xfrm_state_put(x);
    return err;
}

int cmd_policy_add(const args &a)
{
    if (a.dir > 2 || a.action > 1)
        return -EINVAL;
    struct xfrm_policy *xp = xfrm_policy_alloc(writer_net(), GFP_KERNEL_CTX);
    if (!xp)
        return -ENOMEM;
    xp->selector.family = (u16)a.family;
    if (a.sel) {
        xp->selector.daddr = a.dst;
        xp->selector.saddr = a.src;
        xp->selector.prefixlen_d = xp->selector.prefixlen_s = a.family == AF_INET6 ? 128 : 32;
    }
    xp->family = (u16)a.family;
    xp->action = (u8)a.action;
    xp->type = XFRM_POLICY_TYPE_MAIN;
    xp->index = a.index;
    xp->lft.soft_byte_limit = XFRM_INF;
    xp->lft.hard_byte_limit = XFRM_INF;
    xp->lft.soft_packet_limit = XFRM_INF;
    xp->lft.hard_packet_limit = XFRM_INF;
    if (a.tproto) {
        struct xfrm_tmpl *t = &xp->xfrm_vec[0];
        t->id.proto = (u8)a.tproto;
        t->id.daddr = a.dst;
        t->saddr = a.src;
        t->mode = (u8)a.tmode;
        t->reqid = a.treqid;
        t->encap_family = (u16)a.family;
        t->aalgos = t->ealgos = t->calgos = ~0u;
        xp->xfrm_nr = 1;
    }
    if (a.ctx) {
        label_request req;
        int err = label_from(a, &req) ? security_xfrm_policy_alloc(&xp->security, &req.hdr, GFP_KERNEL_CTX) : -EINVAL;
        if (err) {
            xp->walk.dead = 1;
            xfrm_policy_destroy(xp);
            return err;
        }
    }
    int err = xfrm_policy_insert((int)a.dir, xp, 0);
    if (err) {
        xfrm_policy_destroy(xp);
        return err;
    }
    event("policy index %u\n", xp->index);
    return 0;
}

int cmd_policy_delete(const args &a)
{
    int err = 0;
    struct xfrm_policy *xp =
        xfrm_policy_byid(writer_net(), 0, XFRM_POLICY_TYPE_MAIN, (int)a.dir, a.index, 1, &err);
    if (!xp)
        return err ? err : -ENOENT;
    xfrm_pol_put(xp);
    return 0;
}

int cmd_migrate(const args &a)
{
    struct xfrm_selector sel = {};
    sel.family = (u16)a.family;
    struct xfrm_migrate m = {};
    m.old_daddr = a.dst;
    m.old_saddr = a.src;
    m.new_daddr = a.new_dst;
    m.new_saddr = a.new_src;
    m.proto = (u8)a.proto;
    m.mode = (u8)a.mode;
    m.reqid = a.reqid;
    m.old_family = (u16)a.family;
    m.new_family = (u16)a.family;
    return xfrm_migrate(&sel, (u8)a.dir, XFRM_POLICY_TYPE_MAIN, &m, 1, nullptr, writer_net());
}

// The test image's modes and types register once a boot: they stay.
int register_once(bool &done, int (*init)(void))
{
    if (done)
        return -EALREADY;
    int err = init();
    done = !err;
    return err;
}

int run(char *line)
{
    char *cmd = strsep(&line, " \t\n");
    args a;
    if (!strcmp(cmd, "state-flush"))
        a.proto = 0; // every protocol unless named
    if (line)
        parse(line, a);
    if (a.bad)
        return -EINVAL;
    if (!strcmp(cmd, "km-register") || !strcmp(cmd, "km-unregister")) {
        bool want = cmd[3] == 'r';
        if (want == registered)
            return -EALREADY;
        registered = want;
        return want ? xfrm_register_km(&test_km) : xfrm_unregister_km(&test_km);
    }
    if (!strcmp(cmd, "test-modes")) {
        static bool modes;
        return register_once(modes, xfrm_test_mode_init);
    }
    if (!strcmp(cmd, "test-types")) {
        static bool types;
        return register_once(types, xfrm_test_type_init);
    }
    if (!strcmp(cmd, "state-add"))
        return cmd_state(a, false);
    if (!strcmp(cmd, "state-update"))
        return cmd_state(a, true);
    if (!strcmp(cmd, "state-delete"))
        return cmd_state_delete(a);
    if (!strcmp(cmd, "state-flush"))
        return xfrm_state_flush(writer_net(), (u8)a.proto, true);
    if (!strcmp(cmd, "spi"))
        return cmd_spi(a);
    if (!strcmp(cmd, "policy-add"))
        return cmd_policy_add(a);
    if (!strcmp(cmd, "policy-delete"))
        return cmd_policy_delete(a);
    if (!strcmp(cmd, "policy-flush"))
        return xfrm_policy_flush(writer_net(), XFRM_POLICY_TYPE_MAIN, true);
    if (!strcmp(cmd, "migrate"))
        return cmd_migrate(a);
    return -EINVAL;
}

ssize_t ctl_write(struct file *, const char *ubuf, size_t count, loff_t *)
{
    char buf[256];
    if (count >= sizeof(buf))
        return -EINVAL;
    if (copy_from_user(buf, ubuf, count))
        return -EFAULT;
    buf[count] = '\0';
    mutex_lock(&ctl_mutex);
    int ret = run(buf);
    mutex_unlock(&ctl_mutex);
    return ret < 0 ? ret : (ssize_t)count;
}

ssize_t events_read(struct file *, char *ubuf, size_t count, loff_t *ppos)
{
    char *copy = (char *)kmalloc(EVENTS_SIZE, GFP_KERNEL_CTX);
    if (!copy)
        return -ENOMEM;
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    size_t n = events_len;
    memcpy(copy, events, n);
    spin_unlock_irqrestore(&events_lock, flags);
    ssize_t ret = simple_read_from_buffer(ubuf, count, ppos, copy, n);
    kfree(copy);
    return ret;
}

constexpr struct file_operations ctl_fops = {
    .owner = THIS_MODULE,
    .write = ctl_write,
};

constexpr struct file_operations events_fops = {
    .owner = THIS_MODULE,
    .read = events_read,
};

int __init xfrm_test_km_init(void)
{
    km_dir = debugfs_create_dir("xfrm_test_km", nullptr);
    if (km_dir) {
        debugfs_create_file("ctl", 0200, km_dir, nullptr, &ctl_fops);
        debugfs_create_file("events", 0400, km_dir, nullptr, &events_fops);
    }
    return 0;
}

} // namespace

late_initcall(xfrm_test_km_init);
