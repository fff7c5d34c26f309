// The wireless-extensions glue through the device ioctls, over the test
// Ethernet device carrying a test handler table: the permission rule,
// pointer marshalling (network-name compatibility, E2BIG, EFAULT, minimum
// tokens, the key-record check), commit, statistics, private commands,
// the spy monitor, events on the link group and /proc/net/wireless.
#include <tovix/binfmts.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/iw_handler.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/nlattr.h>
#include <tovix/pid_namespace.h>
#include <tovix/rtnetlink.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/if_link.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/sockios.h>

#include "../capture.h"
#include "testeth.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// What the handlers saw.
struct wl_state {
    u16 set_length;           // tokens a set handler was given
    char set_text[64];
    u16 get_length;           // tokens the name getter answers
    bool extra_is_request;    // a private handler got the request as extra
    s32 priv_value;
    int commits;
    int commit_result;
    int mode_result;
    struct iw_statistics stats;
    struct iw_spy_data spy;
    struct iw_public_data pub;
};
wl_state wl;

int h_commit(struct net_device *, struct iw_request_info *, union iwreq_data *, char *)
{
    wl.commits++;
    return wl.commit_result;
}

int h_get_name(struct net_device *, struct iw_request_info *, union iwreq_data *wrqu, char *)
{
    strlcpy(wrqu->name, "IEEE 802.11", sizeof(wrqu->name));
    return 0;
}

int h_set_text(struct net_device *, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
    wl.set_length = wrqu->data.length;
    memcpy(wl.set_text, extra, wrqu->data.length < sizeof(wl.set_text) ? wrqu->data.length : sizeof(wl.set_text));
    return 0;
}

int h_get_text(struct net_device *, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
    wrqu->data.length = wl.get_length;
    for (u16 i = 0; i < wl.get_length; i++)
        extra[i] = (char)('a' + i);
    return 0;
}

int h_ok(struct net_device *, struct iw_request_info *, union iwreq_data *, char *) { return 0; }

int h_set_mode(struct net_device *, struct iw_request_info *, union iwreq_data *, char *) { return wl.mode_result; }

int h_priv_set(struct net_device *, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
    wl.extra_is_request = extra == (char *)wrqu;
    memcpy(&wl.priv_value, extra, sizeof(wl.priv_value));
    return 0;
}

int h_priv_get(struct net_device *, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
    memset(extra, 'p', 64);
    wrqu->data.length = 5;
    return 0;
}

struct iw_statistics *h_stats(struct net_device *) { return &wl.stats; }

constexpr unsigned int idx(unsigned int cmd) { return cmd - SIOCIWFIRST; }

struct handler_table {
    iw_handler h[idx(SIOCSIWPMKSA) + 1];
    constexpr handler_table() : h{}
    {
        h[idx(SIOCSIWCOMMIT)] = h_commit;
        h[idx(SIOCGIWNAME)] = h_get_name;
        h[idx(SIOCSIWFREQ)] = h_ok;
        h[idx(SIOCSIWMODE)] = h_set_mode;
        h[idx(SIOCSIWSPY)] = iw_handler_set_spy;
        h[idx(SIOCGIWSPY)] = iw_handler_get_spy;
        h[idx(SIOCSIWTHRSPY)] = iw_handler_set_thrspy;
        h[idx(SIOCGIWTHRSPY)] = iw_handler_get_thrspy;
        h[idx(SIOCSIWMLME)] = h_set_text;
        h[idx(SIOCSIWSCAN)] = h_set_text;
        h[idx(SIOCSIWESSID)] = h_set_text;
        h[idx(SIOCGIWESSID)] = h_get_text;
        h[idx(SIOCSIWNICKN)] = h_set_text;
        h[idx(SIOCGIWENCODE)] = h_ok;
        h[idx(SIOCSIWENCODEEXT)] = h_set_text;
    }
};
constinit const handler_table standard_handlers;

const iw_handler private_handlers[] = {h_priv_set, h_priv_get};
const struct iw_priv_args private_args[] = {
    {SIOCIWFIRSTPRIV, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1, 0, "setval"},
    {SIOCIWFIRSTPRIV + 1, 0, IW_PRIV_TYPE_CHAR | 64, "gettext"},
};

