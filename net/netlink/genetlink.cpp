// Generic netlink: the family registry, group numbering, request dispatch
// and the controller family "nlctrl".
//
// Locks: `cb_lock` is held for reading by every request and for writing
// by registration and removal, so no request runs while the registry
// changes; `genl_mutex` (genl_lock) serialises the handlers of families
// that are not parallel, and registration too.  Order: cb_lock, then
// genl_mutex, then the RTNL, then the netlink table.  The controller drops both around
// a module request.
//
// The multicast group count lives in the protocol's netlink table, which
// every namespace's generic socket shares: raising it through the initial
// namespace's socket raises it for all.  A group's members are cleared
// namespace by namespace.
#include <tovix/bitmap.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/genetlink.h>
#include <tovix/init.h>
#include <tovix/kmod.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rtnetlink.h>
#include <tovix/rwsem.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <uapi/tovix/socket.h>

namespace {

DEFINE_MUTEX(genl_mutex);
DECLARE_RWSEM(cb_lock);

// Fixed ids besides the controller's: the quota family's and the RAID
// controller family's.  The allocator never hands them out.
constexpr unsigned int GENL_ID_VFS_DQUOT = 17;
constexpr unsigned int GENL_ID_PMCRAID = 18;

// The family chains: 16, by id & 0xf, families appended at the tail.
constexpr unsigned int GENL_FAM_TAB_SIZE = 16;
constexpr unsigned int GENL_FAM_TAB_MASK = GENL_FAM_TAB_SIZE - 1;

#define GENL_CHAIN(n) LIST_HEAD_INIT(family_ht[n])
struct list_head family_ht[GENL_FAM_TAB_SIZE] = {
    GENL_CHAIN(0),  GENL_CHAIN(1),  GENL_CHAIN(2),  GENL_CHAIN(3),  GENL_CHAIN(4),  GENL_CHAIN(5),
    GENL_CHAIN(6),  GENL_CHAIN(7),  GENL_CHAIN(8),  GENL_CHAIN(9),  GENL_CHAIN(10), GENL_CHAIN(11),
    GENL_CHAIN(12), GENL_CHAIN(13), GENL_CHAIN(14), GENL_CHAIN(15),
};
#undef GENL_CHAIN

// Global multicast group numbers.  Taken from the start: 0 (never a
// group), 1 (the drop monitor "NET_DM"), 16 (the controller's "notify"),
// 17 and 18 (the two fixed-id families).  Grows by whole words; the first
// growth leaves the static word behind.
bitmap_word mc_group_start = 0x3 | (1u << GENL_ID_CTRL) | (1u << GENL_ID_VFS_DQUOT) | (1u << GENL_ID_PMCRAID);
bitmap_word *mc_groups = &mc_group_start;
unsigned int mc_groups_longs = 1;

// The id allocator's rover; it only moves on when the id it points at is
// taken, so the first family asking for an id gets the first free one
// after the controller's.
unsigned int id_gen_idx = GENL_MIN_ID;

inline struct list_head *genl_family_chain(unsigned int id) { return &family_ht[id & GENL_FAM_TAB_MASK]; }

void genl_lock_all()
{
    down_write(&cb_lock);
    genl_lock();
}

void genl_unlock_all()
{
    genl_unlock();
    up_write(&cb_lock);
}

struct genl_family *genl_family_find_byid(unsigned int id)
{
    struct genl_family *f;
    list_for_each_entry(f, genl_family_chain(id), family_list) {
        if (f->id == id)
            return f;
    }
    return nullptr;
}

struct genl_family *genl_family_find_byname(const char *name)
{
    for (unsigned int i = 0; i < GENL_FAM_TAB_SIZE; i++) {
        struct genl_family *f;
        list_for_each_entry(f, genl_family_chain(i), family_list) {
            if (strcmp(f->name, name) == 0)
                return f;
        }
    }
    return nullptr;
}

const struct genl_ops *genl_get_cmd(u8 cmd, const struct genl_family *family)
{
    for (unsigned int i = 0; i < family->n_ops; i++) {
        if (family->ops[i].cmd == cmd)
            return &family->ops[i];
    }
    return nullptr;
}

// Next free id from the rover, or 0 when all 1008 are taken.
unsigned int genl_generate_id()
{
    for (unsigned int i = 0; i <= GENL_MAX_ID - GENL_MIN_ID; i++) {
        if (id_gen_idx != GENL_ID_VFS_DQUOT && id_gen_idx != GENL_ID_PMCRAID && !genl_family_find_byid(id_gen_idx))
            return id_gen_idx;
        if (++id_gen_idx > GENL_MAX_ID)
            id_gen_idx = GENL_MIN_ID;
    }
    return 0;
}

// First fit of n free group numbers, growing the map until the run lies
// inside it; the run's bits are set.  Caller holds genl_lock_all().
int genl_allocate_reserve_groups(unsigned int n_groups, unsigned int *first_id)
{
    unsigned int id = 0;
    for (;;) {
        const unsigned int nbits = mc_groups_longs * BITMAP_WORD_BITS;
        id = static_cast<unsigned int>(find_next_zero_bit(mc_groups, nbits, id));
        bool fits = true;
        for (unsigned int i = id; i < id + n_groups && i < nbits; i++) {
            if (test_bit(i, mc_groups)) {
                id = i;
                fits = false;
                break;
            }
        }
        if (!fits)
            continue;
        if (id + n_groups > nbits) {
            const unsigned int new_longs = mc_groups_longs + BITS_TO_LONGS(n_groups);
            bitmap_word *grown;
            if (mc_groups == &mc_group_start) {
                grown = static_cast<bitmap_word *>(kzalloc(new_longs * sizeof(bitmap_word), GFP_KERNEL_CTX));
                if (!grown)
                    return -ENOMEM;
                grown[0] = mc_group_start;
            } else {
                grown = static_cast<bitmap_word *>(krealloc(mc_groups, new_longs * sizeof(bitmap_word), GFP_KERNEL_CTX));
                if (!grown)
                    return -ENOMEM;
                for (unsigned int w = mc_groups_longs; w < new_longs; w++)
                    grown[w] = 0;
            }
            mc_groups = grown;
            mc_groups_longs = new_longs;
            // The run may start further on in the grown map.
            continue;
        }
        break;
    }
    for (unsigned int i = id; i < id + n_groups; i++)
        set_bit(i, mc_groups);
    *first_id = id;
    return 0;
}

extern struct genl_family genl_ctrl;

// Checks the group names and numbers the family's groups.  Caller holds
// genl_lock_all().
int genl_validate_assign_mc_groups(struct genl_family *family)
{
    const unsigned int n_groups = family->n_mcgrps;
    if (!n_groups)
        return 0;
    for (unsigned int i = 0; i < n_groups; i++) {
        const struct genl_multicast_group *grp = &family->mcgrps[i];
        if (WARN_ON(grp->name[0] == '\0'))
            return -EINVAL;
        if (WARN_ON(memchr(grp->name, '\0', GENL_NAMSIZ) == nullptr))
            return -EINVAL;
    }

    unsigned int first_id;
    bool allocated = false;
    if (family == &genl_ctrl) {
        first_id = GENL_ID_CTRL;
        BUG_ON(n_groups != 1);
    } else if (strcmp(family->name, "NET_DM") == 0) {
        first_id = 1;
        BUG_ON(n_groups != 1);
    } else if (family->id == GENL_ID_VFS_DQUOT || family->id == GENL_ID_PMCRAID) {
        first_id = family->id;
        BUG_ON(n_groups != 1);
    } else {
        int err = genl_allocate_reserve_groups(n_groups, &first_id);
        if (err)
            return err;
        allocated = true;
    }
    family->mcgrp_offset = first_id;

    // The controller registers before any socket exists.
    if (!init_net.genl_sock)
        return 0;
    int err = netlink_change_ngroups(init_net.genl_sock, mc_groups_longs * BITMAP_WORD_BITS);
    if (err && allocated) {
        for (unsigned int i = 0; i < n_groups; i++)
            clear_bit(first_id + i, mc_groups);
    }
    return err;
}

int genl_validate_ops(const struct genl_family *family)
{
    const struct genl_ops *ops = family->ops;
    const unsigned int n_ops = family->n_ops;
    if (WARN_ON(n_ops && !ops))
        return -EINVAL;
    for (unsigned int i = 0; i < n_ops; i++) {
        if (!ops[i].dumpit && !ops[i].doit)
            return -EINVAL;
        for (unsigned int j = i + 1; j < n_ops; j++) {
            if (ops[i].cmd == ops[j].cmd)
                return -EINVAL;
        }
    }
    return 0;
}

// ---- The controller's messages.

// One group's nest inside CTRL_ATTR_MCAST_GROUPS: its number and name.
int put_mcgrp(struct sk_buff *skb, int index, u32 id, const char *name)
{
    struct nlattr *nest = nla_nest_start(skb, index);
    if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, id) || nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, name))
        return -EMSGSIZE;
    nla_nest_end(skb, nest);
    return 0;
}

