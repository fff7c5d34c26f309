// Generic netlink in the kernel: the registry's numbers (ids, groups),
// the request dispatch and its refusals, the controller's answers, dumps
// and announcements, namespaces and the "acpi_event" family.  Requests go
// through real netlink sockets made in the kernel, so every path is the
// one a user program takes.  Kernel tests run in PID 1 as root.
//
// The numbers the registry hands out depend on what registered before:
// with ACPI on, "acpi_event" took the first free id (19) and group (2) at
// start-up; with acpi=off the suite's first family gets them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/genetlink.h>
#include <tovix/acpi_bus.h>
#include <tovix/kobject.h>
#include <tovix/kstrtox.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uio.h>
#include <tovix/user_namespace.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/genetlink.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>

#include "genl_fixture.h"
#include "testeth.h"

namespace {

unsigned char rxbuf[16384];

int ask(nlsock &s, genl_request &r) { return genl_ask(s, r, rxbuf, sizeof(rxbuf)); }

// Attributes of a generic message with no family header, by type.
void attrs_of(const struct nlmsghdr *nlh, struct nlattr **tb, int maxtype)
{
    for (int i = 0; i <= maxtype; i++)
        tb[i] = nullptr;
    nla_parse(tb, maxtype, nlmsg_attrdata(nlh, GENL_HDRLEN), nlmsg_attrlen(nlh, GENL_HDRLEN), nullptr);
}

// The controller's answer for one family (by name, or by id when name is
// null), copied out of the receive buffer.
struct family_info {
    int error; // 0, or the refusal
    u16 id;
    u32 version, hdrsize, maxattr;
    char name[GENL_NAMSIZ];
    unsigned int n_ops;
    u32 op_id[4], op_flags[4];
    unsigned int n_groups;
    u32 grp_id[4];
    char grp_name[4][GENL_NAMSIZ];
    u8 cmd, reply_version;
    u32 seq, pid;
};

void parse_family(const struct nlmsghdr *nlh, family_info *fi)
{
    const struct genlmsghdr *g = static_cast<const struct genlmsghdr *>(nlmsg_data(nlh));
    fi->cmd = g->cmd;
    fi->reply_version = g->version;
    fi->seq = nlh->nlmsg_seq;
    fi->pid = nlh->nlmsg_pid;
    struct nlattr *tb[CTRL_ATTR_MAX + 1];
    attrs_of(nlh, tb, CTRL_ATTR_MAX);
    if (tb[CTRL_ATTR_FAMILY_ID])
        fi->id = nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]);
    if (tb[CTRL_ATTR_FAMILY_NAME])
        nla_strlcpy(fi->name, tb[CTRL_ATTR_FAMILY_NAME], sizeof(fi->name));
    if (tb[CTRL_ATTR_VERSION])
        fi->version = nla_get_u32(tb[CTRL_ATTR_VERSION]);
    if (tb[CTRL_ATTR_HDRSIZE])
        fi->hdrsize = nla_get_u32(tb[CTRL_ATTR_HDRSIZE]);
    if (tb[CTRL_ATTR_MAXATTR])
        fi->maxattr = nla_get_u32(tb[CTRL_ATTR_MAXATTR]);
    struct nlattr *pos;
    int rem;
    if (tb[CTRL_ATTR_OPS]) {
        nla_for_each_nested(pos, tb[CTRL_ATTR_OPS], rem) {
            struct nlattr *op[CTRL_ATTR_OP_MAX + 1];
            nla_parse_nested(op, CTRL_ATTR_OP_MAX, pos, nullptr);
            if (fi->n_ops < 4 && op[CTRL_ATTR_OP_ID] && op[CTRL_ATTR_OP_FLAGS]) {
                fi->op_id[fi->n_ops] = nla_get_u32(op[CTRL_ATTR_OP_ID]);
                fi->op_flags[fi->n_ops] = nla_get_u32(op[CTRL_ATTR_OP_FLAGS]);
            }
            fi->n_ops++;
        }
    }
    if (tb[CTRL_ATTR_MCAST_GROUPS]) {
        nla_for_each_nested(pos, tb[CTRL_ATTR_MCAST_GROUPS], rem) {
            struct nlattr *gr[CTRL_ATTR_MCAST_GRP_MAX + 1];
            nla_parse_nested(gr, CTRL_ATTR_MCAST_GRP_MAX, pos, nullptr);
            if (fi->n_groups < 4 && gr[CTRL_ATTR_MCAST_GRP_ID] && gr[CTRL_ATTR_MCAST_GRP_NAME]) {
                fi->grp_id[fi->n_groups] = nla_get_u32(gr[CTRL_ATTR_MCAST_GRP_ID]);
                nla_strlcpy(fi->grp_name[fi->n_groups], gr[CTRL_ATTR_MCAST_GRP_NAME], GENL_NAMSIZ);
            }
            fi->n_groups++;
        }
    }
}

family_info getfamily(nlsock &s, const char *name, u16 id = 0)
{
    family_info fi = {};
    genl_request r(GENL_ID_CTRL, 0, CTRL_CMD_GETFAMILY, 1, 0, 1234);
    if (id)
        r.put_u16(CTRL_ATTR_FAMILY_ID, id);
    if (name)
        r.put_str(CTRL_ATTR_FAMILY_NAME, name);
    int n = s.send(r.bytes, r.nlh.nlmsg_len);
    if (n < 0) {
        fi.error = n;
        return fi;
    }
    n = s.recv(rxbuf, sizeof(rxbuf));
    const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(rxbuf);
    if (n < NLMSG_HDRLEN) {
        fi.error = n < 0 ? n : -EIO;
        return fi;
    }
    if (nlh->nlmsg_type == NLMSG_ERROR) {
        fi.error = static_cast<const struct nlmsgerr *>(nlmsg_data(nlh))->error;
        return fi;
    }
    parse_family(nlh, &fi);
    return fi;
}

// ---- the test families

// What the handlers saw, for the cases to check.
struct handler_log {
    int doit_calls, pre_calls, post_calls, dump_calls, done_calls;
    int pre_refusal; // non-zero: pre_doit answers it
    u32 seq, portid, userhdr, attr1;
    char attr2[16];
    bool attr2_seen;
    struct net *net;
    struct sock *dst_sk;
    void *user_ptr0, *user_ptr1;
    int dump_total; // messages the dump writes
};
handler_log hl;

struct genl_family *ktest_family();

enum { KT_ATTR_UNSPEC, KT_ATTR_U32, KT_ATTR_STR, KT_ATTR_PAD, KT_ATTR_MAX = KT_ATTR_PAD };
enum { KT_CMD_ECHO = 1, KT_CMD_DUMP = 2, KT_CMD_ADMIN = 3, KT_CMD_STRICT = 4 };

