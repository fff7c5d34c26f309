// Traffic control from user space on a NETLINK_ROUTE socket, on lo: a
// root discipline added without a handle gets 8001:0 and shows in the
// qdisc dump, the link message and a listener of the traffic-control
// group; the refusals of a request without the create flag, a handle
// with a minor, unknown kinds and devices; replacing a discipline by one
// of another kind, changing its options and size table (a change without
// the table drops it) and deleting it; a get answered to the requester
// only when it asks for an echo; classes, filters and actions on lo's
// classless disciplines; malformed requests; /proc/net/psched; and
// net.core.default_qdisc.  Every case leaves lo's root as it found it.
#include <initializer_list>

#include <uapi/tovix/if.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/pkt_cls.h>
#include <uapi/tovix/pkt_sched.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/socket.h>

#include "runtime/ulib.h"
#include "ipv4/rtnl_client.h"

namespace {

using namespace rtnl_client;

constexpr int LO = 1;

int rtnl_socket() { return open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE); }

struct tcmsg tc_hdr(int ifindex, u32 handle, u32 parent, u32 info = 0)
{
    struct tcmsg t;
    memset(&t, 0, sizeof(t));
    t.tcm_ifindex = ifindex;
    t.tcm_handle = handle;
    t.tcm_parent = parent;
    t.tcm_info = info;
    return t;
}

// What a qdisc message says.
struct qdisc_seen {
    int type;
    u16 flags;
    struct tcmsg tcm;
    char kind[IFNAMSIZ];
    bool has_limit;
    u32 limit;
    bool has_stab;
    struct tc_sizespec stab;
    bool has_stats2;
};

bool parse_qdisc(const struct nlmsghdr *h, qdisc_seen &q)
{
    memset(&q, 0, sizeof(q));
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct tcmsg)))
        return false;
    q.type = h->nlmsg_type;
    q.flags = h->nlmsg_flags;
    memcpy(&q.tcm, NLMSG_DATA(h), sizeof(q.tcm));
    for_each_attr(h, sizeof(struct tcmsg), [&](int type, const unsigned char *p, int len) {
        if (type == TCA_KIND) {
            memcpy(q.kind, p, len < IFNAMSIZ ? len : IFNAMSIZ - 1);
        } else if (type == TCA_OPTIONS && len >= 4) {
            q.has_limit = true;
            memcpy(&q.limit, p, 4);
        } else if (type == TCA_STAB) {
            // The nest holds the base record only.
            if (len >= (int)(NLA_HDRLEN + sizeof(struct tc_sizespec))) {
                const struct nlattr *a = (const struct nlattr *)p;
                if (a->nla_type == TCA_STAB_BASE) {
                    q.has_stab = true;
                    memcpy(&q.stab, p + NLA_HDRLEN, sizeof(q.stab));
                }
            }
        } else if (type == TCA_STATS2) {
            q.has_stats2 = true;
        }
    });
    return true;
}

// The disciplines the dump shows on ifindex, at most max.
int list_qdiscs(int fd, int ifindex, qdisc_seen *out, int max, u32 seq)
{
    struct tcmsg t = tc_hdr(0, 0, 0);
    int count = 0;
    long n = dump(fd, RTM_GETQDISC, &t, sizeof(t), seq, [&](const struct nlmsghdr *h) {
        qdisc_seen q;
        if (!parse_qdisc(h, q) || q.tcm.tcm_ifindex != ifindex || count >= max)
            return;
        out[count++] = q;
    });
    return n < 0 ? (int)n : count;
}

