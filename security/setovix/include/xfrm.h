// IPsec labels: SIDs on IPsec policies and states (xfrm_sec_ctx), the
// checks on setting and removing them, which labelled policy and state a
// flow may use, and the peer label a packet brings from the states it
// passed.  The hooks fill the xfrm_ slots; the rest serves the socket and
// packet checks.
#pragma once

#include <tovix/atomic.h>
#include <tovix/types.h>

struct common_audit_data;
struct flowi;
struct sk_buff;
struct xfrm_policy;
struct xfrm_sec_ctx;
struct xfrm_state;
struct xfrm_user_sec_ctx;

extern "C" {

// Labelled IPsec contexts alive; above 0 turns peer labels on.
extern atomic_t setovix_xfrm_refcount;

static inline int setovix_xfrm_enabled(void) { return atomic_read(&setovix_xfrm_refcount) > 0; }

// The hooks (slot names in the hook table; see setovix_install_xfrm_hooks).
int setovix_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *uctx, gfp_t gfp);
int setovix_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp);
void setovix_xfrm_policy_free(struct xfrm_sec_ctx *ctx);
int setovix_xfrm_policy_delete(struct xfrm_sec_ctx *ctx);
int setovix_xfrm_state_alloc(struct xfrm_state *x, struct xfrm_user_sec_ctx *uctx);
int setovix_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid);
void setovix_xfrm_state_free(struct xfrm_state *x);
int setovix_xfrm_state_delete(struct xfrm_state *x);
int setovix_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid, u8 dir);
int setovix_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp, const struct flowi *fl);
int setovix_xfrm_decode_session(struct sk_buff *skb, u32 *sid, int ckall);

// The packet's label from its security path (the last authorizable state
// applied); without one, the label of the state on its route; 0 for none.
int setovix_xfrm_skb_sid(struct sk_buff *skb, u32 *sid);

// association:recvfrom from `sk_sid` to the packet's IPsec peer (SID 3,
// unlabeled, for a packet no labelled state carried).
int setovix_xfrm_sock_rcv_skb(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad);

// The last-hop output check of a packet no labelled state will carry:
// association:sendto from `sk_sid` to SID 3; IPsec protocols pass.
int setovix_xfrm_postroute_last(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad, u8 proto);

} // extern "C"
