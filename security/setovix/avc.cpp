// The access vector cache.
//
// 512 hash chains of decisions keyed by (source SID, target SID, class).
// Readers walk a chain under RCU without a lock; every change to a chain
// (insert, replace, widen, delete) holds that chain's lock with interrupts
// off, and a removed node is freed only after a grace period.  A miss asks
// the security server outside the read-side section, so the server may
// take its own lock; the decision is cached only when no reset announced
// a newer policy meanwhile.  Allocation is atomic and never dips into the
// reserves: a failed one just leaves the decision uncached.
#include <tovix/audit.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/list.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/tsm_audit.h>
#include <tovix/vsprintf.h>

#include "include/avc.h"
#include "include/setovix.h"

constexpr unsigned AVC_CACHE_SLOTS = 512;

// Per-CPU counters of the cache's work ("cache_stats").
struct avc_cache_stats {
    u32 lookups;
    u32 misses;
    u32 allocations;
    u32 reclaims;
    u32 frees;
};
DEFINE_PER_CPU(struct avc_cache_stats, avc_cache_stats);

extern "C" {
unsigned int avc_cache_threshold = AVC_CACHE_SLOTS;
}

namespace {

constexpr unsigned AVC_CACHE_RECLAIM = 16;

struct avc_entry {
    u32 ssid;
    u32 tsid;
    u16 tclass;
    struct av_decision avd;
};

struct avc_node {
    struct avc_entry ae;
    struct hlist_node list;
    struct rcu_head rhead;
};

struct avc_cache {
    struct hlist_head slots[AVC_CACHE_SLOTS];
    spinlock_t slots_lock[AVC_CACHE_SLOTS];
    atomic_t lru_hint; // the reclaim cursor
    atomic_t active_nodes;
    u32 latest_notif;
};

struct avc_callback_node {
    int (*callback)(u32 event);
    u32 events;
    struct avc_callback_node *next;
};

struct avc_cache avc_cache;
struct avc_callback_node *avc_callbacks;
struct kmem_cache *avc_node_cachep;
DEFINE_SPINLOCK(notif_lock);

inline unsigned avc_hash(u32 ssid, u32 tsid, u16 tclass)
{
    return (ssid ^ (tsid << 2) ^ ((u32)tclass << 4)) & (AVC_CACHE_SLOTS - 1);
}

inline struct avc_node *node_of(struct hlist_node *n) { return hlist_entry(n, struct avc_node, list); }

inline bool node_matches(const struct avc_node *node, u32 ssid, u32 tsid, u16 tclass)
{
    return node->ae.ssid == ssid && node->ae.tclass == tclass && node->ae.tsid == tsid;
}

void avc_node_free(struct rcu_head *rhead)
{
    struct avc_node *node = container_of(rhead, struct avc_node, rhead);
    kmem_cache_free(avc_node_cachep, node);
    this_cpu_add(avc_cache_stats.frees, 1);
}

// The chain's lock is held.
void avc_node_delete(struct avc_node *node)
{
    hlist_del_rcu(&node->list);
    call_rcu(&node->rhead, avc_node_free);
    atomic_dec(&avc_cache.active_nodes);
}

// A node never linked: freed at once.
void avc_node_kill(struct avc_node *node)
{
    kmem_cache_free(avc_node_cachep, node);
    this_cpu_add(avc_cache_stats.frees, 1);
    atomic_dec(&avc_cache.active_nodes);
}

// The chain's lock is held.
void avc_node_replace(struct avc_node *newn, struct avc_node *old)
{
    hlist_replace_rcu(&old->list, &newn->list);
    call_rcu(&old->rhead, avc_node_free);
    atomic_dec(&avc_cache.active_nodes);
}

// Empties up to AVC_CACHE_RECLAIM nodes from the chains after the cursor,
// skipping any chain whose lock is busy: never waits.
void avc_reclaim_node()
{
    unsigned reclaimed = 0;
    for (unsigned tries = 0; tries < AVC_CACHE_SLOTS; tries++) {
        unsigned h = (unsigned)atomic_add_return(1, &avc_cache.lru_hint) & (AVC_CACHE_SLOTS - 1);
        spinlock_t *lock = &avc_cache.slots_lock[h];
        unsigned long flags;
        local_irq_save(flags);
        if (!spin_trylock(lock)) {
            local_irq_restore(flags);
            continue;
        }
        rcu_read_lock();
        struct hlist_node *n, *next;
        for (n = avc_cache.slots[h].first; n; n = next) {
            next = n->next;
            avc_node_delete(node_of(n));
            this_cpu_add(avc_cache_stats.reclaims, 1);
            if (++reclaimed >= AVC_CACHE_RECLAIM)
                break;
        }
        rcu_read_unlock();
        spin_unlock(lock);
        local_irq_restore(flags);
        if (reclaimed >= AVC_CACHE_RECLAIM)
            return;
    }
}

struct avc_node *avc_alloc_node()
{
    auto *node = static_cast<struct avc_node *>(
        kmem_cache_zalloc(avc_node_cachep, GFP_ATOMIC_CTX | GFP_NO_RESERVES | GFP_QUIET));
    if (!node)
        return nullptr;
    INIT_HLIST_NODE(&node->list);
    this_cpu_add(avc_cache_stats.allocations, 1);
    if ((unsigned)atomic_add_return(1, &avc_cache.active_nodes) > avc_cache_threshold)
        avc_reclaim_node();
    return node;
}

// Inside a read-side section; counts nothing.
inline struct avc_node *avc_find(u32 ssid, u32 tsid, u16 tclass)
{
    struct hlist_head *head = &avc_cache.slots[avc_hash(ssid, tsid, tclass)];
    for (struct hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
        struct avc_node *node = node_of(n);
        if (node_matches(node, ssid, tsid, tclass))
            return node;
    }
    return nullptr;
}

// Inside a read-side section.
struct avc_node *avc_lookup(u32 ssid, u32 tsid, u16 tclass)
{
    this_cpu_add(avc_cache_stats.lookups, 1);
    struct avc_node *node = avc_find(ssid, tsid, tclass);
    if (!node)
        this_cpu_add(avc_cache_stats.misses, 1);
    return node;
}

// Whether a decision of `seqno` is older than the newest announced policy.
bool avc_decision_stale(u32 seqno)
{
    unsigned long flags;
    spin_lock_irqsave(&notif_lock, flags);
    bool stale = seqno < avc_cache.latest_notif;
    if (stale)
        pr_warn("SETovix: avc:  seqno %d < latest_notif %d\n", seqno, avc_cache.latest_notif);
    spin_unlock_irqrestore(&notif_lock, flags);
    return stale;
}

void avc_latest_notif_raise(u32 seqno)
{
    unsigned long flags;
    spin_lock_irqsave(&notif_lock, flags);
    if (seqno > avc_cache.latest_notif)
        WRITE_ONCE(avc_cache.latest_notif, seqno);
    spin_unlock_irqrestore(&notif_lock, flags);
}

// Caches a decision, replacing a node of the same key; null when it is
// stale or no node could be had.  Inside a read-side section.
struct avc_node *avc_insert(u32 ssid, u32 tsid, u16 tclass, const struct av_decision *avd)
{
    if (avc_decision_stale(avd->seqno))
        return nullptr;
    struct avc_node *node = avc_alloc_node();
    if (!node)
        return nullptr;
    node->ae.ssid = ssid;
    node->ae.tsid = tsid;
    node->ae.tclass = tclass;
    node->ae.avd = *avd;