const struct iw_handler_def test_def = {
    .standard = standard_handlers.h,
    .num_standard = sizeof(standard_handlers.h) / sizeof(iw_handler),
    .num_private = 2,
    .num_private_args = 2,
    .private_ = private_handlers,
    .private_args = private_args,
    .get_wireless_stats = h_stats,
};

// A test device with the wireless table and spy data.
class wl_dev {
public:
    explicit wl_dev(ktest *t)
    {
        memset(&wl, 0, sizeof(wl));
        wl.pub.spy_data = &wl.spy;
        dev_ = testeth_create();
        KT_EXPECT(t, dev_ != nullptr);
        if (dev_) {
            dev_->wireless_handlers = &test_def;
            dev_->wireless_data = &wl.pub;
        }
    }
    ~wl_dev()
    {
        if (dev_)
            testeth_destroy(dev_);
    }
    wl_dev(const wl_dev &) = delete;
    wl_dev &operator=(const wl_dev &) = delete;
    struct net_device *get() const { return dev_; }
    explicit operator bool() const { return dev_ != nullptr; }

private:
    struct net_device *dev_ = nullptr;
};

struct iwreq request(struct net_device *dev, void *pointer = nullptr, u16 length = 0, u16 flags = 0)
{
    struct iwreq r;
    memset(&r, 0, sizeof(r));
    strlcpy(r.ifr_ifrn.ifrn_name, dev->name, IFNAMSIZ);
    r.u.data.pointer = pointer;
    r.u.data.length = length;
    r.u.data.flags = flags;
    return r;
}

// One ioctl through the device layer, as a socket hands it on, on kernel
// records; `weak` drops CAP_NET_ADMIN around it.
int wext(unsigned int cmd, struct iwreq *req, bool weak = false)
{
    struct cred *c = nullptr;
    const struct cred *old = nullptr;
    if (weak) {
        c = prepare_creds();
        if (!c)
            return -ENOMEM;
        cap_lower(c->cap_effective, CAP_NET_ADMIN);
        old = override_creds(c);
    }
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    int ret = dev_ioctl(&init_net, cmd, req);
    set_fs(fs);
    if (weak) {
        revert_creds(old);
        put_cred(c);
    }
    return ret;
}

// ---- Cases.

void permission_and_lookup(ktest *t)
{
    wl_dev d(t);
    if (!d)
        return;
    struct iwreq r = request(d.get());
    KT_EXPECT_EQ(t, wext(SIOCGIWNAME, &r, true), 0);
    KT_EXPECT_STREQ(t, r.u.name, "IEEE 802.11");
    // Key readers and every set need the administrator.
    char buf[128];
    r = request(d.get(), buf, 64);
    KT_EXPECT_EQ(t, wext(SIOCGIWENCODE, &r, true), -EPERM);
    KT_EXPECT_EQ(t, wext(SIOCGIWENCODEEXT, &r, true), -EPERM);
    KT_EXPECT_EQ(t, wext(SIOCSIWESSID, &r, true), -EPERM);
    KT_EXPECT_EQ(t, wext(SIOCGIWENCODE, &r), 0);

    struct iwreq n;
    memset(&n, 0, sizeof(n));
    strlcpy(n.ifr_ifrn.ifrn_name, "nosuch0", IFNAMSIZ);
    KT_EXPECT_EQ(t, wext(SIOCGIWNAME, &n), -ENODEV);
    // No handler, no driver ioctl; a row of the table with nothing in it.
    r = request(d.get());
    KT_EXPECT_EQ(t, wext(SIOCGIWFREQ, &r), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, wext(0x8B3F, &r), -EOPNOTSUPP);
    // A record the caller cannot read: kernel memory under a user limit.
    mm_segment_t fs = get_fs();
    set_fs(USER_DS);
    KT_EXPECT_EQ(t, dev_ioctl(&init_net, SIOCGIWNAME, &r), -EFAULT);
    set_fs(fs);
}