int ctrl_fill_info(struct genl_family *family, u32 portid, u32 seq, u32 flags, struct sk_buff *skb, u8 cmd)
{
    void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, static_cast<int>(flags), cmd);
    if (!hdr)
        return -EMSGSIZE;

    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, static_cast<u16>(family->id)) ||
        nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
        nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
        nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
        goto nla_put_failure;

    if (family->n_ops) {
        struct nlattr *nla_ops = nla_nest_start(skb, CTRL_ATTR_OPS);
        if (!nla_ops)
            goto nla_put_failure;
        for (unsigned int i = 0; i < family->n_ops; i++) {
            const struct genl_ops *ops = &family->ops[i];
            u32 op_flags = ops->flags;
            if (ops->dumpit)
                op_flags |= GENL_CMD_CAP_DUMP;
            if (ops->doit)
                op_flags |= GENL_CMD_CAP_DO;
            if (ops->policy)
                op_flags |= GENL_CMD_CAP_HASPOL;
            struct nlattr *nest = nla_nest_start(skb, static_cast<int>(i + 1));
            if (!nest)
                goto nla_put_failure;
            if (nla_put_u32(skb, CTRL_ATTR_OP_ID, ops->cmd) || nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, op_flags))
                goto nla_put_failure;
            nla_nest_end(skb, nest);
        }
        nla_nest_end(skb, nla_ops);
    }

    if (family->n_mcgrps) {
        struct nlattr *nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
        if (!nla_grps)
            goto nla_put_failure;
        for (unsigned int i = 0; i < family->n_mcgrps; i++) {
            if (put_mcgrp(skb, static_cast<int>(i + 1), family->mcgrp_offset + i, family->mcgrps[i].name))
                goto nla_put_failure;
        }
        nla_nest_end(skb, nla_grps);
    }

    genlmsg_end(skb, hdr);
    return 0;

nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

int ctrl_fill_mcgrp_info(struct genl_family *family, const struct genl_multicast_group *grp, unsigned int grp_id,
                         u32 portid, u32 seq, u32 flags, struct sk_buff *skb, u8 cmd)
{
    void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, static_cast<int>(flags), cmd);
    if (!hdr)
        return -EMSGSIZE;

    struct nlattr *nla_grps;
    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, static_cast<u16>(family->id)))
        goto nla_put_failure;
    nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
    if (!nla_grps || put_mcgrp(skb, 1, grp_id, grp->name))
        goto nla_put_failure;
    nla_nest_end(skb, nla_grps);

    genlmsg_end(skb, hdr);
    return 0;

nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

struct sk_buff *ctrl_build_family_msg(struct genl_family *family, u32 portid, u32 seq, u8 cmd)
{
    struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL_CTX);
    if (!skb)
        return static_cast<struct sk_buff *>(ERR_PTR(-ENOBUFS));
    int err = ctrl_fill_info(family, portid, seq, 0, skb, cmd);
    if (err < 0) {
        nlmsg_free(skb);
        return static_cast<struct sk_buff *>(ERR_PTR(err));
    }
    return skb;
}

struct sk_buff *ctrl_build_mcgrp_msg(struct genl_family *family, const struct genl_multicast_group *grp,
                                     unsigned int grp_id, u32 portid, u32 seq, u8 cmd)
{
    struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL_CTX);
    if (!skb)
        return static_cast<struct sk_buff *>(ERR_PTR(-ENOBUFS));
    int err = ctrl_fill_mcgrp_info(family, grp, grp_id, portid, seq, 0, skb, cmd);
    if (err < 0) {
        nlmsg_free(skb);
        return static_cast<struct sk_buff *>(ERR_PTR(err));
    }
    return skb;
}

