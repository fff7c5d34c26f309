// The key service in the kernel: quota charges at their limits, serial
// collisions and the wrap with forced draws, instantiation races lost,
// negative keys, revocation and expiry, keyrings large and deep, cycles,
// the task keyrings of an agent, unregistering a type with live keys and
// the collector's timer.  Owners are uids no other case uses, so the
// quota records start empty; the collector is run to quiescence through
// its own work item.
#include "../security/sec_ktest_util.h"
#include "../task/child_tasks.h"

#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/key-type.h>
#include <tovix/key.h>
#include <tovix/ktest.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/keyctl.h>

#include "../../../security/keys/internal.h"
#include "../text_buf.h"

using sectest::agent;
using sectest::kernel_ds;

namespace {

constexpr key_perm_t PERM = KEY_POS_ALL | KEY_USR_VIEW;

// Runs the collector until a run finds nothing more to do.
void collect()
{
    // A task record goes after a grace period and puts its credentials,
    // which go after another and drop their keyrings.
    rcu_barrier();
    rcu_barrier();
    for (int i = 0; i < 4; i++) {
        schedule_work(&key_gc_work);
        flush_work(&key_gc_work);
    }
}

struct key *user_key(const char *desc, kuid_t uid, unsigned long flags = KEY_ALLOC_NOT_IN_QUOTA)
{
    return key_alloc(&key_type_user, desc, uid, KGIDT_INIT(0), current_cred(), PERM, flags);
}

struct key *ring(const char *desc, struct key *dest = nullptr)
{
    return keyring_alloc(desc, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), PERM, KEY_ALLOC_NOT_IN_QUOTA,
                         dest);
}

int instantiate(struct key *key, const char *data, struct key *keyring = nullptr)
{
    return key_instantiate_and_link(key, data, strlen(data), keyring, nullptr);
}

// The quota record of a uid, its counters read at once.
struct quota {
    int qnkeys, qnbytes, nkeys;
};
quota quota_of(kuid_t uid)
{
    struct key_user *u = key_user_lookup(uid);
    quota q = {u->qnkeys, u->qnbytes, atomic_read(&u->nkeys) };
    key_user_put(u);
    return q;
}

bool links(struct key *keyring, struct key *key)
{
    struct key *found = nullptr;
    down_read(&keyring->sem);
    key_ref_t r = find_key_to_update(make_key_ref(keyring, true), &key->index_key);
    up_read(&keyring->sem);
    if (r) {
        found = key_ref_to_ptr(r);
        key_ref_put(r);
    }
    return found == key;
}

// ---- Listings

// A whole listing through the file's iteration, into one page.
const char *listing(text_buf &b, const struct seq_operations *ops)
{
    loff_t pos = 0;
    void *v = ops->start(&b.m, &pos);
    while (v) {
        ops->show(&b.m, v);
        v = ops->next(&b.m, v, &pos);
    }
    ops->stop(&b.m, v);
    return b.str();
}