// lo's discipline as the link message names it.
bool lo_qdisc_name(int fd, char *name, u32 seq)
{
    struct ifinfomsg ifm;
    memset(&ifm, 0, sizeof(ifm));
    ifm.ifi_index = LO;
    request r;
    r.start(RTM_GETLINK, 0, &ifm, sizeof(ifm), seq);
    if (send_raw(fd, r.buf, r.nlh()->nlmsg_len) <= 0)
        return false;
    long n = recv_raw(fd, rbuf, sizeof(rbuf));
    if (n < (long)NLMSG_HDRLEN)
        return false;
    const struct nlmsghdr *h = (const struct nlmsghdr *)rbuf;
    if (h->nlmsg_type != RTM_NEWLINK)
        return false;
    name[0] = 0;
    for_each_attr(h, sizeof(struct ifinfomsg), [&](int type, const unsigned char *p, int len) {
        if (type == IFLA_QDISC)
            memcpy(name, p, len < IFNAMSIZ ? len : IFNAMSIZ - 1);
    });
    return true;
}

// A request on lo with a kind and, when limit >= 0, fifo options.
void qdisc_request(request &r, int type, int flags, u32 handle, u32 parent, const char *kind, long limit, u32 seq)
{
    struct tcmsg t = tc_hdr(LO, handle, parent);
    r.start(type, flags, &t, sizeof(t), seq);
    if (kind)
        r.put_str(TCA_KIND, kind);
    if (limit >= 0) {
        struct tc_fifo_qopt o = {(u32)limit};
        r.put(TCA_OPTIONS, &o, sizeof(o));
    }
}

int add_root(int fd, const char *kind, u32 handle, u32 seq, int flags = NLM_F_CREATE | NLM_F_EXCL)
{
    request r;
    qdisc_request(r, RTM_NEWQDISC, flags, handle, TC_H_ROOT, kind, -1, seq);
    return send_and_ack(fd, r);
}

int del_root(int fd, u32 handle, u32 seq)
{
    request r;
    qdisc_request(r, RTM_DELQDISC, 0, handle, TC_H_ROOT, nullptr, -1, seq);
    return send_and_ack(fd, r);
}

// Nothing more is waiting on fd.
bool nothing_pending(int fd) { return recv_raw(fd, rbuf, sizeof(rbuf), MSG_DONTWAIT) == -EAGAIN; }

// ---- cases

int root_without_a_handle_gets_8001()
{
    int fd = rtnl_socket();
    int mon = rtnl_socket();
    CHECK(fd >= 0 && mon >= 0);
    CHECK(bind_groups(mon, 1u << (RTNLGRP_TC - 1)) == 0);
    qdisc_seen q[4];
    CHECK(list_qdiscs(fd, LO, q, 4, 1) == 0); // built-in disciplines are never listed
    // noop while lo is down, noqueue once it is up.
    char before[IFNAMSIZ], name[IFNAMSIZ];
    CHECK(lo_qdisc_name(fd, before, 2) && (streq(before, "noop") || streq(before, "noqueue")));

    CHECK(add_root(fd, "pfifo", 0, 3) == 0);
    CHECK(list_qdiscs(fd, LO, q, 4, 4) == 1);
    CHECK(streq(q[0].kind, "pfifo"));
    CHECK(q[0].tcm.tcm_handle == 0x80010000u);
    CHECK(q[0].tcm.tcm_parent == TC_H_ROOT);
    CHECK(q[0].flags & NLM_F_MULTI);
    CHECK(q[0].has_limit && q[0].limit == 1); // lo's queue length is 0
    CHECK(q[0].has_stats2 && !q[0].has_stab);
    CHECK(lo_qdisc_name(fd, name, 5) && streq(name, "pfifo"));

    // The listener saw the new discipline (the built-in one it replaced
    // is never announced).
    long n = recv_raw(mon, rbuf, sizeof(rbuf), MSG_DONTWAIT);
    CHECK(n > 0);
    qdisc_seen seen;
    CHECK(parse_qdisc((const struct nlmsghdr *)rbuf, seen));
    CHECK(seen.type == RTM_NEWQDISC && seen.tcm.tcm_handle == 0x80010000u);
    CHECK(NLMSG_ALIGN(((const struct nlmsghdr *)rbuf)->nlmsg_len) >= (u32)n); // one message alone

    // A second one without a handle is refused by the exclusive flag...
    CHECK(add_root(fd, "pfifo", 0, 6) == -EEXIST);
    // ...and a new handle without replace by the one that is there.
    CHECK(add_root(fd, "pfifo", 0x00050000, 7) == -EEXIST);

    CHECK(del_root(fd, 0x80010000u, 8) == 0);
    n = recv_raw(mon, rbuf, sizeof(rbuf), MSG_DONTWAIT);
    CHECK(n > 0 && parse_qdisc((const struct nlmsghdr *)rbuf, seen));
    CHECK(seen.type == RTM_DELQDISC && seen.tcm.tcm_handle == 0x80010000u);
    CHECK(nothing_pending(mon));
    CHECK(list_qdiscs(fd, LO, q, 4, 9) == 0);
    CHECK(lo_qdisc_name(fd, name, 10) && streq(name, before));
    // The default in its place has no handle: nothing more to delete.
    CHECK(del_root(fd, 0, 11) == -ENOENT);
    CHECK(del_root(fd, 0x80010000u, 12) == -EINVAL);

    // Handles are free again once their discipline is gone.
    CHECK(add_root(fd, "bfifo", 0, 13) == 0);
    CHECK(list_qdiscs(fd, LO, q, 4, 14) == 1 && q[0].tcm.tcm_handle == 0x80010000u);
    CHECK(del_root(fd, 0x80010000u, 15) == 0);
    sys_close(mon);
    sys_close(fd);
    return 0;
}