    unsigned h = avc_hash(ssid, tsid, tclass);
    unsigned long flags;
    spin_lock_irqsave(&avc_cache.slots_lock[h], flags);
    for (struct hlist_node *n = avc_cache.slots[h].first; n; n = n->next) {
        if (node_matches(node_of(n), ssid, tsid, tclass)) {
            avc_node_replace(node, node_of(n));
            spin_unlock_irqrestore(&avc_cache.slots_lock[h], flags);
            return node;
        }
    }
    hlist_add_head_rcu(&node->list, &avc_cache.slots[h]);
    spin_unlock_irqrestore(&avc_cache.slots_lock[h], flags);
    return node;
}

// A miss: asks the server outside the read-side section.
void avc_compute_av(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd)
{
    rcu_read_unlock();
    security_compute_av(ssid, tsid, tclass, avd);
    rcu_read_lock();
    avc_insert(ssid, tsid, tclass, avd);
}

// Widens the node computed under `seqno` by `perms`: a permissive grant is
// then recorded only once per decision.
void avc_update_node(u32 perms, u32 ssid, u32 tsid, u16 tclass, u32 seqno)
{
    struct avc_node *node = avc_alloc_node();
    if (!node)
        return;
    unsigned h = avc_hash(ssid, tsid, tclass);
    unsigned long flags;
    spin_lock_irqsave(&avc_cache.slots_lock[h], flags);
    struct avc_node *orig = nullptr;
    for (struct hlist_node *n = avc_cache.slots[h].first; n; n = n->next) {
        struct avc_node *pos = node_of(n);
        if (node_matches(pos, ssid, tsid, tclass) && pos->ae.avd.seqno == seqno) {
            orig = pos;
            break;
        }
    }
    if (!orig) {
        avc_node_kill(node);
    } else {
        node->ae = orig->ae;
        node->ae.avd.allowed |= perms;
        avc_node_replace(node, orig);
    }
    spin_unlock_irqrestore(&avc_cache.slots_lock[h], flags);
}

int avc_denied(u32 ssid, u32 tsid, u16 tclass, u32 requested, unsigned flags, struct av_decision *avd)
{
    if (flags & AVC_STRICT)
        return -EACCES;
    if (READ_ONCE(setovix_enforcing) && !(avd->flags & AVD_FLAGS_PERMISSIVE))
        return -EACCES;
    avc_update_node(requested, ssid, tsid, tclass, avd->seqno);
    return 0;
}

void avc_flush()
{
    for (unsigned i = 0; i < AVC_CACHE_SLOTS; i++) {
        unsigned long flags;
        spin_lock_irqsave(&avc_cache.slots_lock[i], flags);
        rcu_read_lock();
        struct hlist_node *n, *next;
        for (n = avc_cache.slots[i].first; n; n = next) {
            next = n->next;
            avc_node_delete(node_of(n));
        }
        rcu_read_unlock();
        spin_unlock_irqrestore(&avc_cache.slots_lock[i], flags);
    }
}

const char *class_perm_name(u16 tclass, unsigned bit)
{
    if (tclass < 1 || tclass > SECCLASS_NCLASSES)
        return nullptr;
    const char *const *perms = secclass_map[tclass - 1].perms;
    for (unsigned i = 0; perms[i]; i++)
        if (i == bit)
            return perms[i];
    return nullptr;
}

// "avc:  denied  { read write } for " (the common fields follow).
void avc_audit_pre_callback(struct audit_buffer *ab, void *a)
{
    struct setovix_audit_data *sad = static_cast<struct common_audit_data *>(a)->setovix_audit_data;
    audit_log_format(ab, "avc:  %s ", sad->denied ? "denied" : "granted");
    u32 av = sad->audited;
    if (!av) {
        audit_log_format(ab, " null");
    } else {
        audit_log_format(ab, " {");
        for (unsigned i = 0; i < 32; i++) {
            const char *name = (av & (1u << i)) ? class_perm_name(sad->tclass, i) : nullptr;
            if (name) {
                audit_log_format(ab, " %s", name);
                av &= ~(1u << i);
            }
        }
        if (av)
            audit_log_format(ab, " 0x%x", av);
        audit_log_format(ab, " }");
    }
    audit_log_format(ab, " for ");
}

void audit_sid(struct audit_buffer *ab, const char *lead, const char *key, u32 sid)
{
    char *ctx = nullptr;
    u32 len;
    if (security_sid_to_context(sid, &ctx, &len) == 0 && ctx) {
        audit_log_format(ab, "%s%scontext=%s", lead, key, ctx);
        kfree(ctx);
    } else {
        audit_log_format(ab, "%s%ssid=%d", lead, key, sid);
    }
}

// " scontext=... tcontext=... tclass=file permissive=0".
void avc_audit_post_callback(struct audit_buffer *ab, void *a)
{
    struct setovix_audit_data *sad = static_cast<struct common_audit_data *>(a)->setovix_audit_data;
    audit_log_format(ab, " ");
    audit_sid(ab, "", "s", sad->ssid);
    audit_sid(ab, " ", "t", sad->tsid);
    const char *cname = sad->tclass >= 1 && sad->tclass <= SECCLASS_NCLASSES ? secclass_map[sad->tclass - 1].name : "?";
    audit_log_format(ab, " tclass=%s", cname);
    if (sad->denied)
        audit_log_format(ab, " permissive=%u", sad->result ? 0u : 1u);
}

} // namespace