// /proc/keys lists the root user's keyrings from start-up on (no group:
// the overflow gid), a viewable
// key with its flags, timeout and description, omits a key the reader
// may not view; /proc/key-users shows an owner's counts against its
// limits.  First in the suite, while few keys exist.
void proc_listings(ktest *t)
{
    struct key *seen = user_key("pk-view", GLOBAL_ROOT_UID);
    instantiate(seen, "hello");
    struct key *hidden = key_alloc(&key_type_user, "pk-hidden", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
                                   KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
    instantiate(hidden, "x");
    struct key *timed = user_key("pk-timed", GLOBAL_ROOT_UID);
    instantiate(timed, "x");
    key_set_timeout(timed, 90);
    struct key *owned = key_alloc(&key_type_user, "pk-owned", KUIDT_INIT(60005), KGIDT_INIT(60005), current_cred(),
                                  KEY_POS_ALL | KEY_USR_VIEW | KEY_OTH_VIEW, KEY_ALLOC_IN_QUOTA);
    instantiate(owned, "x");
    key_revoke(owned);  // its payload's byte goes back

    {
        text_buf b;
        const char *text = listing(b, &proc_keys_ops);
        char want[128];
        snprintf(want, sizeof(want), "%08x I------     1 perm 3f010000     0     0 user      pk-view: 5\n",
                 seen->serial);
        KT_EXPECT(t, strstr(text, want) != nullptr);
        snprintf(want, sizeof(want), "%08x I------     1   1m 3f010000     0     0 user      pk-timed: 1\n",
                 timed->serial);
        KT_EXPECT(t, strstr(text, want) != nullptr);
        snprintf(want, sizeof(want), "%08x IR-Q---     1", owned->serial);
        KT_EXPECT(t, strstr(text, want) != nullptr);
        snprintf(want, sizeof(want), "%08x ", hidden->serial);
        KT_EXPECT(t, strstr(text, want) == nullptr);
        KT_EXPECT(t, strstr(text, " perm 1f3f0000     0 65534 keyring   _uid.0: empty\n") != nullptr);
        KT_EXPECT(t, strstr(text, " perm 1f3f0000     0 65534 keyring   _uid_ses.0: 1\n") != nullptr);
    }
    {
        text_buf b;
        const char *text = listing(b, &proc_key_users_ops);
        KT_EXPECT(t, strstr(text, "60005:     1 1/1 1/200 9/20000\n") != nullptr);
        const char *root = strstr(text, "    0: ");
        KT_EXPECT(t, root == text);  // owners in uid order
        KT_EXPECT(t, root && strstr(root, "/200 ") && strstr(root, "/20000\n"));
    }
    key_put(seen);
    key_put(hidden);
    key_put(timed);
    key_put(owned);
    collect();
}

// ---- Quotas

// 199 keys at most, and a byte charge may not reach 20000; an overrun
// charge ignores the limits and an uncharged key costs nothing; a refused
// description charges nothing.
void quota_limits(ktest *t)
{
    const kuid_t uid = KUIDT_INIT(60001);
    static struct key *keys[201];
    int made = 0;
    for (; made < 201; made++) {
        char desc[8];
        snprintf(desc, sizeof(desc), "q%d", made);
        struct key *k = user_key(desc, uid, KEY_ALLOC_IN_QUOTA);
        if (IS_ERR(k)) {
            KT_EXPECT_EQ(t, PTR_ERR(k), -EDQUOT);
            break;
        }
        keys[made] = k;
    }
    KT_EXPECT_EQ(t, made, 199);
    KT_EXPECT_EQ(t, quota_of(uid).qnkeys, 199);

    struct key *over = user_key("over", uid, KEY_ALLOC_QUOTA_OVERRUN);
    KT_EXPECT(t, !IS_ERR(over));
    KT_EXPECT_EQ(t, quota_of(uid).qnkeys, 200);
    struct key *free_key = user_key("free", uid, KEY_ALLOC_NOT_IN_QUOTA);
    KT_EXPECT(t, !IS_ERR(free_key));
    KT_EXPECT_EQ(t, quota_of(uid).qnkeys, 200);
    KT_EXPECT_EQ(t, quota_of(uid).nkeys, 201);
    KT_EXPECT_EQ(t, PTR_ERR(user_key("", uid, KEY_ALLOC_QUOTA_OVERRUN)), -EINVAL);
    KT_EXPECT_EQ(t, quota_of(uid).qnkeys, 200);

    for (int i = 0; i < made; i++)
        key_put(keys[i]);
    key_put(over);
    key_put(free_key);
    collect();
    KT_EXPECT_EQ(t, quota_of(uid).qnkeys, 0);
    KT_EXPECT_EQ(t, quota_of(uid).qnbytes, 0);
    KT_EXPECT_EQ(t, quota_of(uid).nkeys, 0);

    // Bytes: the description and its NUL are charged; a payload
    // reservation that would reach the limit is refused and changes nothing.
    const kuid_t uid2 = KUIDT_INIT(60002);
    struct key *k = user_key("bytes", uid2, KEY_ALLOC_IN_QUOTA);
    KT_EXPECT_EQ(t, quota_of(uid2).qnbytes, 6);
    KT_EXPECT_EQ(t, key_payload_reserve(k, 19999 - 6), 0);
    KT_EXPECT_EQ(t, quota_of(uid2).qnbytes, 19999);
    KT_EXPECT_EQ(t, key_payload_reserve(k, 19999 - 6 + 1), -EDQUOT);
    KT_EXPECT_EQ(t, quota_of(uid2).qnbytes, 19999);
    KT_EXPECT_EQ(t, k->datalen, 19999 - 6);
    KT_EXPECT_EQ(t, PTR_ERR(user_key("x", uid2, KEY_ALLOC_IN_QUOTA)), -EDQUOT);  // 19999 + 2
    KT_EXPECT_EQ(t, key_payload_reserve(k, 0), 0);
    KT_EXPECT_EQ(t, quota_of(uid2).qnbytes, 6);
    key_put(k);
    collect();
    KT_EXPECT_EQ(t, quota_of(uid2).qnbytes, 0);
}

// ---- Serials

key_serial_t forced_serial;
key_serial_t forced(void) { return forced_serial; }

// A drawn serial that is taken steps to the next free one; stepping past
// the largest positive value starts again at 3.
void serial_collisions_and_wrap(ktest *t)
{
    key_serial_t (*saved)(void) = key_serial_candidate;
    key_serial_candidate = forced;
    struct {
        key_serial_t draw, got;
    } rows[] = {
        {0x50000000, 0x50000000}, {0x50000000, 0x50000001}, {0x4fffffff, 0x4fffffff},
        {0x4fffffff, 0x50000002}, {0x7fffffff, 0x7fffffff}, {0x7fffffff, 3},
        {0x7fffffff, 4},          {3, 5},
    };
    struct key *keys[sizeof(rows) / sizeof(rows[0])];
    unsigned i = 0;
    for (auto &row : rows) {
        forced_serial = row.draw;
        keys[i] = user_key("serial", GLOBAL_ROOT_UID);
        KT_EXPECT_EQ(t, keys[i]->serial, row.got);
        i++;
    }
    key_serial_candidate = saved;
    for (i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        struct key *found = key_lookup(rows[i].got);
        KT_EXPECT(t, found == keys[i]);
        if (!IS_ERR(found))
            key_put(found);
        key_put(keys[i]);
    }
    collect();
    KT_EXPECT_EQ(t, PTR_ERR(key_lookup(0x50000001)), -ENOKEY);
    struct key *fresh = user_key("random", GLOBAL_ROOT_UID);
    KT_EXPECT(t, fresh->serial >= 3);
    key_put(fresh);
}

// ---- Instantiation

// The second instantiation or a rejection of an instantiated key loses
// with -EBUSY and changes nothing; a negative key updated becomes positive
// and permanent.
void instantiate_reject_update(ktest *t)
{
    struct key *k = user_key("inst", GLOBAL_ROOT_UID);
    KT_EXPECT_EQ(t, instantiate(k, "one"), 0);
    KT_EXPECT_EQ(t, instantiate(k, "twotwo"), -EBUSY);
    KT_EXPECT_EQ(t, key_reject_and_link(k, 60, EKEYREJECTED, nullptr, nullptr), -EBUSY);
    KT_EXPECT_EQ(t, k->datalen, 3);
    KT_EXPECT(t, !key_flag(k, KEY_FLAG_NEGATIVE));
    KT_EXPECT_EQ(t, k->expiry, 0);

    struct key *n = user_key("neg", GLOBAL_ROOT_UID);
    KT_EXPECT_EQ(t, key_negate_and_link(n, 60, nullptr, nullptr), 0);
    KT_EXPECT(t, key_flag(n, KEY_FLAG_NEGATIVE) && key_flag(n, KEY_FLAG_INSTANTIATED));
    KT_EXPECT_EQ(t, n->type_data.reject_error, -ENOKEY);
    KT_EXPECT(t, n->expiry > key_now());
    KT_EXPECT_EQ(t, key_reject_and_link(n, 60, EKEYREJECTED, nullptr, nullptr), -EBUSY);
    KT_EXPECT_EQ(t, instantiate(n, "late"), -EBUSY);
    KT_EXPECT_EQ(t, wait_for_key_construction(n, false), -ENOKEY);

    KT_EXPECT_EQ(t, key_update(make_key_ref(n, true), "abc", 3), 0);
    KT_EXPECT(t, !key_flag(n, KEY_FLAG_NEGATIVE));
    KT_EXPECT_EQ(t, n->datalen, 3);
    KT_EXPECT_EQ(t, n->expiry, 0);
    KT_EXPECT_EQ(t, wait_for_key_construction(n, false), 0);
    KT_EXPECT_EQ(t, key_update(make_key_ref(n, true), "", 0), -EINVAL);
    KT_EXPECT_EQ(t, key_update(make_key_ref(n, true), "x", 32768), -EINVAL);
    key_put(k);
    key_put(n);
}

// Revoking a key that already expired keeps its expiry; revoking a
// living one stamps the time; a zero timeout clears the expiry; a
// timeout of years is a far expiry, never one in the past, and the
// collector leaves its link alone.
void revoke_expiry_and_far_timeouts(ktest *t)
{
    __kernel_time_t now = key_now();
    struct key *expired = user_key("expired", GLOBAL_ROOT_UID);
    instantiate(expired, "x");
    expired->expiry = now - 10;
    key_revoke(expired);
    KT_EXPECT_EQ(t, expired->expiry, now - 10);
    KT_EXPECT(t, key_flag(expired, KEY_FLAG_REVOKED));
    KT_EXPECT_EQ(t, key_validate(expired), -EKEYREVOKED);

    struct key *living = user_key("living", GLOBAL_ROOT_UID);
    instantiate(living, "x");
    key_set_timeout(living, 1000);
    KT_EXPECT(t, living->expiry >= now + 1000);
    key_revoke(living);
    KT_EXPECT(t, living->revoked_at >= now && living->revoked_at < now + 1000);
    key_set_timeout(living, 0);
    KT_EXPECT_EQ(t, living->expiry, 0);

    struct key *kr = ring("far-ring");
    struct key *far = user_key("far", GLOBAL_ROOT_UID);
    instantiate(far, "years", kr);
    key_set_timeout(far, 4000000000u);
    KT_EXPECT_EQ(t, far->expiry, KEY_TIME_MAX);
    KT_EXPECT_EQ(t, key_validate(far), 0);
    struct key *neg = user_key("far-neg", GLOBAL_ROOT_UID);
    KT_EXPECT_EQ(t, key_reject_and_link(neg, 4000000000u, ENOKEY, kr, nullptr), 0);
    KT_EXPECT_EQ(t, neg->expiry, KEY_TIME_MAX);
    char text[8];
    key_timeout_text(text, far->expiry, key_now());
    KT_EXPECT_EQ(t, text[strlen(text) - 1], 'w');

    key_schedule_gc_links();
    collect();
    KT_EXPECT(t, links(kr, far));
    KT_EXPECT(t, links(kr, neg));

    key_put(expired);
    key_put(living);
    key_put(far);
    key_put(neg);
    key_put(kr);
}

// ---- Keyrings

// 1000 keys in one keyring: each found by search, the read copies every
// serial once, and short buffers and bad lengths answer as they must.
void large_keyring_search_and_read(ktest *t)
{
    constexpr int N = 1000;
    struct key *kr = ring("big-ring");
    static struct key *keys[N];
    for (int i = 0; i < N; i++) {
        char desc[12];
        snprintf(desc, sizeof(desc), "k%d", i);
        keys[i] = user_key(desc, GLOBAL_ROOT_UID);
        KT_EXPECT_EQ(t, instantiate(keys[i], desc, kr), 0);
    }
    KT_EXPECT_EQ(t, kr->keys.nr_leaves_on_tree, N);
    KT_EXPECT_EQ(t, kr->datalen, 4 * N);

    int misses = 0;
    for (int i = 0; i < N; i++) {
        char desc[12];
        snprintf(desc, sizeof(desc), "k%d", i);
        key_ref_t r = keyring_search(make_key_ref(kr, true), &key_type_user, desc);
        if (IS_ERR(r) || key_ref_to_ptr(r) != keys[i])
            misses++;
        if (!IS_ERR(r))
            key_ref_put(r);
    }
    KT_EXPECT_EQ(t, misses, 0);
    KT_EXPECT_EQ(t, PTR_ERR(keyring_search(make_key_ref(kr, true), &key_type_user, "k1000")), -EAGAIN);

    auto *buf = (key_serial_t *)kmalloc(4 * N, GFP_KERNEL_CTX);
    {
        kernel_ds ds;
        down_read(&kr->sem);
        KT_EXPECT_EQ(t, key_type_keyring.read(kr, (char *)buf, 4 * N), 4 * N);
        KT_EXPECT_EQ(t, key_type_keyring.read(kr, nullptr, 0), 4 * N);
        KT_EXPECT_EQ(t, key_type_keyring.read(kr, (char *)buf, 6), -EINVAL);
        key_serial_t first = buf[0];
        KT_EXPECT_EQ(t, key_type_keyring.read(kr, (char *)buf, 4), 4);
        KT_EXPECT_EQ(t, buf[0], first);
        KT_EXPECT_EQ(t, key_type_keyring.read(kr, (char *)buf, 4 * N), 4 * N);
        up_read(&kr->sem);
    }
    int unmatched = 0;
    for (int i = 0; i < N; i++) {
        int seen = 0;
        for (int j = 0; j < N; j++)
            seen += buf[j] == keys[i]->serial;
        unmatched += seen != 1;
    }
    KT_EXPECT_EQ(t, unmatched, 0);
    kfree(buf);

    // A second key of one type and description replaces the link.
    struct key *again = user_key("k7", GLOBAL_ROOT_UID);
    KT_EXPECT_EQ(t, instantiate(again, "new", kr), 0);
    KT_EXPECT_EQ(t, kr->keys.nr_leaves_on_tree, N);
    KT_EXPECT_EQ(t, kr->datalen, 4 * N);
    KT_EXPECT(t, links(kr, again));
    KT_EXPECT_EQ(t, key_unlink(kr, again), 0);
    KT_EXPECT_EQ(t, key_unlink(kr, again), -ENOENT);
    KT_EXPECT_EQ(t, kr->datalen, 4 * (N - 1));
    KT_EXPECT_EQ(t, keyring_clear(kr), 0);
    KT_EXPECT_EQ(t, kr->keys.nr_leaves_on_tree, 0);
    KT_EXPECT_EQ(t, kr->datalen, 0);
    KT_EXPECT_EQ(t, keyring_clear(keys[0]), -ENOTDIR);
    key_put(again);
    for (auto *k : keys)
        key_put(k);
    key_put(kr);
}

// Keyrings nested eight deep: a key six levels down is found, seven not;
// linking the chain's top below another keyring is too deep, its second
// keyring is not; self links and links closing a cycle are refused.
void nesting_and_cycles(ktest *t)
{
    struct key *rings[8], *keys[8];
    for (int i = 0; i < 8; i++) {
        char desc[12];
        snprintf(desc, sizeof(desc), "nest%d", i);
        rings[i] = ring(desc, i ? rings[i - 1] : nullptr);
        snprintf(desc, sizeof(desc), "nk%d", i);
        keys[i] = user_key(desc, GLOBAL_ROOT_UID);
        instantiate(keys[i], "v", rings[i]);
    }
    key_ref_t r = keyring_search(make_key_ref(rings[0], true), &key_type_user, "nk6");
    KT_EXPECT(t, !IS_ERR(r) && key_ref_to_ptr(r) == keys[6]);
    if (!IS_ERR(r))
        key_ref_put(r);
    KT_EXPECT_EQ(t, PTR_ERR(keyring_search(make_key_ref(rings[0], true), &key_type_user, "nk7")), -EAGAIN);
    r = keyring_search(make_key_ref(rings[1], true), &key_type_user, "nk7");
    KT_EXPECT(t, !IS_ERR(r) && key_ref_to_ptr(r) == keys[7]);
    if (!IS_ERR(r))
        key_ref_put(r);

    struct key *top = ring("nest-top");
    KT_EXPECT_EQ(t, key_link(top, rings[0]), -ELOOP);
    KT_EXPECT_EQ(t, key_link(top, rings[1]), 0);
    KT_EXPECT_EQ(t, key_link(rings[3], rings[3]), -EDEADLK);
    KT_EXPECT_EQ(t, key_link(rings[5], rings[2]), -EDEADLK);
    KT_EXPECT_EQ(t, key_link(rings[7], top), -EDEADLK);
    KT_EXPECT_EQ(t, key_link(keys[0], keys[1]), -ENOTDIR);

    // A revoked keyring takes no links and is not searched.
    key_revoke(rings[6]);
    KT_EXPECT_EQ(t, key_link(rings[6], keys[0]), -EKEYREVOKED);
    KT_EXPECT_EQ(t, PTR_ERR(keyring_search(make_key_ref(rings[5], true), &key_type_user, "nk6")), -EAGAIN);

    key_put(top);
    for (int i = 0; i < 8; i++) {
        key_put(keys[i]);
        key_put(rings[i]);
    }
}

// A search that meets only an expired matching key says so; one that
// meets a negative key answers its error; possession decides whether the
// possessor byte counts.
void search_states_and_permission(ktest *t)
{
    struct key *kr = ring("state-ring");
    struct key *exp = user_key("st-exp", GLOBAL_ROOT_UID);
    instantiate(exp, "x", kr);
    exp->expiry = key_now() - 1;
    KT_EXPECT_EQ(t, PTR_ERR(keyring_search(make_key_ref(kr, true), &key_type_user, "st-exp")), -EKEYEXPIRED);
    struct key *neg = user_key("st-neg", GLOBAL_ROOT_UID);
    key_reject_and_link(neg, 60, EKEYREJECTED, kr, nullptr);
    KT_EXPECT_EQ(t, PTR_ERR(keyring_search(make_key_ref(kr, true), &key_type_user, "st-neg")), -EKEYREJECTED);
    struct key *rev = user_key("st-rev", GLOBAL_ROOT_UID);
    instantiate(rev, "x", kr);
    key_revoke(rev);
    KT_EXPECT_EQ(t, PTR_ERR(keyring_search(make_key_ref(kr, true), &key_type_user, "st-rev")), -EKEYREVOKED);

    // Owned by someone else: only the possessor byte grants the search.
    struct key *open_ring = keyring_alloc("st-open", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
                                          KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_SEARCH, KEY_ALLOC_NOT_IN_QUOTA,
                                          nullptr);
    struct key *other = key_alloc(&key_type_user, "st-other", KUIDT_INIT(60003), KGIDT_INIT(60003), current_cred(),
                                  KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
    instantiate(other, "x", open_ring);
    key_ref_t r = keyring_search(make_key_ref(open_ring, true), &key_type_user, "st-other");
    KT_EXPECT(t, !IS_ERR(r) && is_key_possessed(r));
    if (!IS_ERR(r))
        key_ref_put(r);
    KT_EXPECT_EQ(t, PTR_ERR(keyring_search(make_key_ref(open_ring, false), &key_type_user, "st-other")), -EACCES);
    KT_EXPECT_EQ(t, key_task_permission(make_key_ref(other, false), current_cred(), KEY_NEED_VIEW), -EACCES);
    KT_EXPECT_EQ(t, key_task_permission(make_key_ref(other, true), current_cred(), KEY_NEED_VIEW), 0);

    // For its owner, the user byte decides even where "other" grants more.
    struct key *mine = key_alloc(&key_type_user, "st-mine", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
                                 KEY_USR_VIEW | KEY_OTH_ALL, KEY_ALLOC_NOT_IN_QUOTA);
    KT_EXPECT_EQ(t, key_task_permission(make_key_ref(mine, false), current_cred(), KEY_NEED_WRITE), -EACCES);
    KT_EXPECT_EQ(t, key_task_permission(make_key_ref(mine, false), current_cred(), KEY_NEED_VIEW), 0);
    key_put(mine);
    key_put(open_ring);
    key_put(exp);
    key_put(neg);
    key_put(rev);
    key_put(other);
    key_put(kr);
}

// ---- Task keyrings

// A thread of the agent's group reports the keyrings it started with.
struct thread_probe {
    struct completion ready, go;
    key_serial_t thread_keyring, process_keyring;
};

int probe_thread(void *arg)
{
    auto *p = static_cast<thread_probe *>(arg);
    const struct cred *c = current_cred();
    p->thread_keyring = key_serial(c->thread_keyring);
    p->process_keyring = key_serial(c->process_keyring);
    complete(&p->ready);
    wait_for_completion(&p->go);
    do_exit(0);
}

// In an agent: special numbers with and without creation, the session
// fallback to the user-session keyring, possession through the task's
// keyrings, the thread keyring retagged with the fsuid, a thread's own
// thread keyring, and the references gone with the credentials.
void task_keyrings(ktest *t)
{
    key_serial_t thread_serial = 0;
    {
        agent a("kt-keys");
        struct row {
            key_serial_t id;
            unsigned long flags;
            long want;  // 0: a keyring
        } rows[] = {
            {KEY_SPEC_THREAD_KEYRING, 0, -ENOKEY},   {KEY_SPEC_THREAD_KEYRING, KEY_LOOKUP_CREATE, 0},
            {KEY_SPEC_THREAD_KEYRING, 0, 0},         {KEY_SPEC_PROCESS_KEYRING, 0, -ENOKEY},
            {KEY_SPEC_PROCESS_KEYRING, KEY_LOOKUP_CREATE, 0}, {KEY_SPEC_SESSION_KEYRING, 0, 0},
            {KEY_SPEC_USER_KEYRING, 0, 0},           {KEY_SPEC_USER_SESSION_KEYRING, 0, 0},
            {KEY_SPEC_GROUP_KEYRING, KEY_LOOKUP_CREATE, -EINVAL}, {KEY_SPEC_REQKEY_AUTH_KEY, 0, -ENOKEY},
            {KEY_SPEC_REQUESTOR_KEYRING, 0, -ENOKEY}, {0, 0, -EINVAL},
            {-9, KEY_LOOKUP_CREATE, -EINVAL},        {0x7ffffffe, 0, -ENOKEY},
        };
        for (const row &r : rows) {
            long got = a.run([r] {
                key_ref_t ref = lookup_user_key(r.id, r.flags, KEY_NEED_SEARCH);
                if (IS_ERR(ref))
                    return PTR_ERR(ref);
                long ok = key_ref_to_ptr(ref)->type == &key_type_keyring && is_key_possessed(ref) ? 0 : 1;
                key_ref_put(ref);
                return ok;
            });
            KT_EXPECT_EQ(t, got, r.want);
            if (got != r.want)
                printk("  row id %d flags %lu\n", r.id, r.flags);
        }
        // Without a session keyring of its own, the lookup installed the
        // user's session keyring.
        KT_EXPECT_EQ(t, a.run([] {
                         return (long)(current_cred()->session_keyring == current_cred()->user->session_keyring);
                     }),
                     1);
        KT_EXPECT_EQ(t, a.run([] { return (long)strcmp(current_cred()->thread_keyring->description, "_tid"); }), 0);

        // A key in the thread keyring is possessed through it; one in no
        // keyring of the task is not.
        long possession = a.run([] {
            struct key *reach = user_key("reach", GLOBAL_ROOT_UID);
            struct key *away = user_key("away", GLOBAL_ROOT_UID);
            instantiate(reach, "x", current_cred()->thread_keyring);
            instantiate(away, "x");
            key_ref_t r1 = lookup_user_key(reach->serial, 0, KEY_NEED_VIEW);
            key_ref_t r2 = lookup_user_key(away->serial, 0, KEY_NEED_VIEW);
            long v = (!IS_ERR(r1) && is_key_possessed(r1) ? 1 : 0) | (!IS_ERR(r2) && !is_key_possessed(r2) ? 2 : 0);
            if (!IS_ERR(r1))
                key_ref_put(r1);
            if (!IS_ERR(r2))
                key_ref_put(r2);
            key_put(reach);
            key_put(away);
            return v;
        });
        KT_EXPECT_EQ(t, possession, 3);

        long retag = a.run([] {
            sectest::commit_edited([](struct cred *c) {
                c->fsuid = KUIDT_INIT(4321);
                c->fsgid = KGIDT_INIT(4322);
            });
            struct key *tk = current_cred()->thread_keyring;
            return (long)(__kuid_val(tk->uid) == 4321 && __kgid_val(tk->gid) == 4322);
        });
        KT_EXPECT_EQ(t, retag, 1);
        thread_serial = (key_serial_t)a.run([] { return (long)current_cred()->thread_keyring->serial; });

        // A thread gets a thread keyring of its own and shares the
        // process keyring.
        thread_probe p;
        long same = a.run([&p] {
            init_completion(&p.ready);
            init_completion(&p.go);
            int pid = kernel_thread(probe_thread, &p, CLONE_THREAD | CLONE_SIGHAND);
            if (pid <= 0)
                return -1L;
            wait_for_completion(&p.ready);
            struct task_struct *th = child_tasks::task_of(pid);
            complete(&p.go);
            if (th) {
                child_tasks::wait_released(th);
                put_task_struct(th);
            }
            const struct cred *c = current_cred();
            return (long)((p.thread_keyring > 0 && p.thread_keyring != c->thread_keyring->serial ? 1 : 0) |
                          (p.process_keyring == c->process_keyring->serial ? 2 : 0));
        });
        KT_EXPECT_EQ(t, same, 3);
        collect();
        KT_EXPECT_EQ(t, PTR_ERR(key_lookup(p.thread_keyring)), -ENOKEY);
    }
    collect();
    KT_EXPECT_EQ(t, PTR_ERR(key_lookup(thread_serial)), -ENOKEY);
}

// ---- Types and the collector

int dying_destroyed;
int dying_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
    key->payload.data = kmemdup(prep->data, prep->datalen, GFP_KERNEL_CTX);
    return key->payload.data ? 0 : -ENOMEM;
}
void dying_destroy(struct key *key)
{
    kfree(key->payload.data);
    dying_destroyed++;
}

// A type whose keys hold a copy of their payload and count destructions.
constexpr struct key_type test_type(const char *name)
{
    struct key_type kt = {};
    kt.name = name;
    kt.def_lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    kt.instantiate = dying_instantiate;
    kt.match = user_match;
    kt.destroy = dying_destroy;
    return kt;
}

constinit struct key_type dying_type = test_type("kt_dying");
constinit struct key_type empty_type = test_type("kt_empty");

// Keys of an unregistered type that are still held become "dead" keys
// with no permissions and payload words of 0xbd, their links gone, their
// payload destroyed once each; a type without keys goes at once.
void unregister_type_with_live_keys(ktest *t)
{
    KT_EXPECT_EQ(t, register_key_type(&dying_type), 0);
    KT_EXPECT_EQ(t, register_key_type(&dying_type), -EEXIST);
    struct key_type *found = key_type_lookup("kt_dying");
    KT_EXPECT(t, found == &dying_type);
    if (!IS_ERR(found))
        key_type_put(found);

    struct key *kr = ring("dying-ring");
    struct key *keys[3];
    for (int i = 0; i < 3; i++) {
        char desc[8];
        snprintf(desc, sizeof(desc), "d%d", i);
        keys[i] = key_alloc(&dying_type, desc, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), PERM,
                            KEY_ALLOC_NOT_IN_QUOTA);
        KT_EXPECT_EQ(t, key_instantiate_and_link(keys[i], "payload", 7, i == 0 ? kr : nullptr, nullptr), 0);
    }
    key_serial_t serial0 = keys[0]->serial;
    dying_destroyed = 0;
    unregister_key_type(&dying_type);

    KT_EXPECT_EQ(t, dying_destroyed, 3);
    KT_EXPECT_EQ(t, kr->keys.nr_leaves_on_tree, 0);
    KT_EXPECT_EQ(t, PTR_ERR(key_type_lookup("kt_dying")), -ENOKEY);
    for (auto *k : keys) {
        KT_EXPECT(t, k->type == &key_type_dead);
        KT_EXPECT(t, key_flag(k, KEY_FLAG_DEAD));
        KT_EXPECT_EQ(t, k->perm, 0);
        const unsigned char *p = (const unsigned char *)&k->payload;
        int bad = 0;
        for (size_t i = 0; i < sizeof(k->payload); i++)
            bad += p[i] != 0xbd;
        KT_EXPECT_EQ(t, bad, 0);
        KT_EXPECT_EQ(t, key_validate(k), -EKEYREVOKED);
    }
    KT_EXPECT_EQ(t, keys[0]->serial, serial0);
    for (auto *k : keys)
        key_put(k);
    key_put(kr);
    collect();
    KT_EXPECT_EQ(t, dying_destroyed, 3);  // the dead type destroys nothing more

    KT_EXPECT_EQ(t, register_key_type(&empty_type), 0);
    unregister_key_type(&empty_type);
    KT_EXPECT_EQ(t, PTR_ERR(key_type_lookup("kt_empty")), -ENOKEY);
}