int kt_pre_doit(const struct genl_ops *, struct sk_buff *, struct genl_info *info)
{
    hl.pre_calls++;
    hl.user_ptr0 = info->user_ptr[0];
    hl.user_ptr1 = info->user_ptr[1];
    return hl.pre_refusal;
}

void kt_post_doit(const struct genl_ops *, struct sk_buff *, struct genl_info *) { hl.post_calls++; }

// Records the request and answers with attribute 1 plus one.
int kt_echo(struct sk_buff *, struct genl_info *info)
{
    hl.doit_calls++;
    hl.seq = info->snd_seq;
    hl.portid = info->snd_portid;
    memcpy(&hl.userhdr, info->userhdr, sizeof(hl.userhdr));
    hl.net = info->_net;
    hl.dst_sk = info->dst_sk;
    hl.attr1 = info->attrs[KT_ATTR_U32] ? nla_get_u32(info->attrs[KT_ATTR_U32]) : 0;
    hl.attr2_seen = info->attrs[KT_ATTR_STR] != nullptr;
    if (hl.attr2_seen)
        nla_strlcpy(hl.attr2, info->attrs[KT_ATTR_STR], sizeof(hl.attr2));

    struct sk_buff *msg = genlmsg_new_unicast(32, info, GFP_KERNEL_CTX);
    if (!msg)
        return -ENOMEM;
    void *hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, ktest_family(), 0, KT_CMD_ECHO);
    if (!hdr) {
        nlmsg_free(msg);
        return -EMSGSIZE;
    }
    u32 fam_hdr = 0x600dcafe;
    memcpy(hdr, &fam_hdr, sizeof(fam_hdr));
    if (nla_put_u32(msg, KT_ATTR_U32, hl.attr1 + 1)) {
        nlmsg_free(msg);
        return -EMSGSIZE;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}

int kt_admin(struct sk_buff *, struct genl_info *)
{
    hl.doit_calls++;
    return 0;
}

// Messages of 64 bytes of payload numbered from 0; the cursor is args[0].
int kt_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    hl.dump_calls++;
    long i = cb->args[0];
    for (; i < hl.dump_total; i++) {
        void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, ktest_family(), NLM_F_MULTI,
                                KT_CMD_DUMP);
        if (!hdr)
            break;
        unsigned char pad[56] = {};
        if (nla_put_u32(skb, KT_ATTR_U32, static_cast<u32>(i)) || nla_put(skb, KT_ATTR_PAD, sizeof(pad), pad)) {
            genlmsg_cancel(skb, hdr);
            break;
        }
        genlmsg_end(skb, hdr);
    }
    cb->args[0] = i;
    return static_cast<int>(skb->len);
}

int kt_done(struct netlink_callback *)
{
    hl.done_calls++;
    return 0;
}

// Policy of the strict command: attribute 1 a u32, attribute 2 a string
// of at most 7 characters.
constexpr struct nla_policy kt_policy[KT_ATTR_MAX + 1] = {
    {NLA_UNSPEC, 0},
    {NLA_U32, 0},
    {NLA_NUL_STRING, 7},
    {NLA_BINARY, 0},
};

const struct genl_ops kt_ops[] = {
    {.policy = nullptr, .doit = kt_echo, .dumpit = nullptr, .done = nullptr, .cmd = KT_CMD_ECHO},
    {.policy = nullptr, .doit = nullptr, .dumpit = kt_dump, .done = kt_done, .cmd = KT_CMD_DUMP},
    {.policy = nullptr, .doit = kt_admin, .dumpit = nullptr, .done = nullptr, .cmd = KT_CMD_ADMIN,
     .internal_flags = 0, .flags = GENL_ADMIN_PERM},
    {.policy = kt_policy, .doit = kt_echo, .dumpit = nullptr, .done = nullptr, .cmd = KT_CMD_STRICT},
};

const struct genl_multicast_group kt_groups[] = {
    {"ktest_a"},
    {"ktest_b"},
};

// A family record as a module would fill it, id 0 (allocate).
void family_init(struct genl_family *f, const char *name, unsigned int hdrsize = 0, unsigned int maxattr = 0,
                 bool netnsok = false)
{
    memset(f, 0, sizeof(*f));
    strlcpy(f->name, name, sizeof(f->name));
    f->hdrsize = hdrsize;
    f->version = 3;
    f->maxattr = maxattr;
    f->netnsok = netnsok;
}

struct genl_family kt_family;
struct genl_family *ktest_family() { return &kt_family; }

int register_kt_family()
{
    family_init(&kt_family, "ktest_genl", 4, KT_ATTR_MAX);
    kt_family.pre_doit = kt_pre_doit;
    kt_family.post_doit = kt_post_doit;
    return genl_register_family_with_ops_groups(&kt_family, kt_ops, kt_groups);
}

// A family of one do-nothing command.
int noop_doit(struct sk_buff *, struct genl_info *) { return 0; }
const struct genl_ops noop_ops[] = {
    {.policy = nullptr, .doit = noop_doit, .dumpit = nullptr, .done = nullptr, .cmd = 1},
};

// The first id and group number the registry gives: 19 and 2 on a fresh
// registry, one further each when "acpi_event" took them at start-up.
struct fresh_numbers {
    bool acpi_event;
    unsigned int id;
    unsigned int group;
};

fresh_numbers first_numbers(ktest *t, nlsock &s)
{
    family_info acpi = getfamily(s, "acpi_event");
    // TCP's metrics family registers at start-up after ACPI's, with no
    // groups: it takes the next id and no group number.
    family_info metrics = getfamily(s, "tcp_metrics");
    KT_EXPECT_EQ(t, metrics.error, 0);
    KT_EXPECT_EQ(t, metrics.n_groups, 0);
    // The task statistics family comes last at start-up (level 7), with
    // no groups either.
    family_info tstats = getfamily(s, "TASKSTATS");
    KT_EXPECT_EQ(t, tstats.error, 0);
    KT_EXPECT_EQ(t, tstats.n_groups, 0);
    // The runs say which start-up they had: acpi=off, or ACPI on.
    KT_EXPECT_EQ(t, acpi.error == 0, !ktest_cmdline_has("acpi"));
    if (acpi.error == 0) {
        // Start-up's first family got the first free numbers.
        KT_EXPECT_EQ(t, acpi.id, 19);
        KT_EXPECT_EQ(t, acpi.n_groups, 1);
        KT_EXPECT_EQ(t, acpi.grp_id[0], 2);
        KT_EXPECT_STREQ(t, acpi.grp_name[0], "acpi_mc_group");
        KT_EXPECT_EQ(t, acpi.version, 1);
        KT_EXPECT_EQ(t, acpi.n_ops, 0);
        KT_EXPECT_EQ(t, metrics.id, 20);
        KT_EXPECT_EQ(t, tstats.id, 21);
        return {true, 22, 3};
    }
    KT_EXPECT_EQ(t, acpi.error, -ENOENT);
    KT_EXPECT_EQ(t, metrics.id, 19);
    KT_EXPECT_EQ(t, tstats.id, 20);
    return {false, 21, 2};
}