int refusals_leave_lo_alone()
{
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    request r;
    // A missing discipline without the create flag.
    qdisc_request(r, RTM_NEWQDISC, 0, 0, TC_H_ROOT, "pfifo", -1, 20);
    CHECK(send_and_ack(fd, r) == -ENOENT);
    qdisc_request(r, RTM_NEWQDISC, NLM_F_REPLACE, 0x00090000, TC_H_ROOT, "pfifo", -1, 21);
    CHECK(send_and_ack(fd, r) == -ENOENT);
    // By handle alone, without a parent: nothing has it.
    qdisc_request(r, RTM_NEWQDISC, 0, 0x00090000, 0, nullptr, -1, 22);
    CHECK(send_and_ack(fd, r) == -ENOENT);
    qdisc_request(r, RTM_NEWQDISC, 0, 0, 0, nullptr, -1, 23);
    CHECK(send_and_ack(fd, r) == -EINVAL); // neither parent nor handle
    // A discipline's handle has no minor.
    CHECK(add_root(fd, "pfifo", 0x00050001, 24) == -EINVAL);
    // Kinds that do not exist, even after the module request.
    CHECK(add_root(fd, "nosuch", 0, 25) == -ENOENT);
    CHECK(add_root(fd, "noop", 0, 26) == -ENOENT);
    // A kind name too long for any module is not even asked for.
    CHECK(add_root(fd, "averyveryverylongkind", 0, 27) == -ENOENT);
    // Devices that do not exist.
    struct tcmsg t = tc_hdr(999, 0, TC_H_ROOT);
    r.start(RTM_NEWQDISC, NLM_F_CREATE, &t, sizeof(t), 28);
    r.put_str(TCA_KIND, "pfifo");
    CHECK(send_and_ack(fd, r) == -ENODEV);
    r.start(RTM_GETQDISC, 0, &t, sizeof(t), 29);
    CHECK(send_and_ack(fd, r) == -ENODEV);
    // Messages shorter than the traffic-control header.
    for (int type : {RTM_NEWQDISC, RTM_DELQDISC, RTM_GETQDISC, RTM_NEWTCLASS, RTM_GETTCLASS, RTM_NEWTFILTER}) {
        t = tc_hdr(LO, 0, TC_H_ROOT);
        r.start(type, NLM_F_CREATE, &t, 12, 30);
        CHECK(send_and_ack(fd, r) == -EINVAL);
    }
    // Options for a kind that takes a 4-byte limit, too short.
    t = tc_hdr(LO, 0, TC_H_ROOT);
    r.start(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, &t, sizeof(t), 31);
    r.put_str(TCA_KIND, "pfifo");
    r.put(TCA_OPTIONS, "ab", 2);
    CHECK(send_and_ack(fd, r) == -EINVAL);
    // Size tables: the base record is required, and tsize entries with it.
    struct tc_sizespec s;
    memset(&s, 0, sizeof(s));
    s.tsize = 4;
    const u16 data[4] = {10, 20, 30, 40};
    struct {
        const char *what;
        bool base, data;
        int base_len, data_len;
        int err;
    } stabs[] = {
        {"no base", false, true, 24, 8, -EINVAL},
        {"a short base", true, true, 20, 8, -ERANGE},
        {"no data for tsize 4", true, false, 24, 0, -EINVAL},
        {"three entries for tsize 4", true, true, 24, 6, -EINVAL},
        {"five entries for tsize 4", true, true, 24, 10, -EINVAL},
        // 0x80000001 entries of two bytes would wrap to one in 32 bits.
        {"a tsize that wraps onto one entry", true, true, 24, 2, -EINVAL},
    };
    u16 five[5] = {1, 2, 3, 4, 5};
    for (auto &c : stabs) {
        s.tsize = c.data_len == 2 ? 0x80000001u : 4;
        r.start(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, &t, sizeof(t), 32);
        r.put_str(TCA_KIND, "pfifo");
        struct nlattr *nest = r.nest_start(TCA_STAB);
        if (c.base)
            r.put(TCA_STAB_BASE, &s, (size_t)c.base_len);
        if (c.data)
            r.put(TCA_STAB_DATA, c.data_len > 8 ? (const void *)five : (const void *)data, (size_t)c.data_len);
        r.nest_end(nest);
        int err = send_and_ack(fd, r);
        if (err != c.err) {
            print(c.what);
            CHECK(err == c.err);
        }
    }
    qdisc_seen q[4];
    CHECK(list_qdiscs(fd, LO, q, 4, 33) == 0);
    char name[IFNAMSIZ];
    CHECK(lo_qdisc_name(fd, name, 34) && (streq(name, "noop") || streq(name, "noqueue")));
    sys_close(fd);
    return 0;
}

