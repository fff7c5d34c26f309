// Audit records of IPsec events (type 1415): policies and states added or
// deleted by key managers and timers, and the packets the input and
// output loops refused.  Callers run in any context, often with a state's
// lock held: buffers are allocated atomically and nothing here sleeps.
#include <tovix/audit.h>
#include <tovix/cred.h>
#include <tovix/ip.h>
#include <tovix/ipv6.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/skbuff.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include <tovix/xfrm.h>
#include <tovix/xfrm_glue.h>
#include <uapi/tovix/audit.h>
#include <uapi/tovix/in.h>

namespace {

struct audit_buffer *xfrm_audit_start(const char *op)
{
    if (!audit_enabled)
        return nullptr;
    struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_ATOMIC_CTX, AUDIT_REC_IPSEC_EVENT);
    if (ab)
        audit_log_format(ab, "op=%s", op);
    return ab;
}

void xfrm_audit_helper_usrinfo(bool task_valid, struct audit_buffer *ab)
{
    const uid_t auid = task_valid ? from_kuid(&init_user_ns, audit_get_loginuid(current)) : (uid_t)-1;
    const unsigned int ses = task_valid ? audit_get_sessionid(current) : AUDIT_SESSION_UNSET;
    audit_log_format(ab, " auid=%u ses=%u", auid, ses);
    audit_log_task_context(ab);
}

void xfrm_audit_helper_label(struct audit_buffer *ab, const struct xfrm_sec_ctx *ctx)
{
    if (ctx)
        audit_log_format(ab, " sec_alg=%u sec_doi=%u sec_obj=%s", ctx->ctx_alg, ctx->ctx_doi, ctx->ctx_str);
}

void xfrm_audit_helper_pol_info(struct xfrm_policy *xp, struct audit_buffer *ab)
{
    const struct xfrm_selector *sel = &xp->selector;
    xfrm_audit_helper_label(ab, xp->security);
    switch (sel->family) {
    case AF_INET:
        audit_log_format(ab, " src=%pI4", &sel->saddr.a4);
        if (sel->prefixlen_s != 32)
            audit_log_format(ab, " src_prefixlen=%d", sel->prefixlen_s);
        audit_log_format(ab, " dst=%pI4", &sel->daddr.a4);
        if (sel->prefixlen_d != 32)
            audit_log_format(ab, " dst_prefixlen=%d", sel->prefixlen_d);
        break;
    case AF_INET6:
        audit_log_format(ab, " src=%pI6", sel->saddr.a6);
        if (sel->prefixlen_s != 128)
            audit_log_format(ab, " src_prefixlen=%d", sel->prefixlen_s);
        audit_log_format(ab, " dst=%pI6", sel->daddr.a6);
        if (sel->prefixlen_d != 128)
            audit_log_format(ab, " dst_prefixlen=%d", sel->prefixlen_d);
        break;
    }
}

void xfrm_audit_helper_sainfo(struct xfrm_state *x, struct audit_buffer *ab)
{
    xfrm_audit_helper_label(ab, x->security);
    switch (x->props.family) {
    case AF_INET:
        audit_log_format(ab, " src=%pI4 dst=%pI4", &x->props.saddr.a4, &x->id.daddr.a4);
        break;
    case AF_INET6:
        audit_log_format(ab, " src=%pI6 dst=%pI6", x->props.saddr.a6, x->id.daddr.a6);
        break;
    }
    const u32 spi = ntohl(x->id.spi);
    audit_log_format(ab, " spi=%u(0x%x)", spi, spi);
}

void xfrm_audit_helper_pktinfo(struct sk_buff *skb, u16 family, struct audit_buffer *ab)
{
    switch (family) {
    case AF_INET: {
        const struct iphdr *iph4 = ip_hdr(skb);
        audit_log_format(ab, " src=%pI4 dst=%pI4", &iph4->saddr, &iph4->daddr);
        break;
    }
    case AF_INET6: {
        const struct ipv6hdr *iph6 = ipv6_hdr(skb);
        audit_log_format(ab, " src=%pI6 dst=%pI6 flowlbl=0x%x%02x%02x", &iph6->saddr, &iph6->daddr,
                         iph6->flow_lbl[0] & 0x0f, iph6->flow_lbl[1], iph6->flow_lbl[2]);
        break;
    }
    }
}

void audit_policy(const char *op, struct xfrm_policy *xp, int result, bool task_valid)
{
    struct audit_buffer *ab = xfrm_audit_start(op);
    if (!ab)
        return;
    xfrm_audit_helper_usrinfo(task_valid, ab);
    audit_log_format(ab, " res=%u", result);
    xfrm_audit_helper_pol_info(xp, ab);
    audit_log_end(ab);
}

void audit_sa(const char *op, struct xfrm_state *x, int result, bool task_valid)
{
    struct audit_buffer *ab = xfrm_audit_start(op);
    if (!ab)
        return;
    xfrm_audit_helper_usrinfo(task_valid, ab);
    xfrm_audit_helper_sainfo(x, ab);
    audit_log_format(ab, " res=%u", result);
    audit_log_end(ab);
}

// A packet record: op, the packet's addresses, then SPI and sequence
// number when `spi` is given.
void audit_packet(const char *op, struct sk_buff *skb, u16 family, const __be32 *spi, const __be32 *seq)
{
    struct audit_buffer *ab = xfrm_audit_start(op);
    if (!ab)
        return;
    xfrm_audit_helper_pktinfo(skb, family, ab);
    if (spi) {
        const u32 host_spi = ntohl(*spi);
        if (seq)
            audit_log_format(ab, " spi=%u(0x%x) seqno=%u", host_spi, host_spi, ntohl(*seq));
        else
            audit_log_format(ab, " spi=%u(0x%x)", host_spi, host_spi);
    }
    audit_log_end(ab);
}

} // namespace

extern "C" {

void xfrm_audit_policy_add(struct xfrm_policy *xp, int result, bool task_valid)
{
    audit_policy("SPD-add", xp, result, task_valid);
}

void xfrm_audit_policy_delete(struct xfrm_policy *xp, int result, bool task_valid)
{
    audit_policy("SPD-delete", xp, result, task_valid);
}

void xfrm_audit_state_add(struct xfrm_state *x, int result, bool task_valid)
{
    audit_sa("SAD-add", x, result, task_valid);
}

void xfrm_audit_state_delete(struct xfrm_state *x, int result, bool task_valid)
{
    audit_sa("SAD-delete", x, result, task_valid);
}

void xfrm_audit_state_replay_overflow(struct xfrm_state *x, struct sk_buff *skb)
{
    audit_packet("SA-replay-overflow", skb, x->props.family, &x->id.spi, nullptr);
}

void xfrm_audit_state_replay(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
    audit_packet("SA-replayed-pkt", skb, x->props.family, &x->id.spi, &net_seq);
}

void xfrm_audit_state_notfound_simple(struct sk_buff *skb, u16 family)
{
    audit_packet("SA-notfound", skb, family, nullptr, nullptr);
}

void xfrm_audit_state_notfound(struct sk_buff *skb, u16 family, __be32 net_spi, __be32 net_seq)
{
    audit_packet("SA-notfound", skb, family, &net_spi, &net_seq);
}

void xfrm_audit_state_icvfail(struct xfrm_state *x, struct sk_buff *skb, u8 proto)
{
    __be32 net_spi, net_seq;
    const bool parsed = xfrm_parse_spi(skb, proto, &net_spi, &net_seq) == 0;
    audit_packet("SA-icv-failure", skb, x->props.family, parsed ? &net_spi : nullptr, &net_seq);
}

} // extern "C"