// ---- cases

void registry_numbers(ktest *t)
{
    nlsock s(t);
    if (!s.ok())
        return;
    const fresh_numbers first = first_numbers(t, s);

    // Names are unique, the controller's too; ids 1-15 and above 1023 are
    // nobody's.
    struct genl_family f;
    family_init(&f, "nlctrl");
    KT_EXPECT_EQ(t, genl_register_family_with_ops(&f, noop_ops), -EEXIST);
    KT_EXPECT_EQ(t, f.id, 0);
    family_init(&f, "kt_low");
    f.id = 5;
    KT_EXPECT_EQ(t, genl_register_family_with_ops(&f, noop_ops), -EINVAL);
    f.id = 1024;
    KT_EXPECT_EQ(t, genl_register_family_with_ops(&f, noop_ops), -EINVAL);
    f.id = GENL_ID_CTRL;
    KT_EXPECT_EQ(t, genl_register_family_with_ops(&f, noop_ops), -EEXIST);

    // Commands need a handler and a number of their own.
    const struct genl_ops no_handler[] = {{.cmd = 1}};
    const struct genl_ops twice[] = {
        {.policy = nullptr, .doit = noop_doit, .dumpit = nullptr, .done = nullptr, .cmd = 2},
        {.policy = nullptr, .doit = nullptr, .dumpit = kt_dump, .done = nullptr, .cmd = 2},
    };
    family_init(&f, "kt_badops");
    KT_EXPECT_EQ(t, genl_register_family_with_ops(&f, no_handler), -EINVAL);
    family_init(&f, "kt_badops");
    KT_EXPECT_EQ(t, genl_register_family_with_ops(&f, twice), -EINVAL);

    // The first family asking for an id gets the first past 16 that is
    // not 17 or 18; its two groups the first two free numbers.
    KT_EXPECT_EQ(t, register_kt_family(), 0);
    KT_EXPECT_EQ(t, kt_family.id, first.id);
    KT_EXPECT_EQ(t, kt_family.mcgrp_offset, first.group);
    KT_EXPECT(t, kt_family.attrbuf != nullptr);

    // Its id is taken now.
    family_init(&f, "kt_sameid");
    f.id = kt_family.id;
    KT_EXPECT_EQ(t, genl_register_family_with_ops(&f, noop_ops), -EEXIST);

    // Forty groups do not fit in the first word: the map grows and the run
    // starts past the taken 16-18.
    static struct genl_multicast_group many[40];
    for (unsigned int i = 0; i < 40; i++)
        snprintf(many[i].name, sizeof(many[i].name), "g%u", i);
    struct genl_family big;
    family_init(&big, "kt_big");
    KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&big, noop_ops, 1, many, 40), 0);
    KT_EXPECT_EQ(t, big.mcgrp_offset, 19);
    KT_EXPECT_EQ(t, big.id, first.id + 1);
    family_info bi = getfamily(s, "kt_big");
    KT_EXPECT_EQ(t, bi.error, 0);
    KT_EXPECT_EQ(t, bi.n_groups, 40);
    KT_EXPECT_EQ(t, bi.grp_id[3], 22);
    KT_EXPECT_STREQ(t, bi.grp_name[3], "g3");
    // A group beyond 32 can be joined once the table knows it.
    nlsock member(t);
    KT_EXPECT_EQ(t, member.join(19 + 39), 0);
    KT_EXPECT(t, netlink_has_listeners(init_net.genl_sock, 19 + 39));

    // Removal gives the numbers back and drops the members.
    KT_EXPECT_EQ(t, genl_unregister_family(&big), 0);
    KT_EXPECT(t, !netlink_has_listeners(init_net.genl_sock, 19 + 39));
    KT_EXPECT_EQ(t, genl_unregister_family(&big), -ENOENT);
    KT_EXPECT_EQ(t, getfamily(s, "kt_big").error, -ENOENT);
    family_init(&big, "kt_big2");
    KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&big, noop_ops, 1, many, 40), 0);
    KT_EXPECT_EQ(t, big.mcgrp_offset, 19);
    KT_EXPECT_EQ(t, genl_unregister_family(&big), 0);

    // A family that never registered has nothing to give back: its
    // (unset) group numbers stay with their owners.
    struct genl_family stranger;
    family_init(&stranger, "kt_stranger");
    stranger.id = kt_family.id;
    stranger.mcgrps = kt_groups;
    stranger.n_mcgrps = 2;
    stranger.mcgrp_offset = kt_family.mcgrp_offset;
    KT_EXPECT_EQ(t, genl_unregister_family(&stranger), -ENOENT);
    nlsock member2(t);
    KT_EXPECT_EQ(t, member2.join(kt_family.mcgrp_offset), 0);
    family_init(&f, "kt_onegroup");
    KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&f, noop_ops, 1, kt_groups, 1), 0);
    KT_EXPECT(t, f.mcgrp_offset != kt_family.mcgrp_offset && f.mcgrp_offset != kt_family.mcgrp_offset + 1);
    KT_EXPECT_EQ(t, genl_unregister_family(&f), 0);
    // The test family stays for the following cases.
}

