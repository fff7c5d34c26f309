// Extended matches: the registry of match kinds, and the trees filters
// keep of them: validation of a tree's attributes, evaluation over a
// packet, the dump back into a message and destruction.
//
// A tree is a flat array of matches joined by relations (and, or, end);
// a container stands for the sequence that starts at a later index, so
// trees have no cycles and evaluation needs only a small stack of the
// containers it entered.  Validation runs under the RTNL (an unknown kind
// is asked of the module loader with it dropped); evaluation runs on the
// classification path and never sleeps.
#include <tovix/errno.h>
#include <tovix/kmod.h>
#include <tovix/module.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/nlattr.h>
#include <tovix/pkt_cls.h>
#include <tovix/printk.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>

namespace {

LIST_HEAD(ematch_ops);
DEFINE_RWLOCK(ematch_mod_lock);

struct tcf_ematch *tcf_em_get_match(struct tcf_ematch_tree *tree, int index) { return &tree->matches[index]; }

struct net *tcf_proto_net(const struct tcf_proto *tp)
{
    return tp && tp->q && tp->q->dev_queue ? dev_net(tp->q->dev_queue->dev) : nullptr;
}

int tcf_em_validate(struct tcf_proto *tp, const struct tcf_ematch_tree_hdr *tree_hdr, struct tcf_ematch *em,
                    struct nlattr *nla, int idx)
{
    struct tcf_ematch_hdr em_hdr;
    memcpy(&em_hdr, nla_data(nla), sizeof(em_hdr));
    int data_len = nla_len(nla) - (int)sizeof(em_hdr);
    unsigned char *data = (unsigned char *)nla_data(nla) + sizeof(em_hdr);

    if (!TCF_EM_REL_VALID(em_hdr.flags))
        return -EINVAL;

    if (em_hdr.kind == TCF_EM_CONTAINER) {
        u32 ref;
        if (data_len < (int)sizeof(ref))
            return -EINVAL;
        memcpy(&ref, data, sizeof(ref));
        // Only forward jumps: a tree cannot loop back into itself.
        if (ref >= tree_hdr->nmatches || ref <= (u32)idx)
            return -EINVAL;
        em->data = ref;
    } else {
        em->ops = tcf_em_lookup(em_hdr.kind);
        if (!em->ops) {
            rtnl_unlock();
            request_module("ematch-kind-%u", em_hdr.kind);
            rtnl_lock();
            const struct tcf_ematch_ops *ops = tcf_em_lookup(em_hdr.kind);
            if (ops) {
                // Loaded meanwhile: the caller replays the whole request.
                module_put(ops->owner);
                return -EAGAIN;
            }
            return -ENOENT;
        }
        int err = 0;
        if (em->ops->datalen && data_len < em->ops->datalen) {
            err = -EINVAL;
        } else if (em->ops->change) {
            err = em->ops->change(tcf_proto_net(tp), data, data_len, em);
        } else if (data_len > 0) {
            if (em_hdr.flags & TCF_EM_SIMPLE) {
                u32 v;
                if (data_len < (int)sizeof(v)) {
                    err = -EINVAL;
                } else {
                    memcpy(&v, data, sizeof(v));
                    em->data = v;
                }
            } else {
                void *v = kmemdup(data, (size_t)data_len, GFP_KERNEL_CTX);
                if (!v)
                    err = -ENOBUFS;
                else
                    em->data = (unsigned long)v;
            }
        }
        if (err < 0) {
            // This match holds nothing yet but its kind.
            module_put(em->ops->owner);
            em->ops = nullptr;
            em->data = 0;
            return err;
        }
    }
    em->matchid = em_hdr.matchid;
    em->flags = em_hdr.flags;
    em->datalen = (unsigned int)(data_len > 0 ? data_len : 0);
    return 0;
}

const struct nla_policy em_policy[TCA_EMATCH_TREE_MAX + 1] = {
    [TCA_EMATCH_TREE_UNSPEC] = {},
    [TCA_EMATCH_TREE_HDR] = {.type = NLA_UNSPEC, .len = sizeof(struct tcf_ematch_tree_hdr)},
    [TCA_EMATCH_TREE_LIST] = {.type = NLA_NESTED, .len = 0},
};

int tcf_em_match(struct sk_buff *skb, struct tcf_ematch *em, struct tcf_pkt_info *info)
{
    int r = em->ops->match(skb, em, info);
    return tcf_em_is_inverted(em) ? !r : r;
}

} // namespace