void avc_init(void)
{
    for (unsigned i = 0; i < AVC_CACHE_SLOTS; i++) {
        INIT_HLIST_HEAD(&avc_cache.slots[i]);
        spin_lock_init(&avc_cache.slots_lock[i]);
    }
    atomic_set(&avc_cache.active_nodes, 0);
    atomic_set(&avc_cache.lru_hint, 0);
    avc_node_cachep = kmem_cache_create("avc_node", sizeof(struct avc_node), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    audit_log(current->audit_context, GFP_KERNEL_CTX, AUDIT_REC_KERNEL_START, "AVC INITIALIZED\n");
}

int avc_add_callback(int (*callback)(u32 event), u32 events)
{
    auto *c = static_cast<struct avc_callback_node *>(kmalloc(sizeof(struct avc_callback_node), GFP_KERNEL_CTX));
    if (!c)
        return -ENOMEM;
    c->callback = callback;
    c->events = events;
    c->next = avc_callbacks;
    avc_callbacks = c;
    return 0;
}

int avc_has_perm_noaudit(u32 ssid, u32 tsid, u16 tclass, u32 requested, unsigned flags,
                         struct av_decision *avd)
{
    int rc = 0;
    rcu_read_lock();
    struct avc_node *node = avc_lookup(ssid, tsid, tclass);
    if (unlikely(!node))
        avc_compute_av(ssid, tsid, tclass, avd);
    else
        *avd = node->ae.avd;
    if (unlikely(requested & ~avd->allowed))
        rc = avc_denied(ssid, tsid, tclass, requested, flags, avd);
    rcu_read_unlock();
    return rc;
}

bool avc_allows_quietly(u32 ssid, u32 tsid, u16 tclass, u32 requested)
{
    rcu_read_lock();
    const struct avc_node *node = avc_find(ssid, tsid, tclass);
    // Granted with nothing to audit: what the whole check would return,
    // without copying the decision out.  Counted as the lookup it is only
    // then; any other case is looked up again and counted by the caller's
    // full check.
    bool quiet = node && !(requested & (~node->ae.avd.allowed | node->ae.avd.auditallow));
    if (quiet)
        this_cpu_add(avc_cache_stats.lookups, 1);
    rcu_read_unlock();
    return quiet;
}

u32 avc_audit_required(u32 requested, struct av_decision *avd, int result, u32 auditdeny, u32 *deniedp)
{
    u32 denied = requested & ~avd->allowed;
    u32 audited;
    if (unlikely(denied)) {
        audited = denied & avd->auditdeny;
        // A dontaudit rule for the selector's permission silences the check.
        if (auditdeny && !(auditdeny & avd->auditdeny))
            audited = 0;
    } else if (result) {
        audited = denied = requested;
    } else {
        audited = requested & avd->auditallow;
    }
    *deniedp = denied;
    return audited;
}

int avc_has_perm(u32 ssid, u32 tsid, u16 tclass, u32 requested, struct common_audit_data *auditdata)
{
    if (likely(avc_allows_quietly(ssid, tsid, tclass, requested)))
        return 0;
    struct av_decision avd;
    int rc = avc_has_perm_noaudit(ssid, tsid, tclass, requested, 0, &avd);
    u32 denied;
    u32 audited = avc_audit_required(requested, &avd, rc, 0, &denied);
    if (likely(!audited))
        return rc;
    int rc2 = slow_avc_audit(ssid, tsid, tclass, requested, audited, denied, rc, auditdata, 0);
    return rc2 ? rc2 : rc;
}

int slow_avc_audit(u32 ssid, u32 tsid, u16 tclass, u32 requested, u32 audited, u32 denied, int result,
                   struct common_audit_data *a, unsigned flags)
{
    struct common_audit_data stack_data = {};
    if (!a) {
        a = &stack_data;
        a->type = TSM_AUDIT_DATA_NONE;
    }
    // The record names the inode's path, which a walk that may not block
    // cannot build: the caller retries in a mode that may.
    if (a->type == TSM_AUDIT_DATA_INODE && (flags & AVC_NONBLOCKING))
        return -ECHILD;
    struct setovix_audit_data sad = {};
    sad.ssid = ssid;
    sad.tsid = tsid;
    sad.tclass = tclass;
    sad.requested = requested;
    sad.audited = audited;
    sad.denied = denied;
    sad.result = result;
    struct setovix_audit_data *saved = a->setovix_audit_data;
    a->setovix_audit_data = &sad;
    common_tsm_audit(a, avc_audit_pre_callback, avc_audit_post_callback);
    a->setovix_audit_data = saved;
    return 0;
}

int avc_ss_reset(u32 seqno)
{
    avc_flush();
    int rc = 0;
    for (struct avc_callback_node *c = avc_callbacks; c; c = c->next) {
        if (c->events & AVC_CALLBACK_RESET) {
            int tmp = c->callback(AVC_CALLBACK_RESET);
            if (tmp && !rc)
                rc = tmp;
        }
    }
    avc_latest_notif_raise(seqno);
    return rc;
}

u32 avc_policy_seqno(void)
{
    // One word, raised under notif_lock and read whole without it: every
    // read and write of an open file compares it, and the lock would tell
    // the caller nothing more (the number may rise the moment it is let go).
    return READ_ONCE(avc_cache.latest_notif);
}

int avc_get_hash_stats(char *page)
{
    unsigned used = 0, longest = 0;
    rcu_read_lock();
    for (unsigned i = 0; i < AVC_CACHE_SLOTS; i++) {
        unsigned len = 0;
        for (struct hlist_node *n = rcu_dereference(avc_cache.slots[i].first); n; n = rcu_dereference(n->next))
            len++;
        if (len) {
            used++;
            if (len > longest)
                longest = len;
        }
    }
    rcu_read_unlock();
    return scnprintf(page, PAGE_SIZE, "entries: %d\nbuckets used: %d/%d\nlongest chain: %d\n",
                     atomic_read(&avc_cache.active_nodes), used, AVC_CACHE_SLOTS, longest);
}

int avc_cache_stats_show(struct seq_file *seq)
{
    seq_puts(seq, "lookups hits misses allocations reclaims frees\n");
    int cpu;
    for_each_possible_cpu (cpu) {
        const struct avc_cache_stats *st = &per_cpu(avc_cache_stats, cpu);
        u32 lookups = READ_ONCE(st->lookups), misses = READ_ONCE(st->misses);
        seq_printf(seq, "%u %u %u %u %u %u\n", lookups, lookups - misses, misses, READ_ONCE(st->allocations),
                   READ_ONCE(st->reclaims), READ_ONCE(st->frees));
    }
    return 0;
}

#ifdef CONFIG_KTEST
int avc_ktest_active_nodes(void) { return atomic_read(&avc_cache.active_nodes); }

int avc_ktest_chained_nodes(void)
{
    int count = 0;
    rcu_read_lock();
    for (unsigned i = 0; i < AVC_CACHE_SLOTS; i++)
        for (struct hlist_node *n = rcu_dereference(avc_cache.slots[i].first); n; n = rcu_dereference(n->next))
            count++;
    rcu_read_unlock();
    return count;
}

int avc_ktest_count(u32 ssid, u32 tsid, u16 tclass)
{
    int count = 0;
    rcu_read_lock();
    struct hlist_head *head = &avc_cache.slots[avc_hash(ssid, tsid, tclass)];
    for (struct hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next))
        count += node_matches(node_of(n), ssid, tsid, tclass);
    rcu_read_unlock();
    return count;
}