void controller_answers(ktest *t)
{
    nlsock s(t);
    if (!s.ok())
        return;
    family_info fi = getfamily(s, "nlctrl");
    KT_EXPECT_EQ(t, fi.error, 0);
    KT_EXPECT_EQ(t, fi.cmd, CTRL_CMD_NEWFAMILY);
    KT_EXPECT_EQ(t, fi.reply_version, 2);
    KT_EXPECT_EQ(t, fi.seq, 1234);
    KT_EXPECT_EQ(t, fi.pid, s.port());
    KT_EXPECT_EQ(t, fi.id, GENL_ID_CTRL);
    KT_EXPECT_STREQ(t, fi.name, "nlctrl");
    KT_EXPECT_EQ(t, fi.version, 2);
    KT_EXPECT_EQ(t, fi.hdrsize, 0);
    KT_EXPECT_EQ(t, fi.maxattr, CTRL_ATTR_MAX);
    KT_EXPECT_EQ(t, fi.n_ops, 1);
    KT_EXPECT_EQ(t, fi.op_id[0], CTRL_CMD_GETFAMILY);
    KT_EXPECT_EQ(t, fi.op_flags[0], 0xe);
    KT_EXPECT_EQ(t, fi.n_groups, 1);
    KT_EXPECT_EQ(t, fi.grp_id[0], 16);
    KT_EXPECT_STREQ(t, fi.grp_name[0], "notify");

    // By id; the test family's commands with their capabilities.
    fi = getfamily(s, nullptr, static_cast<u16>(kt_family.id));
    KT_EXPECT_EQ(t, fi.error, 0);
    KT_EXPECT_STREQ(t, fi.name, "ktest_genl");
    KT_EXPECT_EQ(t, fi.hdrsize, 4);
    KT_EXPECT_EQ(t, fi.version, 3);
    KT_EXPECT_EQ(t, fi.maxattr, KT_ATTR_MAX);
    KT_EXPECT_EQ(t, fi.n_ops, 4);
    KT_EXPECT_EQ(t, fi.op_id[0], KT_CMD_ECHO);
    KT_EXPECT_EQ(t, fi.op_flags[0], GENL_CMD_CAP_DO);
    KT_EXPECT_EQ(t, fi.op_flags[1], GENL_CMD_CAP_DUMP);
    KT_EXPECT_EQ(t, fi.op_flags[2], GENL_ADMIN_PERM | GENL_CMD_CAP_DO);
    KT_EXPECT_EQ(t, fi.op_flags[3], GENL_CMD_CAP_DO | GENL_CMD_CAP_HASPOL);
    KT_EXPECT_EQ(t, fi.n_groups, 2);
    KT_EXPECT_EQ(t, fi.grp_id[1], kt_family.mcgrp_offset + 1);
    KT_EXPECT_STREQ(t, fi.grp_name[1], "ktest_b");

    // The name wins over the id.
    fi = getfamily(s, "nlctrl", static_cast<u16>(kt_family.id));
    KT_EXPECT_EQ(t, fi.id, GENL_ID_CTRL);

    // Refusals: unknown names (after the module request) and ids, neither
    // given, a name of 16 characters with no NUL in its field.
    KT_EXPECT_EQ(t, getfamily(s, "no_such_family").error, -ENOENT);
    KT_EXPECT_EQ(t, getfamily(s, nullptr, 1000).error, -ENOENT);
    KT_EXPECT_EQ(t, getfamily(s, nullptr).error, -EINVAL);
    genl_request r(GENL_ID_CTRL, 0, CTRL_CMD_GETFAMILY);
    r.put(CTRL_ATTR_FAMILY_NAME, "abcdefghijklmnop", 16);
    KT_EXPECT_EQ(t, ask(s, r), -EINVAL);
    // The controller's other commands are not requests.
    genl_request nf(GENL_ID_CTRL, 0, CTRL_CMD_NEWFAMILY);
    KT_EXPECT_EQ(t, ask(s, nf), -EOPNOTSUPP);
}

