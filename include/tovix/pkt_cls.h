// Classifiers, actions and extended matches: the three registries that
// modules fill, the filter instances on a class's chain, action instances
// kept per kind, a filter's action list, and the extended-match trees some
// filters evaluate.  The system carries no classifier, action or match of
// its own; an unknown kind is asked of the module loader ("cls_%s",
// "act_%s", "ematch-kind-%u") with the RTNL dropped, so a request that
// names one may be replayed from its start (-EAGAIN inside, never seen by
// the requester).
//
// Registration may sleep; the registries are reader-writer locks taken by
// lookups in any context.  Filter chains change under the owning
// discipline's root lock, which classification holds as well.
#pragma once

#include <tovix/gen_stats.h>
#include <tovix/list.h>
#include <tovix/rcupdate.h>
#include <tovix/sch_generic.h>
#include <tovix/spinlock.h>
#include <uapi/tovix/pkt_cls.h>

struct sk_buff;
struct net;
struct nlattr;
struct netlink_callback;
struct module;

// ---- the packet's traffic-control verdict word (`tc_verd`).
constexpr u16 TC_NCLS = 0x100;    // do not classify
constexpr u16 TC_MUNGED = 0x1;    // an action changed the packet
constexpr u16 TC_OK2MUNGE = 0x2;  // actions may change it
constexpr unsigned int TC_VERD_SHIFT = 2;
constexpr u16 TC_VERD_MASK = 0xF << TC_VERD_SHIFT; // the reclassify counter
constexpr unsigned int TC_MAX_REC_LOOP = 4;

static inline unsigned int tc_verd_get(u16 v) { return (v & TC_VERD_MASK) >> TC_VERD_SHIFT; }
static inline u16 tc_verd_set(u16 v, unsigned int n)
{
    return (u16)((v & ~TC_VERD_MASK) | ((n << TC_VERD_SHIFT) & TC_VERD_MASK));
}

// ---- filters.
struct tcf_result {
    unsigned long class_;
    u32 classid;
};

struct tcf_proto;

struct tcf_walker {
    int stop;
    int skip;
    int count;
    int (*fn)(struct tcf_proto *tp, unsigned long fh, struct tcf_walker *w);
};