// A set of the network name with a length one past the maximum, or whose
// last byte is NUL, counted the terminator: one token less reaches the
// driver.
void network_name_counts_its_nul(ktest *t)
{
    wl_dev d(t);
    if (!d)
        return;
    char text[40];
    memset(text, 'x', sizeof(text));
    text[32] = '\0';
    struct iwreq r = request(d.get(), text, 33);
    KT_EXPECT_EQ(t, wext(SIOCSIWESSID, &r), 0);
    KT_EXPECT_EQ(t, wl.set_length, 32);
    memcpy(text, "abcd", 5);
    r = request(d.get(), text, 5);
    KT_EXPECT_EQ(t, wext(SIOCSIWESSID, &r), 0);
    KT_EXPECT_EQ(t, wl.set_length, 4);
    KT_EXPECT_EQ(t, memcmp(wl.set_text, "abcd", 4), 0);
    memcpy(text, "abcde", 5);
    r = request(d.get(), text, 5);
    KT_EXPECT_EQ(t, wext(SIOCSIWNICKN, &r), 0);
    KT_EXPECT_EQ(t, wl.set_length, 5);
    // Longer than a name can be.
    r = request(d.get(), text, 34);
    KT_EXPECT_EQ(t, wext(SIOCSIWESSID, &r), -EFAULT);
}

void pointer_bounds(ktest *t)
{
    wl_dev d(t);
    if (!d)
        return;
    char *buf = (char *)kzalloc(512, GFP_KERNEL_CTX);
    KT_EXPECT(t, buf != nullptr);
    if (!buf)
        return;
    wl.set_length = 0xffff;
    struct iwreq r = request(d.get(), buf, 317);
    KT_EXPECT_EQ(t, wext(SIOCSIWSCAN, &r), -E2BIG);
    r = request(d.get(), buf, 19); // fewer than the 20 the MLME record has
    KT_EXPECT_EQ(t, wext(SIOCSIWMLME, &r), -EINVAL);
    r = request(d.get(), nullptr, 3);
    KT_EXPECT_EQ(t, wext(SIOCSIWSCAN, &r), -EFAULT);
    r = request(d.get(), nullptr, 0);
    KT_EXPECT_EQ(t, wext(SIOCSIWSCAN, &r), 0); // nothing to read
    KT_EXPECT_EQ(t, wl.set_length, 0);
    r = request(d.get(), nullptr, 32);
    KT_EXPECT_EQ(t, wext(SIOCGIWESSID, &r), -EFAULT);

    // The key record: 40 fixed bytes and the key length at byte 38.
    memset(buf, 0, 64);
    buf[38] = 8;
    r = request(d.get(), buf, 40);
    KT_EXPECT_EQ(t, wext(SIOCSIWENCODEEXT, &r), -EFAULT);
    r = request(d.get(), buf, 48);
    KT_EXPECT_EQ(t, wext(SIOCSIWENCODEEXT, &r), 0);
    KT_EXPECT_EQ(t, wl.set_length, 48);

    // A get answering more than the caller has room for: E2BIG, nothing
    // copied and the request not written back.
    wl.get_length = 10;
    memset(buf, '-', 64);
    r = request(d.get(), buf, 4);
    KT_EXPECT_EQ(t, wext(SIOCGIWESSID, &r), -E2BIG);
    KT_EXPECT_EQ(t, buf[0], '-');
    KT_EXPECT_EQ(t, r.u.data.length, 4);
    r = request(d.get(), buf, 32);
    KT_EXPECT_EQ(t, wext(SIOCGIWESSID, &r), 0);
    KT_EXPECT_EQ(t, r.u.data.length, 10);
    KT_EXPECT_EQ(t, buf[9], 'j');
    KT_EXPECT_EQ(t, buf[10], '-');
    kfree(buf);
}