void dispatch_refusals(ktest *t)
{
    nlsock s(t);
    if (!s.ok())
        return;
    const u16 id = static_cast<u16>(kt_family.id);
    struct row {
        const char *what;
        u16 type;
        u16 flags;
        u8 cmd;
        int trim; // bytes taken off the generic and family headers
        int expect;
    };
    const row rows[] = {
        {"unknown family", 1000, 0, KT_CMD_ECHO, 0, -ENOENT},
        {"unknown command", id, 0, 9, 0, -EOPNOTSUPP},
        {"dump of a do-only command", id, NLM_F_DUMP, KT_CMD_ECHO, 0, -EOPNOTSUPP},
        {"do of a dump-only command", id, 0, KT_CMD_DUMP, 0, -EOPNOTSUPP},
        {"family header cut short", id, 0, KT_CMD_ECHO, 1, -EINVAL},
        {"generic header cut short", id, 0, KT_CMD_ECHO, 6, -EINVAL},
    };
    for (const row &rw : rows) {
        genl_request r(rw.type, rw.flags, rw.cmd, 1, 4);
        r.nlh.nlmsg_len -= static_cast<u32>(rw.trim);
        const int before = hl.doit_calls;
        const int err = ask(s, r);
        if (err != rw.expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", rw.what, err, rw.expect);
        KT_EXPECT_EQ(t, hl.doit_calls, before);
    }

    // The policy of the command's attributes.
    {
        genl_request r(id, 0, KT_CMD_STRICT, 1, 4);
        u16 two = 2;
        r.put(KT_ATTR_U32, &two, sizeof(two));
        KT_EXPECT_EQ(t, ask(s, r), -ERANGE);
        genl_request r2(id, 0, KT_CMD_STRICT, 1, 4);
        r2.put_str(KT_ATTR_STR, "eightch!"); // no NUL within 7 + 1 bytes
        KT_EXPECT_EQ(t, ask(s, r2), -EINVAL);
    }

    // pre_doit refuses: no doit, no post_doit.
    hl.pre_refusal = -EACCES;
    const int doits = hl.doit_calls, posts = hl.post_calls;
    {
        genl_request r(id, 0, KT_CMD_ECHO, 1, 4);
        KT_EXPECT_EQ(t, ask(s, r), -EACCES);
    }
    hl.pre_refusal = 0;
    KT_EXPECT_EQ(t, hl.doit_calls, doits);
    KT_EXPECT_EQ(t, hl.post_calls, posts);

    // An administrative command needs CAP_NET_ADMIN.
    {
        genl_request r(id, 0, KT_CMD_ADMIN, 1, 4);
        KT_EXPECT_EQ(t, ask(s, r), 0);
        KT_EXPECT_EQ(t, hl.doit_calls, doits + 1);
        struct cred *weak = prepare_creds();
        KT_EXPECT(t, weak != nullptr);
        if (!weak)
            return;
        cap_lower(weak->cap_effective, CAP_NET_ADMIN);
        const struct cred *old = override_creds(weak);
        genl_request r2(id, 0, KT_CMD_ADMIN, 1, 4);
        const int err = ask(s, r2);
        revert_creds(old);
        put_cred(weak);
        KT_EXPECT_EQ(t, err, -EPERM);
        KT_EXPECT_EQ(t, hl.doit_calls, doits + 1);
    }
}

void doit_sees_the_request(ktest *t)
{
    nlsock s(t);
    if (!s.ok())
        return;
    genl_request r(static_cast<u16>(kt_family.id), 0, KT_CMD_ECHO, 1, 4, 4242);
    const u32 fam_hdr = 0xdeadbeef;
    memcpy(r.userhdr(), &fam_hdr, sizeof(fam_hdr));
    r.put_u32(KT_ATTR_U32, 41);
    r.put_str(KT_ATTR_STR, "hello");
    r.put_u32(KT_ATTR_MAX + 1, 5); // beyond maxattr: skipped
    const int posts = hl.post_calls;
    hl.user_ptr0 = hl.user_ptr1 = &hl;
    KT_EXPECT_EQ(t, s.send(r.bytes, r.nlh.nlmsg_len), static_cast<int>(r.nlh.nlmsg_len));
    KT_EXPECT_EQ(t, hl.seq, 4242);
    KT_EXPECT_EQ(t, hl.portid, s.port());
    KT_EXPECT_EQ(t, hl.userhdr, 0xdeadbeef);
    KT_EXPECT_EQ(t, hl.attr1, 41);
    KT_EXPECT(t, hl.attr2_seen);
    KT_EXPECT_STREQ(t, hl.attr2, "hello");
    KT_EXPECT(t, hl.net == &init_net);
    KT_EXPECT(t, hl.dst_sk == init_net.genl_sock);
    KT_EXPECT(t, hl.user_ptr0 == nullptr && hl.user_ptr1 == nullptr);
    KT_EXPECT_EQ(t, hl.post_calls, posts + 1);

    // The answer: the family's message with its header and attribute.
    const int n = s.recv(rxbuf, sizeof(rxbuf));
    const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(rxbuf);
    KT_EXPECT_EQ(t, n, NLMSG_HDRLEN + GENL_HDRLEN + 4 + nla_total_size(4));
    KT_EXPECT_EQ(t, nlh->nlmsg_type, kt_family.id);
    KT_EXPECT_EQ(t, nlh->nlmsg_seq, 4242);
    KT_EXPECT_EQ(t, nlh->nlmsg_pid, s.port());
    const struct genlmsghdr *g = static_cast<const struct genlmsghdr *>(nlmsg_data(nlh));
    KT_EXPECT_EQ(t, g->cmd, KT_CMD_ECHO);
    KT_EXPECT_EQ(t, g->version, 3);
    KT_EXPECT_EQ(t, g->reserved, 0);
    u32 hdr_back;
    memcpy(&hdr_back, genlmsg_data(g), sizeof(hdr_back));
    KT_EXPECT_EQ(t, hdr_back, 0x600dcafe);
    const struct nlattr *a = nlmsg_find_attr(nlh, GENL_HDRLEN + 4, KT_ATTR_U32);
    KT_EXPECT(t, a != nullptr);
    if (a)
        KT_EXPECT_EQ(t, nla_get_u32(a), 42);
    // No acknowledgement was asked for.
    KT_EXPECT_EQ(t, s.recv(rxbuf, sizeof(rxbuf)), -EAGAIN);
}

// Reads a dump to its end; counts parts, checks every message is of
// `type` and hands each to fn.  Answers the NLMSG_DONE value, or 1 when
// the dump did not end properly.
template <typename F> int read_dump(ktest *t, nlsock &s, u16 type, int *parts, F fn)
{
    for (int guard = 0; guard < 1000; guard++) {
        const int n = s.recv(rxbuf, sizeof(rxbuf));
        if (n <= 0) {
            ktest_fail(t, __FILE__, __LINE__, "dump stopped: %d", n);
            return 1;
        }
        (*parts)++;
        int rem = n;
        struct nlmsghdr *nlh;
        nlmsg_for_each_msg(nlh, reinterpret_cast<struct nlmsghdr *>(rxbuf), rem, rem) {
            if (nlh->nlmsg_type == NLMSG_DONE) {
                KT_EXPECT(t, nlh->nlmsg_flags & NLM_F_MULTI);
                return *static_cast<int *>(nlmsg_data(nlh));
            }
            KT_EXPECT_EQ(t, nlh->nlmsg_type, type);
            KT_EXPECT(t, nlh->nlmsg_flags & NLM_F_MULTI);
            fn(nlh);
        }
    }
    return 1;
}

void dumps(ktest *t)
{
    nlsock s(t);
    if (!s.ok())
        return;

    // The family's own dump, over several parts, each message once and in
    // order; done runs once at the end.
    hl.dump_total = 300;
    const int dones = hl.done_calls;
    genl_request r(static_cast<u16>(kt_family.id), NLM_F_DUMP, KT_CMD_DUMP, 1, 4);
    KT_EXPECT_EQ(t, s.send(r.bytes, r.nlh.nlmsg_len), static_cast<int>(r.nlh.nlmsg_len));
    int parts = 0;
    long next = 0;
    int done = read_dump(t, s, static_cast<u16>(kt_family.id), &parts, [&](struct nlmsghdr *nlh) {
        const struct nlattr *a = nlmsg_find_attr(nlh, GENL_HDRLEN + 4, KT_ATTR_U32);
        KT_EXPECT(t, a && nla_get_u32(a) == static_cast<u32>(next));
        next++;
    });
    KT_EXPECT_EQ(t, done, 0);
    KT_EXPECT_EQ(t, next, 300);
    KT_EXPECT(t, parts >= 2);
    KT_EXPECT_EQ(t, hl.done_calls, dones + 1);

    // The controller's list of families, with enough of them that it
    // takes several parts: each family exactly once.
    constexpr int N = 70;
    static struct genl_family many[N];
    int registered = 0;
    for (int i = 0; i < N; i++) {
        char name[GENL_NAMSIZ];
        snprintf(name, sizeof(name), "ktest_many%02d", i);
        family_init(&many[i], name);
        if (genl_register_family_with_ops(&many[i], noop_ops) == 0)
            registered++;
    }
    KT_EXPECT_EQ(t, registered, N);
    static int seen[N];
    memset(seen, 0, sizeof(seen));
    int others = 0, ctrl = 0, kt = 0, metrics = 0, dquot = 0, tstats = 0;
    // A fresh reader: its first part is 3904 bytes, too few for them all.
    nlsock s2(t);
    if (!s2.ok())
        return;
    genl_request d(GENL_ID_CTRL, NLM_F_DUMP, CTRL_CMD_GETFAMILY);
    KT_EXPECT_EQ(t, s2.send(d.bytes, d.nlh.nlmsg_len), static_cast<int>(d.nlh.nlmsg_len));
    parts = 0;
    done = read_dump(t, s2, GENL_ID_CTRL, &parts, [&](struct nlmsghdr *nlh) {
        family_info fi = {};
        parse_family(nlh, &fi);
        KT_EXPECT_EQ(t, fi.cmd, CTRL_CMD_NEWFAMILY);
        unsigned int k;
        if (strncmp(fi.name, "ktest_many", 10) == 0 && (k = (fi.name[10] - '0') * 10 + (fi.name[11] - '0')) < N)
            seen[k]++;
        else if (!strcmp(fi.name, "nlctrl"))
            ctrl++;
        else if (!strcmp(fi.name, "ktest_genl"))
            kt++;
        else if (!strcmp(fi.name, "tcp_metrics"))
            metrics++;
        else if (!strcmp(fi.name, "VFS_DQUOT"))
            dquot++;
        else if (!strcmp(fi.name, "TASKSTATS"))
            tstats++;
        else
            others++;
    });
    KT_EXPECT_EQ(t, done, 0);
    KT_EXPECT(t, parts >= 2);
    for (int i = 0; i < N; i++) {
        if (seen[i] != 1)
            ktest_fail(t, __FILE__, __LINE__, "family %d listed %d times", i, seen[i]);
    }
    KT_EXPECT_EQ(t, ctrl, 1);
    KT_EXPECT_EQ(t, kt, 1);
    KT_EXPECT_EQ(t, metrics, 1);
    KT_EXPECT_EQ(t, dquot, 1); // the quota warnings' family, from start-up
    KT_EXPECT_EQ(t, tstats, 1); // task statistics, from start-up
    KT_EXPECT(t, others <= 1); // "acpi_event" with ACPI on
    for (int i = 0; i < N; i++)
        genl_unregister_family(&many[i]);
}

// The next message of the socket: its controller command and family.
family_info next_event(nlsock &s)
{
    family_info fi = {};
    const int n = s.recv(rxbuf, sizeof(rxbuf));
    if (n < NLMSG_HDRLEN) {
        fi.error = n < 0 ? n : -EIO;
        return fi;
    }
    parse_family(reinterpret_cast<struct nlmsghdr *>(rxbuf), &fi);
    return fi;
}

void announcements(ktest *t)
{
    nlsock s(t);
    if (!s.ok())
        return;
    KT_EXPECT_EQ(t, s.join(GENL_ID_CTRL), 0);

    struct genl_family f;
    family_init(&f, "kt_announce");
    KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&f, noop_ops, 1, kt_groups, 2), 0);
    family_info e = next_event(s);
    KT_EXPECT_EQ(t, e.cmd, CTRL_CMD_NEWFAMILY);
    KT_EXPECT_STREQ(t, e.name, "kt_announce");
    KT_EXPECT_EQ(t, e.id, f.id);
    KT_EXPECT_EQ(t, e.seq, 0);
    KT_EXPECT_EQ(t, e.pid, 0);
    KT_EXPECT_EQ(t, e.n_ops, 1);
    for (unsigned int i = 0; i < 2; i++) {
        e = next_event(s);
        KT_EXPECT_EQ(t, e.cmd, CTRL_CMD_NEWMCAST_GRP);
        KT_EXPECT_STREQ(t, e.name, "kt_announce");
        KT_EXPECT_EQ(t, e.n_groups, 1);
        KT_EXPECT_EQ(t, e.grp_id[0], f.mcgrp_offset + i);
        KT_EXPECT_STREQ(t, e.grp_name[0], kt_groups[i].name);
    }
    KT_EXPECT_EQ(t, s.recv(rxbuf, sizeof(rxbuf)), -EAGAIN);

    const unsigned int offset = f.mcgrp_offset;
    KT_EXPECT_EQ(t, genl_unregister_family(&f), 0);
    for (unsigned int i = 0; i < 2; i++) {
        e = next_event(s);
        KT_EXPECT_EQ(t, e.cmd, CTRL_CMD_DELMCAST_GRP);
        KT_EXPECT_EQ(t, e.grp_id[0], offset + i);
    }
    e = next_event(s);
    KT_EXPECT_EQ(t, e.cmd, CTRL_CMD_DELFAMILY);
    KT_EXPECT_STREQ(t, e.name, "kt_announce");
    KT_EXPECT_EQ(t, s.recv(rxbuf, sizeof(rxbuf)), -EAGAIN);
}