// Announces a family or group coming or going on the controller's group.
int genl_ctrl_event(int event, struct genl_family *family, const struct genl_multicast_group *grp,
                    unsigned int grp_id)
{
    if (!init_net.genl_sock)
        return 0;

    struct sk_buff *msg;
    switch (event) {
    case CTRL_CMD_NEWFAMILY:
    case CTRL_CMD_DELFAMILY:
        WARN_ON(grp);
        msg = ctrl_build_family_msg(family, 0, 0, static_cast<u8>(event));
        break;
    case CTRL_CMD_NEWMCAST_GRP:
    case CTRL_CMD_DELMCAST_GRP:
        BUG_ON(!grp);
        msg = ctrl_build_mcgrp_msg(family, grp, grp_id, 0, 0, static_cast<u8>(event));
        break;
    default:
        return -EINVAL;
    }
    if (IS_ERR(msg))
        return static_cast<int>(PTR_ERR(msg));

    if (!family->netnsok)
        return genlmsg_multicast_netns(&genl_ctrl, &init_net, msg, 0, 0, GFP_KERNEL_CTX);
    rcu_read_lock();
    int err = genlmsg_multicast_allns(&genl_ctrl, msg, 0, 0, GFP_ATOMIC_CTX);
    rcu_read_unlock();
    return err;
}

// Every namespace's members of a group leave it.  The namespace list is
// steady under the RTNL (taken after the generic netlink locks).
void genl_clear_group_members(unsigned int grp_id)
{
    rtnl_lock();
    netlink_table_grab();
    struct net *net;
    for_each_net(net) {
        if (net->genl_sock)
            __netlink_clear_multicast_users(net->genl_sock, grp_id);
    }
    netlink_table_ungrab();
    rtnl_unlock();
}

// Removes the family's groups: subscribers leave, numbers go back (group
// 1 stays taken), and each removal is announced.  Caller holds
// genl_lock_all().
void genl_unregister_mc_groups(struct genl_family *family)
{
    for (unsigned int i = 0; i < family->n_mcgrps; i++) {
        const unsigned int grp_id = family->mcgrp_offset + i;
        genl_clear_group_members(grp_id);
        if (grp_id != 1)
            clear_bit(grp_id, mc_groups);
        genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, family, &family->mcgrps[i], grp_id);
    }
}

// ---- Requests.

int genl_lock_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
    const struct genl_ops *ops = static_cast<const struct genl_ops *>(cb->data);
    genl_lock();
    int rc = ops->dumpit(skb, cb);
    genl_unlock();
    return rc;
}

int genl_lock_done(struct netlink_callback *cb)
{
    const struct genl_ops *ops = static_cast<const struct genl_ops *>(cb->data);
    int rc = 0;
    if (ops->done) {
        genl_lock();
        rc = ops->done(cb);
        genl_unlock();
    }
    return rc;
}