int replace_change_and_delete()
{
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    qdisc_seen q[4];
    CHECK(add_root(fd, "pfifo", 0, 40) == 0);
    request r;
    // Same kind, no handle, create and replace but not exclusive: a change.
    qdisc_request(r, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, 0, TC_H_ROOT, "pfifo", 7, 41);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(list_qdiscs(fd, LO, q, 4, 42) == 1);
    CHECK(q[0].tcm.tcm_handle == 0x80010000u && q[0].limit == 7);
    // Another kind: a new discipline in its place, with the next handle
    // (8001:0 is still in use while the new one is made).
    qdisc_request(r, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, 0, TC_H_ROOT, "bfifo", 3000, 43);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(list_qdiscs(fd, LO, q, 4, 44) == 1);
    CHECK(streq(q[0].kind, "bfifo") && q[0].tcm.tcm_handle == 0x80020000u && q[0].limit == 3000);
    // A change that names another kind is refused; so is an exclusive one.
    qdisc_request(r, RTM_NEWQDISC, 0, 0, TC_H_ROOT, "pfifo", 5, 45);
    CHECK(send_and_ack(fd, r) == -EINVAL);
    qdisc_request(r, RTM_NEWQDISC, NLM_F_EXCL, 0x80020000u, 0, nullptr, 5, 46);
    CHECK(send_and_ack(fd, r) == -EEXIST);
    // By handle alone: a change.
    qdisc_request(r, RTM_NEWQDISC, 0, 0x80020000u, 0, nullptr, 4000, 47);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(list_qdiscs(fd, LO, q, 4, 48) == 1 && q[0].limit == 4000);

    // A size table: attached by a change, shown, dropped by the next
    // change that does not carry it.
    struct tc_sizespec s;
    memset(&s, 0, sizeof(s));
    s.tsize = 4;
    s.overhead = 24;
    const u16 data[4] = {10, 20, 30, 40};
    qdisc_request(r, RTM_NEWQDISC, 0, 0x80020000u, 0, nullptr, -1, 49);
    struct nlattr *nest = r.nest_start(TCA_STAB);
    r.put(TCA_STAB_BASE, &s, sizeof(s));
    r.put(TCA_STAB_DATA, data, sizeof(data));
    r.nest_end(nest);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(list_qdiscs(fd, LO, q, 4, 50) == 1);
    CHECK(q[0].has_stab && q[0].stab.tsize == 4 && q[0].stab.overhead == 24);
    CHECK(q[0].limit == 4000); // the options were left alone
    qdisc_request(r, RTM_NEWQDISC, 0, 0x80020000u, 0, nullptr, -1, 51);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(list_qdiscs(fd, LO, q, 4, 52) == 1 && !q[0].has_stab);

    // Deleting needs the parent; the handle must match what is there.
    qdisc_request(r, RTM_DELQDISC, 0, 0x80020000u, 0, nullptr, -1, 53);
    CHECK(send_and_ack(fd, r) == -EINVAL);
    CHECK(del_root(fd, 0x80010000u, 54) == -EINVAL);
    qdisc_request(r, RTM_DELQDISC, 0, 0, TC_H_ROOT, "pfifo", -1, 55);
    CHECK(send_and_ack(fd, r) == -EINVAL); // the kind is bfifo
    CHECK(del_root(fd, 0x80020000u, 56) == 0);
    CHECK(list_qdiscs(fd, LO, q, 4, 57) == 0);
    sys_close(fd);
    return 0;
}