// A family usable from every namespace, with one group.
const struct genl_multicast_group ns_groups[] = {{"ktest_ns"}};
struct genl_family ns_family;

void namespaces(ktest *t)
{
    struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KT_EXPECT(t, !IS_ERR(net));
    if (IS_ERR(net))
        return;
    KT_EXPECT(t, net->genl_sock != nullptr && net->genl_sock != init_net.genl_sock);
    family_init(&ns_family, "ktest_ns", 0, 0, true);
    KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&ns_family, noop_ops, 1, ns_groups, 1), 0);
    {
        nlsock s(t, net);
        if (!s.ok()) {
            put_net(net);
            return;
        }
        // The controller answers there; families not made for namespaces
        // are not there.
        KT_EXPECT_EQ(t, getfamily(s, "nlctrl").id, GENL_ID_CTRL);
        KT_EXPECT_EQ(t, getfamily(s, "ktest_ns").id, ns_family.id);
        KT_EXPECT_EQ(t, getfamily(s, "ktest_genl").error, -ENOENT);
        KT_EXPECT_EQ(t, getfamily(s, nullptr, static_cast<u16>(kt_family.id)).error, -ENOENT);
        genl_request r(static_cast<u16>(kt_family.id), 0, KT_CMD_ECHO, 1, 4);
        const int doits = hl.doit_calls;
        KT_EXPECT_EQ(t, ask(s, r), -ENOENT);
        KT_EXPECT_EQ(t, hl.doit_calls, doits);
        int listed = 0, parts = 0;
        genl_request d(GENL_ID_CTRL, NLM_F_DUMP, CTRL_CMD_GETFAMILY);
        KT_EXPECT_EQ(t, s.send(d.bytes, d.nlh.nlmsg_len), static_cast<int>(d.nlh.nlmsg_len));
        read_dump(t, s, GENL_ID_CTRL, &parts, [&](struct nlmsghdr *nlh) {
            family_info fi = {};
            parse_family(nlh, &fi);
            KT_EXPECT(t, strcmp(fi.name, "ktest_genl") != 0);
            listed++;
        });
        KT_EXPECT_EQ(t, listed, 3); // nlctrl, tcp_metrics (every namespace has it) and ktest_ns

        // A message to every namespace reaches a listener in the second
        // even though the initial one has none.
        KT_EXPECT_EQ(t, s.join(ns_family.mcgrp_offset), 0);
        KT_EXPECT(t, !netlink_has_listeners(init_net.genl_sock, ns_family.mcgrp_offset) ||
                         netlink_has_listeners(net->genl_sock, ns_family.mcgrp_offset));
        struct sk_buff *skb = genlmsg_new(8, GFP_KERNEL_CTX);
        KT_EXPECT(t, skb != nullptr);
        if (skb) {
            void *hdr = genlmsg_put(skb, 0, 99, &ns_family, 0, 1);
            KT_EXPECT(t, hdr != nullptr);
            genlmsg_end(skb, hdr);
            rcu_read_lock();
            const int err = genlmsg_multicast_allns(&ns_family, skb, 0, 0, GFP_ATOMIC_CTX);
            rcu_read_unlock();
            KT_EXPECT_EQ(t, err, 0);
            const int n = s.recv(rxbuf, sizeof(rxbuf));
            KT_EXPECT_EQ(t, n, NLMSG_HDRLEN + GENL_HDRLEN);
            KT_EXPECT_EQ(t, reinterpret_cast<struct nlmsghdr *>(rxbuf)->nlmsg_seq, 99);
        }
        // Nobody listening anywhere is -ESRCH.
        skb = genlmsg_new(8, GFP_KERNEL_CTX);
        if (skb) {
            void *hdr = genlmsg_put(skb, 0, 100, &ns_family, 0, 1);
            genlmsg_end(skb, hdr);
            rcu_read_lock();
            KT_EXPECT_EQ(t, genlmsg_multicast_allns(&kt_family, skb, 0, 1, GFP_ATOMIC_CTX), -ESRCH);
            rcu_read_unlock();
        }

        // Removing the family drops its members in every namespace.
        const unsigned int grp = ns_family.mcgrp_offset;
        KT_EXPECT(t, netlink_has_listeners(net->genl_sock, grp));
        KT_EXPECT_EQ(t, genl_unregister_family(&ns_family), 0);
        KT_EXPECT(t, !netlink_has_listeners(net->genl_sock, grp));
        KT_EXPECT(t, !netlink_has_listeners(init_net.genl_sock, grp));
    }
    put_net(net);
    net_ns_barrier();
}

