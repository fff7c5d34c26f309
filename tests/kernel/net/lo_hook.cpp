// lo's transmit faults for the test image (see lo_hook.h).
//
// One spinlock (taken with interrupts off: lo transmits from process
// context with bottom halves off, from softirqs and from timers) guards
// the rules, their numbering and the held packets; nothing is received
// while it is held, so a released packet never re-enters the hook under
// the lock.  The hit counts are atomics for readers outside the lock.
#include "lo_hook.h"

#include <tovix/atomic.h>
#include <tovix/etherdevice.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ip.h>
#include <tovix/jiffies.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/spinlock.h>
#include <tovix/tcp.h>
#include <tovix/time.h>
#include <tovix/timer.h>

// Rules in use, written under the lock; lo reads it without, as a hint,
// before it calls lo_hook_xmit.
extern "C" int lo_hook_nrules;
int lo_hook_nrules;

namespace {

constexpr int MAX_RULES = 8;

struct slot {
    lo_hook_rule rule;
    u32 seen;
    atomic_t hits;
    bool used;
};

slot rules[MAX_RULES];
DEFINE_SPINLOCK(hook_lock);

// Held packets wait here in arrival order with their due time and the
// rule that held them in the control block (lo's receiver rebuilds it).
struct held_cb {
    unsigned long due;
    int rule;
};
held_cb *hcb(struct sk_buff *skb) { return reinterpret_cast<held_cb *>(skb->cb); }
struct sk_buff_head held;
struct timer_list held_timer;
bool ready;

void receive_list(struct sk_buff_head *list)
{
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(list)) != nullptr)
        netif_rx(skb);
}

// Under the lock: the timer follows the earliest packet still held.
void rearm_locked()
{
    struct sk_buff *skb;
    bool any = false;
    unsigned long first = 0;
    skb_queue_walk(&held, skb) {
        if (!any || time_before(hcb(skb)->due, first))
            first = hcb(skb)->due;
        any = true;
    }
    if (any)
        mod_timer(&held_timer, first);
}

// Under the lock: moves the held packets that pick() selects to out.
template <typename Pick> void take_held_locked(struct sk_buff_head *out, Pick pick)
{
    struct sk_buff *skb, *tmp;
    skb_queue_walk_safe(&held, skb, tmp) {
        if (pick(skb)) {
            __skb_unlink(skb, &held);
            __skb_queue_tail(out, skb);
        }
    }
}

void held_expired(unsigned long)
{
    struct sk_buff_head due;
    __skb_queue_head_init(&due);
    unsigned long flags;
    spin_lock_irqsave(&hook_lock, flags);
    const unsigned long now = jiffies;
    take_held_locked(&due, [now](struct sk_buff *skb) { return !time_after(hcb(skb)->due, now); });
    rearm_locked();
    spin_unlock_irqrestore(&hook_lock, flags);
    receive_list(&due);
}

struct packet {
    __be32 saddr, daddr;
    __be16 sport, dport;
    u8 protocol;
    bool tcp_data;
    bool has_seq;
    u32 seq;
};

// What the rules look at; false for anything that is not IPv4.
bool parse(const struct sk_buff *skb, packet *p)
{
    if (skb->protocol != htons(ETH_P_IP) || skb_headlen(skb) < sizeof(struct iphdr))
        return false;
    const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
    const unsigned int ihl = iph->ihl * 4u;
    if (iph->version != 4 || ihl < sizeof(struct iphdr) || skb_headlen(skb) < ihl)
        return false;
    *p = packet{iph->saddr, iph->daddr, 0, 0, iph->protocol, false, false, 0};
    // Later fragments carry no ports.
    if (ntohs(iph->frag_off) & 0x1fff)
        return true;
    const unsigned char *l4 = skb->data + ihl;
    if ((iph->protocol == IPPROTO_TCP || iph->protocol == IPPROTO_UDP) && skb_headlen(skb) >= ihl + 4) {
        memcpy(&p->sport, l4, 2);
        memcpy(&p->dport, l4 + 2, 2);
    }
    if (iph->protocol == IPPROTO_TCP && skb_headlen(skb) >= ihl + sizeof(struct tcphdr)) {
        const struct tcphdr *th = reinterpret_cast<const struct tcphdr *>(l4);
        const unsigned int tot = ntohs(iph->tot_len);
        const unsigned int hdrs = ihl + th->doff * 4u;
        // A GSO packet's total length may say 0; its length is the skb's.
        const unsigned int len = tot >= hdrs ? tot : skb->len;
        p->tcp_data = len > hdrs && skb->len > hdrs;
        p->has_seq = true;
        p->seq = ntohl(th->seq);
    }
    return true;
}