void commit_after_in_progress(ktest *t)
{
    wl_dev d(t);
    if (!d)
        return;
    wl.mode_result = -EINPROGRESS;
    wl.commit_result = -EIO;
    struct iwreq r = request(d.get());
    // Down: nothing to commit.
    KT_EXPECT_EQ(t, wext(SIOCSIWMODE, &r), 0);
    KT_EXPECT_EQ(t, wl.commits, 0);
    rtnl_lock();
    int err = dev_open(d.get());
    rtnl_unlock();
    KT_EXPECT_EQ(t, err, 0);
    r = request(d.get());
    KT_EXPECT_EQ(t, wext(SIOCSIWMODE, &r), -EIO);
    KT_EXPECT_EQ(t, wl.commits, 1);
    wl.mode_result = -EAGAIN;
    KT_EXPECT_EQ(t, wext(SIOCSIWMODE, &r), -EAGAIN);
    KT_EXPECT_EQ(t, wl.commits, 1);
}

void statistics_and_private_commands(ktest *t)
{
    wl_dev d(t);
    if (!d)
        return;
    wl.stats.status = 3;
    wl.stats.qual = {70, 200, 160, IW_QUAL_ALL_UPDATED | IW_QUAL_DBM};
    struct iw_statistics got;
    struct iwreq r = request(d.get(), &got, sizeof(got) - 1);
    KT_EXPECT_EQ(t, wext(SIOCGIWSTATS, &r), -E2BIG);
    r = request(d.get(), &got, sizeof(got), 1);
    KT_EXPECT_EQ(t, wext(SIOCGIWSTATS, &r), 0);
    KT_EXPECT_EQ(t, r.u.data.length, 32);
    KT_EXPECT_EQ(t, got.status, 3);
    KT_EXPECT_EQ(t, got.qual.updated, IW_QUAL_ALL_UPDATED | IW_QUAL_DBM);
    KT_EXPECT_EQ(t, wl.stats.qual.updated, IW_QUAL_DBM); // cleared on request

    // The private-command list.
    struct iw_priv_args list[4];
    r = request(d.get(), list, 1);
    KT_EXPECT_EQ(t, wext(SIOCGIWPRIV, &r), -E2BIG);
    r = request(d.get(), list, 4);
    KT_EXPECT_EQ(t, wext(SIOCGIWPRIV, &r), 0);
    KT_EXPECT_EQ(t, r.u.data.length, 2);
    KT_EXPECT_STREQ(t, list[1].name, "gettext");

    // A fixed int fits the request itself; a variable get copies what
    // the driver says it wrote, at most the declared count.
    r = request(d.get());
    s32 value = 1234;
    memcpy(&r.u, &value, sizeof(value));
    KT_EXPECT_EQ(t, wext(SIOCIWFIRSTPRIV, &r), 0);
    KT_EXPECT(t, wl.extra_is_request);
    KT_EXPECT_EQ(t, wl.priv_value, 1234);
    char text[80];
    memset(text, '-', sizeof(text));
    r = request(d.get(), text, 64);
    KT_EXPECT_EQ(t, wext(SIOCIWFIRSTPRIV + 1, &r), 0);
    KT_EXPECT_EQ(t, text[4], 'p');
    KT_EXPECT_EQ(t, text[5], '-');
    r = request(d.get(), nullptr, 64);
    KT_EXPECT_EQ(t, wext(SIOCIWFIRSTPRIV + 1, &r), -EFAULT);
}

// ---- Events, read from a routing-netlink socket in the link group.