// Buffers handed to a sender with a group it does not have are freed,
// not kept.
void bad_groups_free_the_buffer(ktest *t)
{
    struct sk_buff *skb = genlmsg_new(8, GFP_KERNEL_CTX);
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return;
    skb_get(skb);
    genl_notify(&kt_family, skb, &init_net, 0, 2, nullptr, GFP_KERNEL_CTX);
    KT_EXPECT_EQ(t, atomic_read(&skb->users), 1);
    skb_get(skb);
    rcu_read_lock();
    KT_EXPECT_EQ(t, genlmsg_multicast_allns(&kt_family, skb, 0, 7, GFP_ATOMIC_CTX), -EINVAL);
    rcu_read_unlock();
    KT_EXPECT_EQ(t, atomic_read(&skb->users), 1);
    kfree_skb(skb);

    // A notification in range reaches the group's member.
    nlsock s(t);
    if (!s.ok())
        return;
    KT_EXPECT_EQ(t, s.join(kt_family.mcgrp_offset + 1), 0);
    skb = genlmsg_new(8, GFP_KERNEL_CTX);
    if (!skb)
        return;
    void *hdr = genlmsg_put(skb, 0, 5, &kt_family, 0, KT_CMD_ECHO);
    genlmsg_end(skb, hdr);
    genl_notify(&kt_family, skb, &init_net, 0, 1, nullptr, GFP_KERNEL_CTX);
    KT_EXPECT_EQ(t, s.recv(rxbuf, sizeof(rxbuf)), NLMSG_HDRLEN + GENL_HDRLEN + 4);
}

void acpi_events(ktest *t)
{
    nlsock s(t);
    if (!s.ok())
        return;
    family_info fi = getfamily(s, "acpi_event");
    if (fi.error) {
        // ACPI off: no family, and events go nowhere.
        KT_EXPECT_EQ(t, fi.error, -ENOENT);
        KT_EXPECT_EQ(t, acpi_bus_generate_netlink_event("button/power", "PWRF", 0x80, 1), 0);
        return;
    }
    KT_EXPECT_EQ(t, s.join(fi.grp_id[0]), 0);
    KT_EXPECT_EQ(t, acpi_bus_generate_netlink_event("button/power", "PWRF", 0x80, 1), 0);
    KT_EXPECT_EQ(t, acpi_bus_generate_netlink_event("ac_adapter", "ACAD", 0x81, -2), 0);
    for (int i = 0; i < 2; i++) {
        const int n = s.recv(rxbuf, sizeof(rxbuf));
        const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(rxbuf);
        KT_EXPECT_EQ(t, n, NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN + 44);
        KT_EXPECT_EQ(t, nlh->nlmsg_type, fi.id);
        KT_EXPECT_EQ(t, nlh->nlmsg_pid, 0);
        static u32 first_seq;
        if (i == 0)
            first_seq = nlh->nlmsg_seq;
        else
            KT_EXPECT_EQ(t, nlh->nlmsg_seq, first_seq + 1);
        const struct genlmsghdr *g = static_cast<const struct genlmsghdr *>(nlmsg_data(nlh));
        KT_EXPECT_EQ(t, g->cmd, 1);
        KT_EXPECT_EQ(t, g->version, 1);
        const struct nlattr *a = nlmsg_find_attr(nlh, GENL_HDRLEN, 1);
        KT_EXPECT(t, a && nla_len(a) == 44);
        if (!a)
            return;
        const unsigned char *rec = static_cast<const unsigned char *>(nla_data(a));
        static const unsigned char zero[20] = {};
        u32 type, data;
        memcpy(&type, rec + 36, 4);
        memcpy(&data, rec + 40, 4);
        if (i == 0) {
            KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(rec), "button/power");
            KT_EXPECT(t, !memcmp(rec + 12, zero, 8));
            KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(rec + 20), "PWRF");
            KT_EXPECT(t, !memcmp(rec + 24, zero, 12));
            KT_EXPECT_EQ(t, type, 0x80);
            KT_EXPECT_EQ(t, data, 1);
        } else {
            KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(rec + 20), "ACAD");
            KT_EXPECT_EQ(t, type, 0x81);
            KT_EXPECT_EQ(t, data, 0xfffffffe);
        }
    }
}

// ---- several CPUs: requests while families come and go

struct churn_state {
    atomic_t rounds;
    int errors;
};

int churn_thread(void *arg)
{
    churn_state *cs = static_cast<churn_state *>(arg);
    static struct genl_family f;
    while (!kthread_should_stop()) {
        family_init(&f, "kt_churn");
        if (genl_register_family_with_ops_groups(&f, noop_ops, 1, kt_groups, 2) != 0)
            cs->errors++;
        else if (genl_unregister_family(&f) != 0)
            cs->errors++;
        atomic_inc(&cs->rounds);
        cond_resched();
    }
    return 0;
}

void requests_while_families_change(ktest *t)
{
    nlsock s(t);
    if (!s.ok())
        return;
    static churn_state cs;
    atomic_set(&cs.rounds, 0);
    cs.errors = 0;
    struct task_struct *k = kthread_run(churn_thread, &cs, "genl_churn");
    KT_EXPECT(t, !IS_ERR(k));
    if (IS_ERR(k))
        return;
    int answers = 0;
    for (int i = 0; i < 200 || atomic_read(&cs.rounds) < 20; i++) {
        family_info fi = getfamily(s, "nlctrl");
        if (fi.error == 0 && fi.id == GENL_ID_CTRL)
            answers++;
        family_info churn = getfamily(s, "kt_churn");
        KT_EXPECT(t, churn.error == 0 || churn.error == -ENOENT);
        int parts = 0;
        genl_request d(GENL_ID_CTRL, NLM_F_DUMP, CTRL_CMD_GETFAMILY);
        if (s.send(d.bytes, d.nlh.nlmsg_len) > 0)
            KT_EXPECT_EQ(t, read_dump(t, s, GENL_ID_CTRL, &parts, [](struct nlmsghdr *) {}), 0);
        if (i > 100000)
            break;
    }
    kthread_stop(k);
    KT_EXPECT_EQ(t, cs.errors, 0);
    KT_EXPECT(t, answers >= 200);
}