int genl_family_rcv_msg(struct genl_family *family, struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);

    // Families not made for namespaces answer the initial one only.
    if (!family->netnsok && !net_eq(net, &init_net))
        return -ENOENT;

    const int hdrlen = GENL_HDRLEN + static_cast<int>(family->hdrsize);
    if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(hdrlen)))
        return -EINVAL;

    struct genlmsghdr *hdr = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
    const struct genl_ops *ops = genl_get_cmd(hdr->cmd, family);
    if (!ops)
        return -EOPNOTSUPP;

    if ((ops->flags & GENL_ADMIN_PERM) && !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;

    if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
        if (!ops->dumpit)
            return -EOPNOTSUPP;
        struct netlink_dump_control c = {};
        c.module = family->module;
        if (family->parallel_ops) {
            c.dump = ops->dumpit;
            c.done = ops->done;
            return netlink_dump_start(net->genl_sock, skb, nlh, &c);
        }
        // The dump's first step takes genl_lock itself.
        c.data = const_cast<struct genl_ops *>(ops);
        c.dump = genl_lock_dumpit;
        if (ops->done)
            c.done = genl_lock_done;
        genl_unlock();
        int rc = netlink_dump_start(net->genl_sock, skb, nlh, &c);
        genl_lock();
        return rc;
    }

    if (!ops->doit)
        return -EOPNOTSUPP;

    struct nlattr **attrbuf = nullptr;
    if (family->maxattr && family->parallel_ops) {
        attrbuf = static_cast<struct nlattr **>(kmalloc((family->maxattr + 1) * sizeof(struct nlattr *), GFP_KERNEL_CTX));
        if (!attrbuf)
            return -ENOMEM;
    } else {
        attrbuf = family->attrbuf;
    }

    int err = 0;
    if (attrbuf) {
        err = nlmsg_parse(nlh, hdrlen, attrbuf, static_cast<int>(family->maxattr), ops->policy);
        if (err < 0)
            goto out;
    }

    {
        struct genl_info info = {};
        info.snd_seq = nlh->nlmsg_seq;
        info.snd_portid = NETLINK_CB(skb).portid;
        info.nlhdr = nlh;
        info.genlhdr = hdr;
        info.userhdr = reinterpret_cast<char *>(hdr) + GENL_HDRLEN;
        info.attrs = attrbuf;
        info._net = net;
        info.dst_sk = skb->sk;

        if (family->pre_doit) {
            err = family->pre_doit(ops, skb, &info);
            if (err)
                goto out;
        }
        err = ops->doit(skb, &info);
        if (family->post_doit)
            family->post_doit(ops, skb, &info);
    }

out:
    if (family->parallel_ops)
        kfree(attrbuf);
    return err;
}

int genl_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct genl_family *family = genl_family_find_byid(nlh->nlmsg_type);
    if (!family)
        return -ENOENT;
    if (!family->parallel_ops)
        genl_lock();
    int err = genl_family_rcv_msg(family, skb, nlh);
    if (!family->parallel_ops)
        genl_unlock();
    return err;
}

void genl_rcv(struct sk_buff *skb)
{
    down_read(&cb_lock);
    netlink_rcv_skb(skb, &genl_rcv_msg);
    up_read(&cb_lock);
}

// ---- The controller family.

int ctrl_dumpfamily(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    unsigned int i = static_cast<unsigned int>(cb->args[0]);
    long fams_to_skip = cb->args[1];
    long n = 0;

    // The cursor is (chain, position in it); the message that did not
    // fit is the first one written in the next part.
    for (; i < GENL_FAM_TAB_SIZE; i++) {
        n = 0;
        struct genl_family *rt;
        list_for_each_entry(rt, genl_family_chain(i), family_list) {
            if (!rt->netnsok && !net_eq(net, &init_net))
                continue;
            if (++n < fams_to_skip)
                continue;
            if (ctrl_fill_info(rt, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
                               CTRL_CMD_NEWFAMILY) < 0)
                goto out;
        }
        fams_to_skip = 0;
    }
out:
    cb->args[0] = static_cast<long>(i);
    cb->args[1] = n;
    return static_cast<int>(skb->len);
}

int ctrl_getfamily(struct sk_buff *, struct genl_info *info)
{
    struct genl_family *res = nullptr;
    int err = -EINVAL;

    if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
        res = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
        err = -ENOENT;
    }
    if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
        const char *name = static_cast<const char *>(nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]));
        res = genl_family_find_byname(name);
        if (!res) {
            // The module may register it; the request must not hold the
            // locks its registration takes.
            genl_unlock();
            up_read(&cb_lock);
            request_module("net-pf-%d-proto-%d-family-%s", PF_NETLINK, NETLINK_GENERIC, name);
            down_read(&cb_lock);
            genl_lock();
            res = genl_family_find_byname(name);
        }
        err = -ENOENT;
    }
    if (!res)
        return err;

    if (!res->netnsok && !net_eq(genl_info_net(info), &init_net))
        return -ENOENT;

    struct sk_buff *msg = ctrl_build_family_msg(res, info->snd_portid, info->snd_seq, CTRL_CMD_NEWFAMILY);
    if (IS_ERR(msg))
        return static_cast<int>(PTR_ERR(msg));
    return genlmsg_reply(msg, info);
}