struct tcf_proto_ops {
    struct tcf_proto_ops *head; // registry link
    char kind[16];
    int (*classify)(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
    int (*init)(struct tcf_proto *tp);
    void (*destroy)(struct tcf_proto *tp);
    unsigned long (*get)(struct tcf_proto *tp, u32 handle);
    void (*put)(struct tcf_proto *tp, unsigned long fh);
    int (*change)(struct net *net, struct sk_buff *in_skb, struct tcf_proto *tp, unsigned long base, u32 handle,
                  struct nlattr **tca, unsigned long *fh, bool ovr);
    int (*delete_)(struct tcf_proto *tp, unsigned long fh);
    void (*walk)(struct tcf_proto *tp, struct tcf_walker *w);
    int (*dump)(struct net *net, struct tcf_proto *tp, unsigned long fh, struct sk_buff *skb, struct tcmsg *tcm);
    struct module *owner;
};

// One filter instance on a chain, which is kept in ascending `prio`.
struct tcf_proto {
    struct tcf_proto *next;
    void *root;
    int (*classify)(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
    __be16 protocol; // network order; ETH_P_ALL matches every packet
    u32 prio;        // major part only
    u32 classid;     // the parent it hangs under
    struct Qdisc *q;
    void *data;
    const struct tcf_proto_ops *ops;
};

// ---- actions.
struct tc_action_ops;

struct tcf_hashinfo {
    struct hlist_head *htab;
    unsigned int hmask;
    spinlock_t lock;
    u32 index; // the last index given out
};

struct tcf_t {
    unsigned long install;
    unsigned long lastuse;
    unsigned long expires;
};

// The head of every action instance.
struct tcf_common {
    struct hlist_node tcfc_head;
    u32 tcfc_index;
    int tcfc_refcnt;
    int tcfc_bindcnt;
    u32 tcfc_capab;
    int tcfc_action;
    struct tcf_t tcfc_tm;
    struct gnet_stats_basic_packed tcfc_bstats;
    struct gnet_stats_queue tcfc_qstats;
    struct gnet_stats_rate_est64 tcfc_rate_est;
    spinlock_t tcfc_lock;
    struct rcu_head tcfc_rcu;
};

// A reference to an action instance in a list (a filter's, or a request's).
struct tc_action {
    void *priv;
    const struct tc_action_ops *ops;
    u32 type;
    int order; // 1-based position in the list
    struct list_head list;
};

struct tc_action_ops {
    struct list_head head;
    struct tcf_hashinfo *hinfo;
    char kind[16];
    u32 type;
    struct module *owner;
    int (*act)(struct sk_buff *skb, const struct tc_action *a, struct tcf_result *res);
    int (*dump)(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
    void (*cleanup)(struct tc_action *a, int bind);
    int (*lookup)(struct tc_action *a, u32 index);
    int (*init)(struct net *net, struct nlattr *nla, struct nlattr *est, struct tc_action *a, int ovr, int bind);
    int (*walk)(struct sk_buff *skb, struct netlink_callback *cb, int type, struct tc_action *a);
};

// A filter's actions: `action` and `police` are the attribute numbers the
// filter carries them in (0: not supported).
constexpr u32 TCA_OLD_COMPAT = 6;
struct tcf_exts {
    u32 type;
    struct list_head actions;
    int action;
    int police;
};

// ---- extended matches.
struct tcf_ematch_ops;

struct tcf_ematch {
    const struct tcf_ematch_ops *ops;
    unsigned long data;
    unsigned int datalen;
    u16 matchid;
    u16 flags;
};

struct tcf_ematch_tree {
    struct tcf_ematch_tree_hdr hdr;
    struct tcf_ematch *matches;
};

// What a filter hands through to the matches; theirs to interpret.
struct tcf_pkt_info {
    unsigned char *ptr;
    int nexthdr;
};

struct tcf_ematch_ops {
    int kind;
    int datalen;
    int (*change)(struct net *net, void *data, int datalen, struct tcf_ematch *m);
    int (*match)(struct sk_buff *skb, struct tcf_ematch *m, struct tcf_pkt_info *info);
    void (*destroy)(struct tcf_ematch *m);
    int (*dump)(struct sk_buff *skb, struct tcf_ematch *m);
    struct module *owner;
    struct list_head link;
};

// The nesting a tree may reach before evaluation gives up.
constexpr int NET_EMATCH_STACK = 32;

static inline bool tcf_em_is_container(const struct tcf_ematch *em) { return !em->ops; }
static inline bool tcf_em_is_simple(const struct tcf_ematch *em) { return em->flags & TCF_EM_SIMPLE; }
static inline bool tcf_em_is_inverted(const struct tcf_ematch *em) { return em->flags & TCF_EM_INVERT; }
static inline bool tcf_em_last_match(const struct tcf_ematch *em)
{
    return (em->flags & TCF_EM_REL_MASK) == TCF_EM_REL_END;
}
// Whether a sequence stops at this match with result r.
static inline bool tcf_em_early_end(const struct tcf_ematch *em, int r)
{
    if (tcf_em_last_match(em))
        return true;
    if (r == 0 && (em->flags & TCF_EM_REL_MASK) == TCF_EM_REL_AND)
        return true;
    if (r != 0 && (em->flags & TCF_EM_REL_MASK) == TCF_EM_REL_OR)
        return true;
    return false;
}

extern "C" {

// ---- classifier registry and filter helpers.
int register_tcf_proto_ops(struct tcf_proto_ops *ops);
int unregister_tcf_proto_ops(struct tcf_proto_ops *ops);
void tcf_destroy(struct tcf_proto *tp);
void tcf_destroy_chain(struct tcf_proto **fl);

// ---- action registry, instances and lists.
int tcf_register_action(struct tc_action_ops *a, unsigned int mask);
int tcf_unregister_action(struct tc_action_ops *a);
struct tc_action_ops *tc_lookup_action_n(const char *kind);
struct tc_action_ops *tc_lookup_action(struct nlattr *kind);

struct tcf_common *tcf_hash_lookup(u32 index, struct tcf_hashinfo *hinfo);
u32 tcf_hash_new_index(struct tcf_hashinfo *hinfo);
int tcf_hash_search(struct tc_action *a, u32 index);
int tcf_hash_check(u32 index, struct tc_action *a, int bind);
int tcf_hash_create(u32 index, struct nlattr *est, struct tc_action *a, int size, int bind);
void tcf_hash_insert(struct tc_action *a);
int tcf_hash_release(struct tc_action *a, int bind);
void tcf_hash_destroy(struct tc_action *a);
void tcf_hash_cleanup(struct tc_action *a, struct nlattr *est);

int tcf_action_init(struct net *net, struct nlattr *nla, struct nlattr *est, const char *name, int ovr, int bind,
                    struct list_head *actions);
struct tc_action *tcf_action_init_1(struct net *net, struct nlattr *nla, struct nlattr *est, const char *name,
                                    int ovr, int bind);
int tcf_action_exec(struct sk_buff *skb, const struct list_head *actions, struct tcf_result *res);
int tcf_action_destroy(struct list_head *actions, int bind);
int tcf_action_dump(struct sk_buff *skb, struct list_head *actions, int bind, int ref);
int tcf_action_dump_1(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
int tcf_action_dump_old(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
int tcf_action_copy_stats(struct sk_buff *skb, struct tc_action *a, int compat_mode);
int tcf_generic_walker(struct sk_buff *skb, struct netlink_callback *cb, int type, struct tc_action *a);

int tcf_exts_validate(struct net *net, struct tcf_proto *tp, struct nlattr **tb, struct nlattr *rate_tlv,
                      struct tcf_exts *exts, bool ovr);
void tcf_exts_change(struct tcf_proto *tp, struct tcf_exts *dst, struct tcf_exts *src);
void tcf_exts_destroy(struct tcf_proto *tp, struct tcf_exts *exts);
int tcf_exts_dump(struct sk_buff *skb, struct tcf_exts *exts);
int tcf_exts_dump_stats(struct sk_buff *skb, struct tcf_exts *exts);

// ---- extended matches.
int tcf_em_register(struct tcf_ematch_ops *ops);
void tcf_em_unregister(struct tcf_ematch_ops *ops);
// The registered kind, its owner pinned; none when unknown.
struct tcf_ematch_ops *tcf_em_lookup(u16 kind);
int tcf_em_tree_validate(struct tcf_proto *tp, struct nlattr *nla, struct tcf_ematch_tree *tree);
int __tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info);
int tcf_em_tree_dump(struct sk_buff *skb, struct tcf_ematch_tree *tree, int tlv);
void tcf_em_tree_destroy(struct tcf_proto *tp, struct tcf_ematch_tree *tree);

// The filter and action start-up steps (their request handlers).
int tc_filter_init(void);
int tc_action_init(void);

} // extern "C"

static inline void tcf_exts_init(struct tcf_exts *exts, int action, int police)
{
    exts->type = 0;
    INIT_LIST_HEAD(&exts->actions);
    exts->action = action;
    exts->police = police;
}

static inline int tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info)
{
    if (tree->hdr.nmatches)
        return __tcf_em_tree_match(skb, tree, info);
    return 1;
}

// Argument words of action calls: binding to a filter, and whether a
// request may replace an existing instance.
constexpr int TCA_ACT_NOBIND = 0;
constexpr int TCA_ACT_BIND = 1;
constexpr int TCA_ACT_NOUNBIND = 0;
constexpr int TCA_ACT_UNBIND = 1;
constexpr int TCA_ACT_NOREPLACE = 0;
constexpr int TCA_ACT_REPLACE = 1;
// What a kind's init answers for a newly made instance.
constexpr int ACT_P_CREATED = 1;
// What tcf_hash_release answers when the instance went away.
constexpr int ACT_P_DELETED = 1;
