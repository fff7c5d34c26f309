// Generic netlink: small kernel interfaces ("families") share netlink
// protocol 16.  A family gets a message type (its id) and a run of global
// multicast group numbers when it registers; requests reach its commands
// by the one-byte command of the generic header.
//
// Contract:
// - A family record and its ops and group arrays belong to the caller and
//   must stay put from __genl_register_family until genl_unregister_family
//   returns.  The registry fills `id` (when 0), `mcgrp_offset`, `attrbuf`.
// - Handlers of a family without `parallel_ops` run under genl_lock(),
//   one at a time across every such family; dumps of such a family run
//   their dumpit and done under it too.
// - Registration and removal may sleep and wait for running requests.
#pragma once

#include <tovix/list.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/skbuff.h>
#include <tovix/types.h>
#include <uapi/tovix/genetlink.h>

struct genl_info;
struct module;
struct net;
struct sock;

// One multicast group: its name, unique within the family.
struct genl_multicast_group {
    char name[GENL_NAMSIZ];
};

struct genl_ops {
    const struct nla_policy *policy; // may be none
    int (*doit)(struct sk_buff *skb, struct genl_info *info);
    int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb);
    int (*done)(struct netlink_callback *cb);
    u8 cmd;
    u8 internal_flags; // the family's own
    u8 flags;          // GENL_ADMIN_PERM
};

struct genl_family {
    unsigned int id; // 0 on registration: allocate one
    unsigned int hdrsize;
    char name[GENL_NAMSIZ];
    unsigned int version;
    unsigned int maxattr; // highest attribute type parsed for its commands
    bool netnsok;         // usable from every namespace, not only the initial one
    bool parallel_ops;    // handlers run without genl_lock()
    int (*pre_doit)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
    void (*post_doit)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
    struct nlattr **attrbuf; // shared parse table (not parallel)
    const struct genl_ops *ops;
    const struct genl_multicast_group *mcgrps;
    unsigned int n_ops;
    unsigned int n_mcgrps;
    unsigned int mcgrp_offset; // global number of the family's first group
    struct list_head family_list;
    struct module *module;
};

// A request as its handler sees it.
struct genl_info {
    u32 snd_seq;
    u32 snd_portid;
    struct nlmsghdr *nlhdr;
    struct genlmsghdr *genlhdr;
    void *userhdr; // the family's fixed header, right after the generic one
    struct nlattr **attrs;
    struct net *_net; // namespace of the socket that received the request
    void *user_ptr[2]; // for pre_doit/post_doit, zeroed
    struct sock *dst_sk; // the kernel socket, for replies
};

extern "C" {

int __genl_register_family(struct genl_family *family);
int genl_unregister_family(struct genl_family *family);

// The family's header at the buffer's end: a netlink header of the
// family's id, the generic header, `hdrsize` bytes of room.  Returns the
// family's header room, or none when the buffer lacks room.
void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, struct genl_family *family, int flags, u8 cmd);

// A reply buffer for one message of `payload` bytes after the generic
// header, towards the requester of info.
struct sk_buff *genlmsg_new_unicast(size_t payload, struct genl_info *info, gfp_t flags);

// Sends skb to the family's group (numbered within the family from 0) in
// every namespace; consumes skb.  The caller holds rcu_read_lock, so
// flags must not sleep.  0 when some namespace had a listener, -ESRCH
// when none had, or the first failed delivery's error.
int genlmsg_multicast_allns(struct genl_family *family, struct sk_buff *skb, u32 portid, unsigned int group,
                            gfp_t flags);
// Notification to the family's group in net, echoed to portid when the
// request nlh asked for it (NLM_F_ECHO); consumes skb.
void genl_notify(struct genl_family *family, struct sk_buff *skb, struct net *net, u32 portid, u32 group,
                 struct nlmsghdr *nlh, gfp_t flags);

// Sends skb to the family's group in net only; consumes skb.
int genlmsg_multicast_netns(struct genl_family *family, struct net *net, struct sk_buff *skb, u32 portid,
                            unsigned int group, gfp_t flags);