constexpr struct nla_policy ctrl_policy[CTRL_ATTR_MAX + 1] = {
    [CTRL_ATTR_UNSPEC] = {},
    [CTRL_ATTR_FAMILY_ID] = {NLA_U16, 0},
    [CTRL_ATTR_FAMILY_NAME] = {NLA_NUL_STRING, GENL_NAMSIZ - 1},
};

const struct genl_ops genl_ctrl_ops[] = {
    {
        .policy = ctrl_policy,
        .doit = ctrl_getfamily,
        .dumpit = ctrl_dumpfamily,
        .done = nullptr,
        .cmd = CTRL_CMD_GETFAMILY,
        .internal_flags = 0,
        .flags = 0,
    },
};

const struct genl_multicast_group genl_ctrl_groups[] = {
    {"notify"},
};

struct genl_family genl_ctrl = {
    .id = GENL_ID_CTRL,
    .hdrsize = 0,
    .name = "nlctrl",
    .version = 0x2,
    .maxattr = CTRL_ATTR_MAX,
    .netnsok = true,
    .parallel_ops = false,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .attrbuf = nullptr,
    .ops = nullptr,
    .mcgrps = nullptr,
    .n_ops = 0,
    .n_mcgrps = 0,
    .mcgrp_offset = 0,
    .family_list = {},
    .module = nullptr,
};

// ---- Namespaces.

int genl_pernet_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {};
    cfg.input = genl_rcv;
    cfg.flags = NL_CFG_F_NONROOT_RECV;

    net->genl_sock = netlink_kernel_create(net, NETLINK_GENERIC, &cfg);
    if (!net->genl_sock && net_eq(net, &init_net))
        panic("GENL: Cannot initialize generic netlink\n");
    if (!net->genl_sock)
        return -ENOMEM;
    return 0;
}

void genl_pernet_exit(struct net *net)
{
    netlink_kernel_release(net->genl_sock);
    net->genl_sock = nullptr;
}

struct pernet_operations genl_pernet_ops = {
    .init = genl_pernet_init,
    .exit = genl_pernet_exit,
};

int __init genl_init(void)
{
    int err = genl_register_family_with_ops_groups(&genl_ctrl, genl_ctrl_ops, genl_ctrl_groups);
    if (err < 0)
        panic("GENL: Cannot register controller: %d\n", err);
    err = register_pernet_subsys(&genl_pernet_ops);
    if (err)
        panic("GENL: Cannot register controller: %d\n", err);
    return 0;
}
subsys_initcall(genl_init);

} // namespace

extern "C" {

void genl_lock(void) { mutex_lock(&genl_mutex); }

void genl_unlock(void) { mutex_unlock(&genl_mutex); }

int __genl_register_family(struct genl_family *family)
{
    if ((family->id && family->id < GENL_MIN_ID) || family->id > GENL_MAX_ID)
        return -EINVAL;
    int err = genl_validate_ops(family);
    if (err)
        return err;

    const unsigned int asked_id = family->id;
    genl_lock_all();

    if (genl_family_find_byname(family->name)) {
        err = -EEXIST;
        goto errout_locked;
    }

    if (family->id == GENL_ID_GENERATE) {
        const unsigned int newid = genl_generate_id();
        if (!newid) {
            err = -ENOMEM;
            goto errout_locked;
        }
        family->id = newid;
    } else if (genl_family_find_byid(family->id)) {
        err = -EEXIST;
        goto errout_locked;
    }

    if (family->maxattr && !family->parallel_ops) {
        family->attrbuf =
            static_cast<struct nlattr **>(kmalloc((family->maxattr + 1) * sizeof(struct nlattr *), GFP_KERNEL_CTX));
        if (!family->attrbuf) {
            err = -ENOMEM;
            goto errout_id;
        }
    } else {
        family->attrbuf = nullptr;
    }

    err = genl_validate_assign_mc_groups(family);
    if (err)
        goto errout_free;

    list_add_tail(&family->family_list, genl_family_chain(family->id));
    genl_unlock_all();

    genl_ctrl_event(CTRL_CMD_NEWFAMILY, family, nullptr, 0);
    for (unsigned int i = 0; i < family->n_mcgrps; i++)
        genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, family, &family->mcgrps[i], family->mcgrp_offset + i);
    return 0;

errout_free:
    kfree(family->attrbuf);
    family->attrbuf = nullptr;
errout_id:
    // A failed registration leaves the record as the caller filled it.
    family->id = asked_id;
errout_locked:
    genl_unlock_all();
    return err;
}