bool avc_ktest_cached(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd)
{
    bool found = false;
    rcu_read_lock();
    struct hlist_head *head = &avc_cache.slots[avc_hash(ssid, tsid, tclass)];
    for (struct hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
        if (node_matches(node_of(n), ssid, tsid, tclass)) {
            *avd = node_of(n)->ae.avd;
            found = true;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

bool avc_ktest_insert(u32 ssid, u32 tsid, u16 tclass, const struct av_decision *avd)
{
    rcu_read_lock();
    bool cached = avc_insert(ssid, tsid, tclass, avd) != nullptr;
    rcu_read_unlock();
    return cached;
}

void avc_ktest_flush(void) { avc_flush(); }

void avc_ktest_totals(u32 *lookups, u32 *misses, u32 *allocations, u32 *reclaims, u32 *frees)
{
    *lookups = *misses = *allocations = *reclaims = *frees = 0;
    int cpu;
    for_each_possible_cpu (cpu) {
        const struct avc_cache_stats *st = &per_cpu(avc_cache_stats, cpu);
        *lookups += READ_ONCE(st->lookups);
        *misses += READ_ONCE(st->misses);
        *allocations += READ_ONCE(st->allocations);
        *reclaims += READ_ONCE(st->reclaims);
        *frees += READ_ONCE(st->frees);
    }
}
#endif