// A new discipline with a size table from the start, and a get by handle:
// the answer reaches the requester only with the echo flag.
int get_answers_only_with_echo()
{
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    request r;
    struct tcmsg t = tc_hdr(LO, 0x00070000, TC_H_ROOT);
    r.start(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, &t, sizeof(t), 60);
    r.put_str(TCA_KIND, "pfifo_head_drop");
    struct tc_sizespec s;
    memset(&s, 0, sizeof(s));
    s.cell_log = 6;
    struct nlattr *nest = r.nest_start(TCA_STAB);
    r.put(TCA_STAB_BASE, &s, sizeof(s));
    r.nest_end(nest);
    CHECK(send_and_ack(fd, r) == 0);

    t = tc_hdr(LO, 0x00070000, 0);
    r.start(RTM_GETQDISC, 0, &t, sizeof(t), 61);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(nothing_pending(fd));
    r.start(RTM_GETQDISC, NLM_F_ECHO, &t, sizeof(t), 62);
    r.nlh()->nlmsg_flags |= NLM_F_ACK;
    CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) > 0);
    CHECK(recv_raw(fd, rbuf, sizeof(rbuf)) > 0);
    qdisc_seen q;
    CHECK(parse_qdisc((const struct nlmsghdr *)rbuf, q));
    CHECK(q.type == RTM_NEWQDISC && q.tcm.tcm_handle == 0x00070000u && streq(q.kind, "pfifo_head_drop"));
    CHECK(((const struct nlmsghdr *)rbuf)->nlmsg_seq == 62);
    CHECK(q.has_stab && q.stab.cell_log == 6 && q.stab.tsize == 0);
    CHECK(q.tcm.tcm_info >= 1); // its references
    CHECK(read_ack(fd, 62) == 0);
    // The family byte does not matter: the bridge family's get is the same.
    t = tc_hdr(LO, 0x00070000, 0);
    t.tcm_family = 7;
    r.start(RTM_GETQDISC, NLM_F_ECHO, &t, sizeof(t), 68);
    r.nlh()->nlmsg_flags |= NLM_F_ACK;
    CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) > 0);
    CHECK(recv_raw(fd, rbuf, sizeof(rbuf)) > 0);
    CHECK(parse_qdisc((const struct nlmsghdr *)rbuf, q) && q.tcm.tcm_handle == 0x00070000u);
    CHECK(q.tcm.tcm_family == 0);
    CHECK(read_ack(fd, 68) == 0);
    // By parent: the root; a handle that is not the root's is refused.
    t = tc_hdr(LO, 0, TC_H_ROOT);
    r.start(RTM_GETQDISC, 0, &t, sizeof(t), 63);
    CHECK(send_and_ack(fd, r) == 0);
    t = tc_hdr(LO, 0x00080000, TC_H_ROOT);
    r.start(RTM_GETQDISC, 0, &t, sizeof(t), 64);
    CHECK(send_and_ack(fd, r) == -EINVAL);
    t = tc_hdr(LO, 0x00080000, 0);
    r.start(RTM_GETQDISC, 0, &t, sizeof(t), 65);
    CHECK(send_and_ack(fd, r) == -ENOENT);
    // Under a class of a discipline that does not exist.
    t = tc_hdr(LO, 0, 0x00080001);
    r.start(RTM_GETQDISC, 0, &t, sizeof(t), 66);
    CHECK(send_and_ack(fd, r) == -ENOENT);
    CHECK(del_root(fd, 0x00070000, 67) == 0);
    sys_close(fd);
    return 0;
}