class link_listener {
public:
    explicit link_listener(ktest *t) : t_(t)
    {
        buf_ = (u8 *)kmalloc(BUF_SIZE, GFP_KERNEL_CTX);
        KT_EXPECT(t, buf_ != nullptr);
        KT_EXPECT_EQ(t, sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock_), 0);
        if (!sock_)
            return;
        struct sockaddr_nl nl = {};
        nl.nl_family = AF_NETLINK;
        nl.nl_groups = 1u << (RTNLGRP_LINK - 1);
        KT_EXPECT_EQ(t, kernel_bind(sock_, (struct sockaddr *)&nl, sizeof(nl)), 0);
    }
    ~link_listener()
    {
        if (sock_)
            sock_release(sock_);
        kfree(buf_);
    }
    link_listener(const link_listener &) = delete;
    link_listener &operator=(const link_listener &) = delete;

    // The next wireless event for `dev` (its bytes into `ev`), skipping
    // other link messages; false when none comes.  Each wait lets the
    // event work run; a long run of empty waits means nothing was sent.
    bool next_event(struct net_device *dev, u8 *ev, size_t cap, size_t *len)
    {
        if (!sock_ || !buf_)
            return false;
        for (unsigned int idle = 0; idle < 5000;) {
            struct msghdr msg = {};
            struct kvec v = {buf_, BUF_SIZE};
            int n = kernel_recvmsg(sock_, &msg, &v, 1, BUF_SIZE, MSG_DONTWAIT);
            if (n == -EAGAIN) {
                msleep(1);
                idle++;
                continue;
            }
            KT_EXPECT(t_, n > 0);
            if (n <= 0)
                return false;
            struct nlmsghdr *nlh = (struct nlmsghdr *)buf_;
            if (nlh->nlmsg_type != RTM_NEWLINK)
                continue;
            struct ifinfomsg *ifi = (struct ifinfomsg *)nlmsg_data(nlh);
            if (ifi->ifi_index != dev->ifindex)
                continue;
            struct nlattr *a = (struct nlattr *)((u8 *)ifi + NLMSG_ALIGN(sizeof(*ifi)));
            int rem = (int)nlh->nlmsg_len - NLMSG_HDRLEN - (int)NLMSG_ALIGN(sizeof(*ifi));
            bool named = false;
            for (; rem >= (int)sizeof(*a) && a->nla_len >= sizeof(*a) && a->nla_len <= rem;
                 rem -= NLA_ALIGN(a->nla_len), a = (struct nlattr *)((u8 *)a + NLA_ALIGN(a->nla_len))) {
                if (a->nla_type == IFLA_IFNAME)
                    named = strcmp((const char *)nla_data(a), dev->name) == 0;
                if (a->nla_type == IFLA_WIRELESS) {
                    KT_EXPECT(t_, named);
                    *len = a->nla_len - NLA_HDRLEN;
                    memcpy(ev, nla_data(a), *len < cap ? *len : cap);
                    return true;
                }
            }
        }
        return false;
    }

private:
    ktest *t_;
    static constexpr size_t BUF_SIZE = 4096;
    struct socket *sock_ = nullptr;
    u8 *buf_ = nullptr;
};