// The test family leaves last.
void family_goes(ktest *t)
{
    KT_EXPECT_EQ(t, genl_unregister_family(&kt_family), 0);
    nlsock s(t);
    if (!s.ok())
        return;
    KT_EXPECT_EQ(t, getfamily(s, "ktest_genl").error, -ENOENT);
    genl_request r(static_cast<u16>(kt_family.id), 0, KT_CMD_ECHO, 1, 4);
    KT_EXPECT_EQ(t, ask(s, r), -ENOENT);
}

// ---- kernel-object events on protocol 15

struct kobj_type uev_ktype = {};
void uev_release(struct kobject *kobj) { kfree(kobj); }

// The next event of a listener as text, NULs shown as '|'; empty for none.
int next_uevent(nlsock &s, char *text, size_t size)
{
    const int n = s.recv(rxbuf, sizeof(rxbuf));
    if (n <= 0 || static_cast<size_t>(n) >= size) {
        text[0] = 0;
        return n;
    }
    for (int i = 0; i < n; i++)
        text[i] = rxbuf[i] ? static_cast<char>(rxbuf[i]) : '|';
    text[n] = 0;
    return n;
}

// The next queued event that starts with prefix (other devices of the
// system may announce themselves meanwhile); empty text when none came.
void uevent_of(nlsock &s, const char *prefix, char *text, size_t size)
{
    while (next_uevent(s, text, size) > 0) {
        if (!strncmp(text, prefix, strlen(prefix)))
            return;
    }
    text[0] = 0;
}

void uevent_broadcast(ktest *t)
{
    nlsock s(t, &init_net, NETLINK_KOBJECT_UEVENT);
    if (!s.ok())
        return;
    KT_EXPECT_EQ(t, s.join(1), 0);

    struct kset *set = kset_create_and_add("ktest_uev_set", nullptr, nullptr);
    KT_EXPECT(t, set != nullptr);
    if (!set)
        return;
    uev_ktype.release = uev_release;
    auto *kobj = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL_CTX));
    kobj->kset = set;
    KT_EXPECT_EQ(t, kobject_init_and_add(kobj, &uev_ktype, nullptr, "ktest_uev"), 0);

    static char text[512];
    static const char add[] =
        "add@/ktest_uev_set/ktest_uev|ACTION=add|DEVPATH=/ktest_uev_set/ktest_uev|SUBSYSTEM=ktest_uev_set|SEQNUM=";
    KT_EXPECT_EQ(t, kobject_uevent(kobj, KOBJ_ADD), 0);
    const unsigned long long after_add = uevent_seqnum;
    uevent_of(s, "add@/ktest_uev_set/", text, sizeof(text));
    KT_EXPECT(t, !strncmp(text, add, sizeof(add) - 1));
    unsigned long long seq = simple_strtoull(text + sizeof(add) - 1, nullptr, 10);
    KT_EXPECT(t, seq > 0 && seq <= after_add);
    KT_EXPECT(t, strlen(text) > sizeof(add) && text[strlen(text) - 1] == '|');

    // Extra variables follow the object's own, before SEQNUM; the number
    // goes up.
    char extra[] = "KTEST=1";
    char *envp[] = {extra, nullptr};
    static const char change[] = "change@/ktest_uev_set/ktest_uev|ACTION=change|DEVPATH=/ktest_uev_set/ktest_uev|"
                                 "SUBSYSTEM=ktest_uev_set|KTEST=1|SEQNUM=";
    KT_EXPECT_EQ(t, kobject_uevent_env(kobj, KOBJ_CHANGE, envp), 0);
    uevent_of(s, "change@/ktest_uev_set/", text, sizeof(text));
    KT_EXPECT(t, !strncmp(text, change, sizeof(change) - 1));
    KT_EXPECT(t, simple_strtoull(text + sizeof(change) - 1, nullptr, 10) > seq);

    // A suppressed object sends nothing.
    kobj->uevent_suppress = 1;
    KT_EXPECT_EQ(t, kobject_uevent(kobj, KOBJ_CHANGE), 0);
    uevent_of(s, "change@/ktest_uev_set/", text, sizeof(text));
    KT_EXPECT_STREQ(t, text, "");
    kobj->uevent_suppress = 0;

    // A listener elsewhere hears untagged objects too; a device of another
    // namespace is announced in that namespace only.
    struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KT_EXPECT(t, !IS_ERR(net));
    if (!IS_ERR(net)) {
        {
            nlsock far(t, net, NETLINK_KOBJECT_UEVENT);
            KT_EXPECT_EQ(t, far.join(1), 0);
            KT_EXPECT_EQ(t, kobject_uevent(kobj, KOBJ_ONLINE), 0);
            uevent_of(s, "online@/ktest_uev_set/ktest_uev|", text, sizeof(text));
            KT_EXPECT(t, text[0] != 0);
            uevent_of(far, "online@/ktest_uev_set/ktest_uev|", text, sizeof(text));
            KT_EXPECT(t, text[0] != 0);

            struct net_device *dev = testeth_create_in(net, "ktu%d", 0);
            KT_EXPECT(t, dev != nullptr);
            if (dev) {
                uevent_of(far, "add@/devices/virtual/net/ktu0|", text, sizeof(text));
                KT_EXPECT(t, text[0] != 0);
                // Nothing of it reached the initial namespace's listener.
                while (next_uevent(s, text, sizeof(text)) > 0)
                    KT_EXPECT(t, !strstr(text, "ktu0"));
                testeth_destroy(dev);
            }
        }
        put_net(net);
        net_ns_barrier();
    }

    // The object's end answers its "add" with "remove".
    kobject_put(kobj);
    uevent_of(s, "remove@/ktest_uev_set/ktest_uev|ACTION=remove|", text, sizeof(text));
    KT_EXPECT(t, text[0] != 0);
    kset_unregister(set);
}

} // namespace

KTEST_SUITE(uevent_nl, KTEST_CASE(uevent_broadcast));

KTEST_SUITE(genl, KTEST_CASE(registry_numbers), KTEST_CASE(controller_answers), KTEST_CASE(dispatch_refusals),
            KTEST_CASE(doit_sees_the_request), KTEST_CASE(dumps), KTEST_CASE(announcements),
            KTEST_CASE(namespaces), KTEST_CASE(bad_groups_free_the_buffer), KTEST_CASE(acpi_events),
            KTEST_CASE(requests_while_families_change), KTEST_CASE(family_goes));