// lo's disciplines have no classes and no filters; no action kind exists.
int classes_filters_and_actions()
{
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    request r;
    struct tcmsg t = tc_hdr(LO, 0, 0);
    // No discipline with a handle: no class either.
    r.start(RTM_GETTCLASS, 0, &t, sizeof(t), 70);
    CHECK(send_and_ack(fd, r) == -ENOENT);
    CHECK(add_root(fd, "pfifo", 0x00010000, 71) == 0);
    t = tc_hdr(LO, 0x00010001, 0);
    for (int type : {RTM_NEWTCLASS, RTM_DELTCLASS, RTM_GETTCLASS}) {
        r.start(type, NLM_F_CREATE, &t, sizeof(t), 72);
        CHECK(send_and_ack(fd, r) == -EINVAL); // classless
    }
    t = tc_hdr(LO, 0x00010001, 0x00020000);
    r.start(RTM_NEWTCLASS, NLM_F_CREATE, &t, sizeof(t), 73);
    CHECK(send_and_ack(fd, r) == -EINVAL); // the majors disagree
    CHECK(dump(fd, RTM_GETTCLASS, &t, sizeof(t), 74, [](const struct nlmsghdr *) {}) == 0);

    // Filters: a priority is needed unless one is being created; the
    // discipline must have classes.
    t = tc_hdr(LO, 0, 0, 0x00010000u | 0x0300u);
    r.start(RTM_NEWTFILTER, NLM_F_CREATE, &t, sizeof(t), 75);
    r.put_str(TCA_KIND, "u32");
    CHECK(send_and_ack(fd, r) == -EINVAL);
    t = tc_hdr(LO, 0, 0, 0x0300u);
    r.start(RTM_GETTFILTER, 0, &t, sizeof(t), 76);
    CHECK(send_and_ack(fd, r) == -ENOENT);
    t = tc_hdr(LO, 0, 0x00050000, 0x00010000u | 0x0300u);
    r.start(RTM_NEWTFILTER, NLM_F_CREATE, &t, sizeof(t), 77);
    CHECK(send_and_ack(fd, r) == -EINVAL); // no such parent
    CHECK(dump(fd, RTM_GETTFILTER, &t, sizeof(t), 78, [](const struct nlmsghdr *) {}) == 0);
    CHECK(del_root(fd, 0x00010000, 79) == 0);

    // Actions: the table is required, and no kind is registered.
    struct tcamsg a;
    memset(&a, 0, sizeof(a));
    r.start(RTM_NEWACTION, NLM_F_CREATE, &a, sizeof(a), 80);
    CHECK(send_and_ack(fd, r) == -EINVAL);
    r.start(RTM_NEWACTION, NLM_F_CREATE, &a, sizeof(a), 81);
    struct nlattr *tab = r.nest_start(TCA_ACT_TAB);
    struct nlattr *one = r.nest_start(1);
    r.put_str(TCA_ACT_KIND, "gact");
    r.nest_end(one);
    r.nest_end(tab);
    CHECK(send_and_ack(fd, r) == -ENOENT);
    r.start(RTM_NEWACTION, NLM_F_CREATE, &a, sizeof(a), 82);
    tab = r.nest_start(TCA_ACT_TAB);
    one = r.nest_start(1);
    r.put_str(TCA_ACT_KIND, "averyveryverylongkind");
    r.nest_end(one);
    r.nest_end(tab);
    CHECK(send_and_ack(fd, r) == -EINVAL);
    // Get and delete: an index is required, then a known kind.
    for (int type : {RTM_GETACTION, RTM_DELACTION}) {
        r.start(type, 0, &a, sizeof(a), 83);
        tab = r.nest_start(TCA_ACT_TAB);
        one = r.nest_start(1);
        r.put_str(TCA_ACT_KIND, "gact");
        r.nest_end(one);
        r.nest_end(tab);
        CHECK(send_and_ack(fd, r) == -EINVAL);
        r.start(type, 0, &a, sizeof(a), 84);
        tab = r.nest_start(TCA_ACT_TAB);
        one = r.nest_start(1);
        r.put_str(TCA_ACT_KIND, "gact");
        r.put_u32(TCA_ACT_INDEX, 1);
        r.nest_end(one);
        r.nest_end(tab);
        CHECK(send_and_ack(fd, r) == -EINVAL);
    }
    // Flushing a kind that does not exist; a flush without an entry.
    r.start(RTM_DELACTION, NLM_F_ROOT, &a, sizeof(a), 85);
    tab = r.nest_start(TCA_ACT_TAB);
    one = r.nest_start(1);
    r.put_str(TCA_ACT_KIND, "gact");
    r.nest_end(one);
    r.nest_end(tab);
    CHECK(send_and_ack(fd, r) == -EINVAL);
    r.start(RTM_DELACTION, NLM_F_ROOT, &a, sizeof(a), 86);
    tab = r.nest_start(TCA_ACT_TAB);
    r.nest_end(tab);
    CHECK(send_and_ack(fd, r) == -EINVAL);
    // A dump of an unknown kind is empty.
    r.start(RTM_GETACTION, NLM_F_DUMP, &a, sizeof(a), 87);
    tab = r.nest_start(TCA_ACT_TAB);
    one = r.nest_start(1);
    r.put_str(TCA_ACT_KIND, "gact");
    r.nest_end(one);
    r.nest_end(tab);
    CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) > 0);
    long n = recv_raw(fd, rbuf, sizeof(rbuf));
    CHECK(n >= (long)NLMSG_HDRLEN && ((const struct nlmsghdr *)rbuf)->nlmsg_type == NLMSG_DONE);
    sys_close(fd);
    return 0;
}