// The collector's timer unlinks an expired key once its expiry plus the
// delay has passed, never earlier.
void timer_unlinks_expired_key(ktest *t)
{
    unsigned saved_delay = key_gc_delay;
    key_gc_delay = 1;
    struct key *kr = ring("timer-ring");
    struct key *k = user_key("short", GLOBAL_ROOT_UID);
    instantiate(k, "x", kr);
    key_set_timeout(k, 1);
    __kernel_time_t due = k->expiry + 1;
    KT_EXPECT(t, links(kr, k) || key_now() >= due);

    // Waits on the condition, a tick at a time; the boot's limit bounds it.
    while (links(kr, k))
        schedule_timeout_interruptible(HZ / 10);
    KT_EXPECT(t, key_now() >= due);
    KT_EXPECT_EQ(t, kr->datalen, 0);
    key_gc_delay = saved_delay;
    key_put(k);
    key_put(kr);
}

// ---- Requests: the request code's cases join this suite below.
// (keycalls: its cases and their KTEST_CASE lines go in this block.)

} // namespace

KTEST_SUITE(keys, KTEST_CASE(proc_listings), KTEST_CASE(quota_limits), KTEST_CASE(serial_collisions_and_wrap),
            KTEST_CASE(instantiate_reject_update), KTEST_CASE(revoke_expiry_and_far_timeouts),
            KTEST_CASE(large_keyring_search_and_read), KTEST_CASE(nesting_and_cycles),
            KTEST_CASE(search_states_and_permission), KTEST_CASE(task_keyrings),
            KTEST_CASE(unregister_type_with_live_keys), KTEST_CASE(timer_unlinks_expired_key)
            /* request cases: */);