bool matches(const lo_hook_rule &r, const packet &p)
{
    if ((r.saddr && r.saddr != p.saddr) || (r.daddr && r.daddr != p.daddr) || (r.sport && r.sport != p.sport) ||
        (r.dport && r.dport != p.dport) || (r.protocol && r.protocol != p.protocol))
        return false;
    if (r.kind == LO_HOOK_DATA && !p.tcp_data)
        return false;
    if (r.match_seq && (!p.has_seq || p.seq != r.seq))
        return false;
    return true;
}

void ensure_ready()
{
    if (ready)
        return;
    skb_queue_head_init(&held);
    setup_timer(&held_timer, held_expired, 0);
    ready = true;
}

} // namespace

extern "C" {

int lo_hook_add(const struct lo_hook_rule *rule)
{
    unsigned long flags;
    spin_lock_irqsave(&hook_lock, flags);
    ensure_ready();
    int idx = -ENOSPC;
    for (int i = 0; i < MAX_RULES; i++) {
        if (!rules[i].used) {
            rules[i].rule = *rule;
            rules[i].seen = 0;
            atomic_set(&rules[i].hits, 0);
            rules[i].used = true;
            if (i >= lo_hook_nrules)
                WRITE_ONCE(lo_hook_nrules, i + 1);
            idx = i;
            break;
        }
    }
    spin_unlock_irqrestore(&hook_lock, flags);
    return idx;
}

unsigned int lo_hook_hits(int index)
{
    if (index < 0 || index >= MAX_RULES)
        return 0;
    return (unsigned int)atomic_read(&rules[index].hits);
}

void lo_hook_clear(void)
{
    struct sk_buff_head all;
    __skb_queue_head_init(&all);
    unsigned long flags;
    spin_lock_irqsave(&hook_lock, flags);
    ensure_ready();
    for (slot &s : rules)
        s.used = false;
    WRITE_ONCE(lo_hook_nrules, 0);
    take_held_locked(&all, [](struct sk_buff *) { return true; });
    spin_unlock_irqrestore(&hook_lock, flags);
    del_timer_sync(&held_timer);
    // A timer that ran meanwhile found nothing more to hold.
    local_bh_disable();
    receive_list(&all);
    local_bh_enable();
}

} // extern "C"

namespace {

// The hook proper: lo tests for an empty table itself and calls in only
// while rules are in use, so its every packet pays for that test alone.
bool lo_hook_act(struct sk_buff *skb)
{
    packet p;
    if (!parse(skb, &p))
        return false;

    struct sk_buff_head now;
    __skb_queue_head_init(&now);
    struct sk_buff *copy = nullptr;
    bool taken = false, drop = false;
    unsigned long flags;
    spin_lock_irqsave(&hook_lock, flags);
    int acting = -1;
    for (int i = 0; i < lo_hook_nrules; i++) {
        slot &s = rules[i];
        if (!s.used || !matches(s.rule, p))
            continue;
        const u32 n = ++s.seen;
        if (acting < 0 && n >= s.rule.nth && n - s.rule.nth < s.rule.count)
            acting = i;
    }
    if (acting >= 0) {
        slot &s = rules[acting];
        atomic_inc(&s.hits);
        if (s.rule.release >= 0) {
            const int from = s.rule.release;
            take_held_locked(&now, [from](struct sk_buff *h) { return hcb(h)->rule == from; });
            rearm_locked();
        }
        switch (s.rule.action) {
        case LO_HOOK_DROP:
            taken = drop = true;
            break;
        case LO_HOOK_DUPLICATE:
            copy = skb_copy(skb, GFP_ATOMIC_CTX);
            break;
        case LO_HOOK_DELAY: {
            // A copy is what waits: the sender's own buffer goes back to
            // it now, as from a real link, so it may retransmit meanwhile.
            struct sk_buff *wait = skb_copy(skb, GFP_ATOMIC_CTX);
            if (wait) {
                hcb(wait)->due = jiffies + msecs_to_jiffies(s.rule.delay_ms);
                hcb(wait)->rule = acting;
                __skb_queue_tail(&held, wait);
                rearm_locked();
            }
            taken = drop = true;
            break;
        }
        default:
            break;
        }
    }
    spin_unlock_irqrestore(&hook_lock, flags);

    receive_list(&now);
    if (drop)
        kfree_skb(skb);
    if (copy) {
        // The original goes first; the copy follows it.
        netif_rx(skb);
        netif_rx(copy);
        return true;
    }
    return taken;
}

} // namespace

extern "C" bool lo_hook_xmit(struct sk_buff *skb) { return lo_hook_act(skb); }