void genl_lock(void);
void genl_unlock(void);

} // extern "C"

// Registration with the ops and groups given here.
static inline int genl_register_family_with_ops_groups(struct genl_family *family, const struct genl_ops *ops,
                                                       unsigned int n_ops,
                                                       const struct genl_multicast_group *mcgrps,
                                                       unsigned int n_mcgrps)
{
    family->module = nullptr;
    family->ops = ops;
    family->n_ops = n_ops;
    family->mcgrps = mcgrps;
    family->n_mcgrps = n_mcgrps;
    return __genl_register_family(family);
}

template <unsigned int NOPS, unsigned int NGRPS>
static inline int genl_register_family_with_ops_groups(struct genl_family *family, const struct genl_ops (&ops)[NOPS],
                                                       const struct genl_multicast_group (&mcgrps)[NGRPS])
{
    return genl_register_family_with_ops_groups(family, ops, NOPS, mcgrps, NGRPS);
}

template <unsigned int NOPS>
static inline int genl_register_family_with_ops(struct genl_family *family, const struct genl_ops (&ops)[NOPS])
{
    return genl_register_family_with_ops_groups(family, ops, NOPS, nullptr, 0);
}

static inline struct net *genl_info_net(struct genl_info *info) { return info->_net; }

// Bytes of a generic message with `payload` bytes after the generic header.
static inline int genlmsg_msg_size(int payload) { return GENL_HDRLEN + payload; }
static inline int genlmsg_total_size(int payload) { return NLMSG_ALIGN(genlmsg_msg_size(payload)); }

// A buffer for one generic message of `payload` bytes after the header.
static inline struct sk_buff *genlmsg_new(size_t payload, gfp_t flags)
{
    return nlmsg_new(static_cast<size_t>(genlmsg_total_size(static_cast<int>(payload))), flags);
}

// Closes or drops the message whose family header genlmsg_put returned:
// the netlink header lies GENL_HDRLEN + NLMSG_HDRLEN before the generic
// header, and hdr points right after the generic header.
static inline int genlmsg_end(struct sk_buff *skb, void *hdr)
{
    return nlmsg_end(skb, reinterpret_cast<struct nlmsghdr *>(static_cast<char *>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN));
}

static inline void genlmsg_cancel(struct sk_buff *skb, void *hdr)
{
    if (hdr)
        nlmsg_cancel(skb, reinterpret_cast<struct nlmsghdr *>(static_cast<char *>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN));
}

// The payload after the generic header, and its length.
static inline void *genlmsg_data(const struct genlmsghdr *gnlh)
{
    return reinterpret_cast<unsigned char *>(const_cast<struct genlmsghdr *>(gnlh)) + GENL_HDRLEN;
}
static inline int genlmsg_len(const struct genlmsghdr *gnlh)
{
    const struct nlmsghdr *nlh =
        reinterpret_cast<const struct nlmsghdr *>(reinterpret_cast<const unsigned char *>(gnlh) - NLMSG_HDRLEN);
    return static_cast<int>(nlh->nlmsg_len) - GENL_HDRLEN - NLMSG_HDRLEN;
}

// To the family's group in the initial namespace.
static inline int genlmsg_multicast(struct genl_family *family, struct sk_buff *skb, u32 portid, unsigned int group,
                                    gfp_t flags)
{
    return genlmsg_multicast_netns(family, &init_net, skb, portid, group, flags);
}

// To one port of net's generic socket, never blocking; 0 or an error.
static inline int genlmsg_unicast(struct net *net, struct sk_buff *skb, u32 portid)
{
    return nlmsg_unicast(net->genl_sock, skb, portid);
}

// The answer to a request, back to its sender.
static inline int genlmsg_reply(struct sk_buff *skb, struct genl_info *info)
{
    return genlmsg_unicast(genl_info_net(info), skb, info->snd_portid);
}