// Requests whose bytes cannot be read are refused by the socket; nothing
// reaches traffic control half-read.
int unreadable_requests()
{
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    struct sockaddr_nl sa;
    memset(&sa, 0, sizeof(sa));
    sa.nl_family = AF_NETLINK;
    long args[6] = {fd, 0x10, 64, 0, L(&sa), sizeof(sa)};
    CHECK(socketcall(SYS_SENDTO, args) == -EFAULT);
    args[1] = (long)0xC0000000u;
    CHECK(socketcall(SYS_SENDTO, args) == -EFAULT);
    // A header that claims more than was sent.
    request r;
    struct tcmsg t = tc_hdr(LO, 0, TC_H_ROOT);
    r.start(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_ACK, &t, sizeof(t), 90);
    r.put_str(TCA_KIND, "pfifo");
    u32 real = r.nlh()->nlmsg_len;
    r.nlh()->nlmsg_len = real + 64;
    CHECK(send_raw(fd, r.buf, real) == (long)real);
    CHECK(nothing_pending(fd)); // no request there, so no answer
    qdisc_seen q[2];
    CHECK(list_qdiscs(fd, LO, q, 2, 91) == 0);
    // An attribute longer than the message is not read: no kind.
    r.start(RTM_NEWQDISC, NLM_F_CREATE, &t, sizeof(t), 92);
    struct nlattr *kind = r.put(TCA_KIND, "pfifo", 6);
    kind->nla_len = 200;
    CHECK(send_and_ack(fd, r) == -ENOENT);
    CHECK(list_qdiscs(fd, LO, q, 2, 93) == 0);
    sys_close(fd);
    return 0;
}