extern "C" {

struct tcf_ematch_ops *tcf_em_lookup(u16 kind)
{
    struct tcf_ematch_ops *e;
    read_lock(&ematch_mod_lock);
    list_for_each_entry(e, &ematch_ops, link) {
        if (e->kind == kind) {
            struct tcf_ematch_ops *found = try_module_get(e->owner) ? e : nullptr;
            read_unlock(&ematch_mod_lock);
            return found;
        }
    }
    read_unlock(&ematch_mod_lock);
    return nullptr;
}

int tcf_em_register(struct tcf_ematch_ops *ops)
{
    if (!ops->match)
        return -EINVAL;
    write_lock(&ematch_mod_lock);
    struct tcf_ematch_ops *e;
    list_for_each_entry(e, &ematch_ops, link) {
        if (e->kind == ops->kind) {
            write_unlock(&ematch_mod_lock);
            return -EEXIST;
        }
    }
    list_add_tail(&ops->link, &ematch_ops);
    write_unlock(&ematch_mod_lock);
    return 0;
}

void tcf_em_unregister(struct tcf_ematch_ops *ops)
{
    write_lock(&ematch_mod_lock);
    list_del(&ops->link);
    write_unlock(&ematch_mod_lock);
}

int tcf_em_tree_validate(struct tcf_proto *tp, struct nlattr *nla, struct tcf_ematch_tree *tree)
{
    memset(tree, 0, sizeof(*tree));
    if (!nla)
        return 0;
    struct nlattr *tb[TCA_EMATCH_TREE_MAX + 1];
    int err = nla_parse_nested(tb, TCA_EMATCH_TREE_MAX, nla, em_policy);
    if (err < 0)
        return err;
    struct nlattr *rt_hdr = tb[TCA_EMATCH_TREE_HDR];
    struct nlattr *rt_list = tb[TCA_EMATCH_TREE_LIST];
    if (!rt_hdr || !rt_list)
        return -EINVAL;
    memcpy(&tree->hdr, nla_data(rt_hdr), sizeof(tree->hdr));
    unsigned int n = tree->hdr.nmatches;
    // One entry at least, so that an empty tree still owns an array.
    tree->matches = (struct tcf_ematch *)kzalloc((n ? n : 1) * sizeof(struct tcf_ematch), GFP_KERNEL_CTX);
    if (!tree->matches)
        return -EINVAL;

    struct nlattr *rt_match = (struct nlattr *)nla_data(rt_list);
    int list_len = nla_len(rt_list);
    unsigned int idx;
    for (idx = 0; nla_ok(rt_match, list_len); idx++) {
        err = -EINVAL;
        if (rt_match->nla_type != idx + 1 || idx >= n ||
            nla_len(rt_match) < (int)sizeof(struct tcf_ematch_hdr))
            goto abort;
        err = tcf_em_validate(tp, &tree->hdr, tcf_em_get_match(tree, (int)idx), rt_match, (int)idx);
        if (err < 0)
            goto abort;
        rt_match = nla_next(rt_match, &list_len);
    }
    if (idx != n) {
        err = -EINVAL;
        goto abort;
    }
    return 0;

abort:
    tcf_em_tree_destroy(tp, tree);
    return err;
}

void tcf_em_tree_destroy(struct tcf_proto *, struct tcf_ematch_tree *tree)
{
    if (!tree->matches)
        return;
    for (unsigned int i = 0; i < tree->hdr.nmatches; i++) {
        struct tcf_ematch *em = tcf_em_get_match(tree, (int)i);
        if (!em->ops)
            continue;
        if (em->ops->destroy)
            em->ops->destroy(em);
        else if (!tcf_em_is_simple(em))
            kfree((void *)em->data);
        module_put(em->ops->owner);
    }
    tree->hdr.nmatches = 0;
    kfree(tree->matches);
    tree->matches = nullptr;
}

int tcf_em_tree_dump(struct sk_buff *skb, struct tcf_ematch_tree *tree, int tlv)
{
    struct nlattr *top_start = nla_nest_start(skb, tlv);
    if (!top_start)
        return -1;
    if (nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(tree->hdr), &tree->hdr))
        return -1;
    struct nlattr *list_start = nla_nest_start(skb, TCA_EMATCH_TREE_LIST);
    if (!list_start)
        return -1;
    for (unsigned int i = 0; i < tree->hdr.nmatches; i++) {
        struct tcf_ematch *em = tcf_em_get_match(tree, (int)i);
        struct nlattr *match_start = (struct nlattr *)skb_tail_pointer(skb);
        struct tcf_ematch_hdr em_hdr = {};
        em_hdr.kind = em->ops ? (u16)em->ops->kind : (u16)TCF_EM_CONTAINER;
        em_hdr.matchid = em->matchid;
        em_hdr.flags = em->flags;
        if (nla_put(skb, (int)i + 1, sizeof(em_hdr), &em_hdr))
            return -1;
        if (em->ops && em->ops->dump) {
            if (em->ops->dump(skb, em) < 0)
                return -1;
        } else if (tcf_em_is_container(em) || tcf_em_is_simple(em)) {
            u32 u = (u32)em->data;
            if (nla_put_nohdr(skb, sizeof(u), &u))
                return -1;
        } else if (em->datalen > 0) {
            if (nla_put_nohdr(skb, (int)em->datalen, (void *)em->data))
                return -1;
        }
        match_start->nla_len = (u16)(skb_tail_pointer(skb) - (unsigned char *)match_start);
    }
    nla_nest_end(skb, list_start);
    nla_nest_end(skb, top_start);
    return 0;
}

int __tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info)
{
    int stack[NET_EMATCH_STACK];
    int stackp = 0;
    unsigned int match_idx = 0;
    int res = 0;

    for (;;) {
        // Run one sequence from match_idx until its relation ends it.
        while (match_idx < tree->hdr.nmatches) {
            struct tcf_ematch *cur = tcf_em_get_match(tree, (int)match_idx);
            if (tcf_em_is_container(cur)) {
                if (stackp >= NET_EMATCH_STACK) {
                    if (net_ratelimit())
                        pr_warn("tc ematch: local stack overflow, increase NET_EMATCH_STACK\n");
                    return -1;
                }
                stack[stackp++] = (int)match_idx;
                match_idx = (unsigned int)cur->data;
                continue;
            }
            res = tcf_em_match(skb, cur, info);
            if (tcf_em_early_end(cur, res))
                break;
            match_idx++;
        }
        // Back in the containers entered, the result decides again, by
        // each container's own relation.
        for (;;) {
            if (stackp == 0)
                return res;
            match_idx = (unsigned int)stack[--stackp];
            if (!tcf_em_early_end(tcf_em_get_match(tree, (int)match_idx), res))
                break;
        }
        match_idx++;
    }
}

} // extern "C"