void events_reach_the_link_group(ktest *t)
{
    wl_dev d(t);
    if (!d)
        return;
    link_listener l(t);
    u8 ev[256];
    size_t len = 0;

    // A set with the event flag announces itself with its data.
    struct iwreq r = request(d.get());
    r.u.freq = {2412, 6, 0, 0};
    KT_EXPECT_EQ(t, wext(SIOCSIWFREQ, &r), 0);
    KT_EXPECT(t, l.next_event(d.get(), ev, sizeof(ev), &len));
    struct iw_event *e = (struct iw_event *)ev;
    KT_EXPECT_EQ(t, len, IW_EV_FREQ_LEN);
    KT_EXPECT_EQ(t, e->len, IW_EV_FREQ_LEN);
    KT_EXPECT_EQ(t, e->cmd, SIOCSIWFREQ);
    KT_EXPECT_EQ(t, e->u.freq.m, 2412);
    KT_EXPECT_EQ(t, e->u.freq.e, 6);

    // A full-length network name set with its terminator: the event holds
    // the 32 bytes the driver was given.
    char name[33];
    memset(name, 'n', 32);
    name[32] = '\0';
    r = request(d.get(), name, 33);
    KT_EXPECT_EQ(t, wext(SIOCSIWESSID, &r), 0);
    KT_EXPECT(t, l.next_event(d.get(), ev, sizeof(ev), &len));
    KT_EXPECT_EQ(t, e->cmd, SIOCSIWESSID);
    KT_EXPECT_EQ(t, len, (size_t)IW_EV_POINT_LEN + 32);
    KT_EXPECT_EQ(t, memcmp(ev + IW_EV_POINT_LEN, name, 32), 0);

    // Invalid, too big and too small events are logged and not sent: the
    // next one to arrive is the custom event after them.
    {
        ktest_util::capture cap;
        union iwreq_data w = {};
        wireless_send_event(d.get(), IWEVFIRST + 10, &w, nullptr);
        w.data.length = 257;
        wireless_send_event(d.get(), IWEVCUSTOM, &w, "x");
        w.data.length = 0;
        wireless_send_event(d.get(), SIOCGIWTHRSPY, &w, nullptr);
        const char *text = cap.finish();
        KT_EXPECT(t, strstr(text, "(WE) : Invalid/Unknown Wireless Event (0x8C0A)") != nullptr);
        KT_EXPECT(t, strstr(text, "(WE) : Wireless Event (cmd=0x8C02) too big (257)") != nullptr);
        KT_EXPECT(t, strstr(text, "(WE) : Wireless Event (cmd=0x8B13) too small (0)") != nullptr);
    }
    union iwreq_data w = {};
    w.data.length = 5;
    w.data.flags = 9;
    wireless_send_event(d.get(), IWEVCUSTOM, &w, "hello");
    KT_EXPECT(t, l.next_event(d.get(), ev, sizeof(ev), &len));
    KT_EXPECT_EQ(t, e->cmd, IWEVCUSTOM);
    KT_EXPECT_EQ(t, e->len, IW_EV_POINT_LEN + 5);
    KT_EXPECT_EQ(t, len, IW_EV_POINT_LEN + 5);
    u16 length, flags;
    memcpy(&length, ev + 4, 2);
    memcpy(&flags, ev + 6, 2);
    KT_EXPECT_EQ(t, length, 5);
    KT_EXPECT_EQ(t, flags, 9);
    KT_EXPECT_EQ(t, memcmp(ev + IW_EV_POINT_LEN, "hello", 5), 0);

    // The network-name set's event carries the name, a restricted key
    // set's event carries none.
    char text[8] = "net";
    r = request(d.get(), text, 3);
    KT_EXPECT_EQ(t, wext(SIOCSIWESSID, &r), 0);
    KT_EXPECT(t, l.next_event(d.get(), ev, sizeof(ev), &len));
    KT_EXPECT_EQ(t, e->cmd, SIOCSIWESSID);
    KT_EXPECT_EQ(t, len, IW_EV_POINT_LEN + 3);
    KT_EXPECT_EQ(t, memcmp(ev + IW_EV_POINT_LEN, "net", 3), 0);
}