int genl_unregister_family(struct genl_family *family)
{
    genl_lock_all();
    struct genl_family *rc;
    list_for_each_entry(rc, genl_family_chain(family->id), family_list) {
        if (rc != family || family->id != rc->id || strcmp(rc->name, family->name) != 0)
            continue;
        // Only a registered family's group numbers are its to give back.
        genl_unregister_mc_groups(family);
        list_del(&rc->family_list);
        family->n_ops = 0;
        genl_unlock_all();

        kfree(family->attrbuf);
        family->attrbuf = nullptr;
        genl_ctrl_event(CTRL_CMD_DELFAMILY, family, nullptr, 0);
        return 0;
    }
    genl_unlock_all();
    return -ENOENT;
}

void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, struct genl_family *family, int flags, u8 cmd)
{
    struct nlmsghdr *nlh =
        nlmsg_put(skb, portid, seq, static_cast<int>(family->id), GENL_HDRLEN + static_cast<int>(family->hdrsize), flags);
    if (!nlh)
        return nullptr;
    struct genlmsghdr *hdr = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
    hdr->cmd = cmd;
    hdr->version = static_cast<u8>(family->version);
    hdr->reserved = 0;
    return reinterpret_cast<char *>(hdr) + GENL_HDRLEN;
}

struct sk_buff *genlmsg_new_unicast(size_t payload, struct genl_info *info, gfp_t flags)
{
    return netlink_alloc_skb(info->dst_sk, nlmsg_total_size(genlmsg_total_size(static_cast<int>(payload))),
                             info->snd_portid, flags);
}

int genlmsg_multicast_allns(struct genl_family *family, struct sk_buff *skb, u32 portid, unsigned int group,
                            gfp_t flags)
{
    if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    group = family->mcgrp_offset + group;

    // Every namespace gets the message: one without listeners answers
    // -ESRCH and must not keep it from the others.  The result is the
    // first failed delivery's, else 0 when some namespace listened.
    struct sock *prev = nullptr;
    int first_err = 0;
    bool delivered = false;
    auto note = [&](int r) {
        if (r >= 0)
            delivered = true;
        else if (r != -ESRCH && !first_err)
            first_err = r;
    };
    struct net *net;
    for_each_net_rcu(net) {
        if (!net->genl_sock)
            continue;
        if (prev) {
            struct sk_buff *tmp = skb_clone(skb, flags);
            if (!tmp) {
                kfree_skb(skb);
                return -ENOMEM;
            }
            note(nlmsg_multicast(prev, tmp, portid, group, flags));
        }
        prev = net->genl_sock;
    }
    if (prev)
        note(nlmsg_multicast(prev, skb, portid, group, flags));
    else
        kfree_skb(skb);
    if (first_err)
        return first_err;
    return delivered ? 0 : -ESRCH;
}

int genlmsg_multicast_netns(struct genl_family *family, struct net *net, struct sk_buff *skb, u32 portid,
                            unsigned int group, gfp_t flags)
{
    if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
        nlmsg_free(skb);
        return -EINVAL;
    }
    return nlmsg_multicast(net->genl_sock, skb, portid, family->mcgrp_offset + group, flags);
}

void genl_notify(struct genl_family *family, struct sk_buff *skb, struct net *net, u32 portid, u32 group,
                 struct nlmsghdr *nlh, gfp_t flags)
{
    if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
        kfree_skb(skb);
        return;
    }
    const int report = nlh ? (nlh->nlmsg_flags & NLM_F_ECHO) != 0 : 0;
    nlmsg_notify(net->genl_sock, skb, portid, family->mcgrp_offset + group, report, flags);
}

} // extern "C"