int psched_reports_the_clock()
{
    char text[128];
    long n = read_file("/proc/net/psched", text, sizeof(text));
    CHECK(n == 36);
    CHECK(text[35] == '\n');
    for (int i = 0; i < 35; i++) {
        bool space = i % 9 == 8;
        char c = text[i];
        CHECK(space ? c == ' ' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')));
    }
    CHECK(memcmp(text, "000003e8 00000040 000f4240 ", 27) == 0);
    // Timer events per second: 10^9 at one nanosecond's resolution, 250
    // at a tick's.
    CHECK(memcmp(text + 27, "3b9aca00", 8) == 0 || memcmp(text + 27, "000000fa", 8) == 0);
    return 0;
}

constexpr const char DEFAULT_QDISC[] = "/proc/sys/net/core/default_qdisc";

int default_qdisc_names_a_kind()
{
    char text[64];
    CHECK(read_file(DEFAULT_QDISC, text, sizeof(text)) > 0);
    CHECK(streq(text, "pfifo_fast\n"));
    CHECK(write_text_file(DEFAULT_QDISC, "pfifo") == 5);
    CHECK(read_file(DEFAULT_QDISC, text, sizeof(text)) > 0 && streq(text, "pfifo\n"));
    CHECK(write_text_file(DEFAULT_QDISC, "nosuch") == -ENOENT);
    CHECK(read_file(DEFAULT_QDISC, text, sizeof(text)) > 0 && streq(text, "pfifo\n"));
    CHECK(write_text_file(DEFAULT_QDISC, "pfifo_fast\n") == 11);
    CHECK(read_file(DEFAULT_QDISC, text, sizeof(text)) > 0 && streq(text, "pfifo_fast\n"));
    return 0;
}

int unprivileged_requests_are_refused()
{
    int st = in_child([](void *) -> int {
        if (sys(__NR_setresuid, 1000, 1000, 1000))
            return 1;
        int fd = rtnl_socket();
        if (fd < 0)
            return 2;
        if (add_root(fd, "pfifo", 0, 100) != -EPERM)
            return 3;
        if (write_text_file(DEFAULT_QDISC, "pfifo") >= 0)
            return 4;
        // Reading is for everyone.
        qdisc_seen q[2];
        if (list_qdiscs(fd, LO, q, 2, 101) != 0)
            return 5;
        return 0;
    });
    CHECK(exited_with(st, 0));
    return 0;
}

} // namespace

CASES({"root_without_a_handle_gets_8001", root_without_a_handle_gets_8001},
      {"refusals_leave_lo_alone", refusals_leave_lo_alone},
      {"replace_change_and_delete", replace_change_and_delete},
      {"get_answers_only_with_echo", get_answers_only_with_echo},
      {"classes_filters_and_actions", classes_filters_and_actions},
      {"unreadable_requests", unreadable_requests},
      {"psched_reports_the_clock", psched_reports_the_clock},
      {"default_qdisc_names_a_kind", default_qdisc_names_a_kind},
      {"unprivileged_requests_are_refused", unprivileged_requests_are_refused})