void spy_monitor(ktest *t)
{
    wl_dev d(t);
    if (!d)
        return;
    struct net_device *dev = d.get();
    link_listener l(t);
    const u8 a1[6] = {2, 0, 0, 0, 0, 1}, a2[6] = {2, 0, 0, 0, 0, 2};
    struct sockaddr addrs[2] = {};
    memcpy(addrs[0].sa_data, a1, 6);
    memcpy(addrs[1].sa_data, a2, 6);
    struct iwreq r = request(dev, addrs, 2);
    KT_EXPECT_EQ(t, wext(SIOCSIWSPY, &r), 0);
    KT_EXPECT_EQ(t, wl.spy.spy_number, 2);

    const struct iw_quality q = {50, 60, 10, IW_QUAL_ALL_UPDATED};
    wireless_spy_update(dev, a2, &q);
    u8 out[8 * 20];
    memset(out, 0xcc, sizeof(out));
    r = request(dev, out, 8);
    KT_EXPECT_EQ(t, wext(SIOCGIWSPY, &r), 0);
    KT_EXPECT_EQ(t, r.u.data.length, 2);
    // Two 16-byte addresses, then two qualities; nothing after them.
    struct sockaddr *sa = (struct sockaddr *)out;
    KT_EXPECT_EQ(t, sa[0].sa_family, 1);
    KT_EXPECT_EQ(t, memcmp(sa[1].sa_data, a2, 6), 0);
    struct iw_quality *qs = (struct iw_quality *)(out + 32);
    KT_EXPECT_EQ(t, qs[0].qual, 0);
    KT_EXPECT_EQ(t, qs[1].level, 60);
    KT_EXPECT_EQ(t, qs[1].updated, IW_QUAL_ALL_UPDATED);
    KT_EXPECT_EQ(t, out[40], 0xcc);
    KT_EXPECT_EQ(t, wl.spy.spy_stat[1].updated, 0);

    // Thresholds with hysteresis: one event going under the low mark, none
    // in between, one coming back over the high one.
    struct iw_thrspy th = {};
    th.low.level = 20;
    th.high.level = 40;
    r = request(dev, &th, 1);
    KT_EXPECT_EQ(t, wext(SIOCSIWTHRSPY, &r), 0);
    struct iw_thrspy back = {};
    r = request(dev, &back, 1);
    KT_EXPECT_EQ(t, wext(SIOCGIWTHRSPY, &r), 0);
    KT_EXPECT_EQ(t, back.high.level, 40);
    const struct iw_quality low = {1, 10, 0, 0}, mid = {1, 30, 0, 0}, high = {1, 50, 0, 0};
    wireless_spy_update(dev, a1, &low);
    wireless_spy_update(dev, a1, &low);
    wireless_spy_update(dev, a1, &mid);
    wireless_spy_update(dev, a1, &high);
    u8 ev[128];
    size_t len;
    const u8 want_levels[] = {10, 50};
    for (u8 level : want_levels) {
        KT_EXPECT(t, l.next_event(dev, ev, sizeof(ev), &len));
        KT_EXPECT_EQ(t, len, IW_EV_POINT_LEN + sizeof(struct iw_thrspy));
        struct iw_event *e = (struct iw_event *)ev;
        KT_EXPECT_EQ(t, e->cmd, SIOCGIWTHRSPY);
        struct iw_thrspy *p = (struct iw_thrspy *)(ev + IW_EV_POINT_LEN);
        KT_EXPECT_EQ(t, p->addr.sa_family, 1);
        KT_EXPECT_EQ(t, memcmp(p->addr.sa_data, a1, 6), 0);
        KT_EXPECT_EQ(t, p->qual.level, level);
        KT_EXPECT_EQ(t, p->low.level, 20);
    }

    // Without spy data the ready handlers refuse.
    dev->wireless_data = nullptr;
    r = request(dev, out, 8);
    KT_EXPECT_EQ(t, wext(SIOCGIWSPY, &r), -EOPNOTSUPP);
}

char *read_proc_net(const char *name)
{
    struct vfsmount *proc = init_pid_ns.proc_mnt;
    if (!proc)
        return nullptr;
    struct file *f = file_open_root(proc->mnt_root, proc, name, O_RDONLY);
    if (IS_ERR(f))
        return nullptr;
    char *text = (char *)kzalloc(4096, GFP_KERNEL_CTX);
    if (text && kernel_read(f, 0, text, 4095) < 0) {
        kfree(text);
        text = nullptr;
    }
    fput(f);
    return text;
}

void proc_net_wireless(ktest *t)
{
    wl_dev d(t);
    if (!d)
        return;
    wl.stats.status = 0x12;
    wl.stats.qual = {70, 200, 160, IW_QUAL_QUAL_UPDATED | IW_QUAL_NOISE_UPDATED | IW_QUAL_DBM};
    wl.stats.discard = {1, 2, 3, 4, 5};
    wl.stats.miss.beacon = 6;
    char *text = read_proc_net("net/wireless");
    KT_EXPECT(t, text != nullptr);
    if (!text)
        return;
    const char *header = "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                         " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
    KT_EXPECT(t, strncmp(text, header, strlen(header)) == 0);
    char line[128];
    snprintf(line, sizeof(line), "%6s: 0012   70.  -56   -96.       1      2      3      4      5        6\n",
             d.get()->name);
    KT_EXPECT(t, strstr(text, line) != nullptr);
    // Only wireless devices are listed.
    KT_EXPECT(t, strstr(text, "    lo:") == nullptr);
    KT_EXPECT_EQ(t, wl.stats.qual.updated, IW_QUAL_DBM);
    kfree(text);
}

} // namespace

KTEST_SUITE(wext, KTEST_CASE(permission_and_lookup), KTEST_CASE(network_name_counts_its_nul),
            KTEST_CASE(pointer_bounds), KTEST_CASE(commit_after_in_progress),
            KTEST_CASE(statistics_and_private_commands), KTEST_CASE(events_reach_the_link_group),
            KTEST_CASE(spy_monitor), KTEST_CASE(proc_net_wireless));
