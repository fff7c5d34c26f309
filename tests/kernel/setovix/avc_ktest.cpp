// The access vector cache on decisions the cases place themselves: keys
// of SIDs no policy has, so the server is never asked and nothing else
// shares the nodes.  Each case starts from an empty cache.
#include "stx_ktest.h"

#include "../capture.h"
#include "../sched/ktask.h"
#include "../../../security/setovix/include/avc.h"
#include "../../../security/setovix/include/setovix.h"

#include <tovix/cpumask.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

using ktest_util::capture;

namespace {

constexpr u32 TEST_SSID = 0x7f000000; // far above any SID a load makes
constexpr u32 TEST_TSID = 0x7f100000;

struct av_decision decision(u32 allowed, u32 auditallow, u32 auditdeny, u32 seqno)
{
    struct av_decision d = {};
    d.allowed = allowed;
    d.auditallow = auditallow;
    d.auditdeny = auditdeny;
    d.seqno = seqno;
    return d;
}

int count_of(const char *text, const char *what)
{
    int n = 0;
    for (const char *p = strstr(text, what); p; p = strstr(p + 1, what))
        n++;
    return n;
}

// The enforcing switch for one case, and an empty cache.
class fresh_cache {
public:
    explicit fresh_cache(int enforcing) : old_(setovix_enforcing)
    {
        setovix_enforcing = enforcing;
        avc_ktest_flush();
    }
    ~fresh_cache()
    {
        setovix_enforcing = old_;
        avc_ktest_flush();
    }

private:
    int old_;
};

// Past the threshold a new node first reclaims up to 16 nodes (fewer only
// when a chain's lock is busy), then joins.
void threshold_reclaim(ktest *t)
{
    fresh_cache c(0);
    u32 seq = avc_policy_seqno();
    struct av_decision d = decision(FILE__READ, 0, 0, seq);
    // One key per chain: the source SID's low bits pick the chain.
    for (u32 i = 0; i < avc_cache_threshold; i++)
        KT_EXPECT(t, avc_ktest_insert(TEST_SSID + i, TEST_TSID, SECCLASS_FILE, &d));
    int before = avc_ktest_active_nodes();
    KT_EXPECT(t, before >= (int)avc_cache_threshold);
    u32 l0, m0, a0, r0, f0;
    avc_ktest_totals(&l0, &m0, &a0, &r0, &f0);

    KT_EXPECT(t, avc_ktest_insert(TEST_SSID + avc_cache_threshold, TEST_TSID, SECCLASS_FILE, &d));
    int after = avc_ktest_active_nodes();
    u32 l1, m1, a1, r1, f1;
    avc_ktest_totals(&l1, &m1, &a1, &r1, &f1);
    u32 reclaimed = r1 - r0;
    KT_EXPECT(t, reclaimed >= 1 && reclaimed <= 16);
    KT_EXPECT_EQ(t, after, before + 1 - (int)reclaimed);
    // The new node itself survived its own reclaim.
    KT_EXPECT_EQ(t, avc_ktest_count(TEST_SSID + avc_cache_threshold, TEST_TSID, SECCLASS_FILE), 1);
}

// A second decision for a key replaces the first in place.
void replacement(ktest *t)
{
    fresh_cache c(0);
    u32 seq = avc_policy_seqno();
    struct av_decision first = decision(FILE__READ, 0, 0, seq);
    struct av_decision second = decision(FILE__WRITE | FILE__OPEN, FILE__OPEN, 0, seq);
    KT_EXPECT(t, avc_ktest_insert(TEST_SSID, TEST_TSID, SECCLASS_FILE, &first));
    int nodes = avc_ktest_active_nodes();
    KT_EXPECT(t, avc_ktest_insert(TEST_SSID, TEST_TSID, SECCLASS_FILE, &second));
    KT_EXPECT_EQ(t, avc_ktest_count(TEST_SSID, TEST_TSID, SECCLASS_FILE), 1);
    KT_EXPECT_EQ(t, avc_ktest_active_nodes(), nodes);
    struct av_decision got;
    KT_EXPECT(t, avc_ktest_cached(TEST_SSID, TEST_TSID, SECCLASS_FILE, &got));
    KT_EXPECT_EQ(t, got.allowed, FILE__WRITE | FILE__OPEN);
    KT_EXPECT_EQ(t, got.auditallow, FILE__OPEN);
    // Another class is another key.
    KT_EXPECT(t, avc_ktest_insert(TEST_SSID, TEST_TSID, SECCLASS_DIR, &first));
    KT_EXPECT_EQ(t, avc_ktest_count(TEST_SSID, TEST_TSID, SECCLASS_FILE), 1);
    KT_EXPECT_EQ(t, avc_ktest_count(TEST_SSID, TEST_TSID, SECCLASS_DIR), 1);
}

// A denial twice in a row, by mode: permissive grants, records once and
// widens the node; enforcing refuses and records every time; a permissive
// domain is permissive even while enforcing.
void widening_audited_once(ktest *t)
{
    static const struct {
        int enforcing;
        u32 flags;
        int rc;
        int records;
        const char *permissive;
        bool widened;
    } rows[] = {
        {0, 0, 0, 1, "permissive=1", true},
        {1, 0, -EACCES, 2, "permissive=0", false},
        {1, AVD_FLAGS_PERMISSIVE, 0, 1, "permissive=1", true},
    };
    for (const auto &row : rows) {
        fresh_cache c(row.enforcing);
        struct av_decision d = decision(FILE__OPEN, 0, ~0u, avc_policy_seqno());
        d.flags = row.flags;
        KT_EXPECT(t, avc_ktest_insert(TEST_SSID, TEST_TSID, SECCLASS_FILE, &d));
        stx_unlimited_log unlimited;
        capture cap;
        int rc1 = avc_has_perm(TEST_SSID, TEST_TSID, SECCLASS_FILE, FILE__READ | FILE__OPEN, nullptr);
        int rc2 = avc_has_perm(TEST_SSID, TEST_TSID, SECCLASS_FILE, FILE__READ | FILE__OPEN, nullptr);
        const char *text = cap.finish();
        KT_EXPECT_EQ(t, rc1, row.rc);
        KT_EXPECT_EQ(t, rc2, row.rc);
        // Only the missing permission is named; the SIDs have no context.
        KT_EXPECT_EQ(t, count_of(text, "avc:  denied  { read } for "), row.records);
        // After a load unknown SIDs print as the unlabeled context; before
        // it they have none and print as numbers.
        const char *sids = ss_initialized ? " scontext=" : " ssid=2130706432 tsid=2131755008 tclass=file";
        KT_EXPECT_EQ(t, count_of(text, sids), row.records);
        KT_EXPECT_EQ(t, count_of(text, " tclass=file"), row.records);
        KT_EXPECT_EQ(t, count_of(text, row.permissive), row.records);
        struct av_decision got;
        KT_EXPECT(t, avc_ktest_cached(TEST_SSID, TEST_TSID, SECCLASS_FILE, &got));
        KT_EXPECT_EQ(t, (got.allowed & FILE__READ) != 0, row.widened);
        KT_EXPECT_EQ(t, avc_ktest_count(TEST_SSID, TEST_TSID, SECCLASS_FILE), 1);
    }
}

// What a record names: permissions without a name in the class table in
// hex, a grant under auditallow, and a failure not owed to a missing bit.
void record_text(ktest *t)
{
    fresh_cache c(1);
    stx_unlimited_log unlimited;
    const struct av_decision d = decision(FILE__READ, FILE__READ, ~0u, avc_policy_seqno());
    KT_EXPECT(t, avc_ktest_insert(TEST_SSID, TEST_TSID, SECCLASS_FILE, &d));
    {
        capture cap;
        // Bits 22 and 23 of a file have no names.
        struct av_decision used;
        KT_EXPECT_EQ(t, avc_has_perm_noaudit(TEST_SSID, TEST_TSID, SECCLASS_FILE, FILE__WRITE | (3u << 22), 0, &used),
                     -EACCES);
        u32 denied, audited = avc_audit_required(FILE__WRITE | (3u << 22), &used, -EACCES, 0, &denied);
        KT_EXPECT_EQ(t, slow_avc_audit(TEST_SSID, TEST_TSID, SECCLASS_FILE, FILE__WRITE | (3u << 22), audited,
                                       denied, -EACCES, nullptr, 0),
                     0);
        KT_EXPECT(t, strstr(cap.finish(), "avc:  denied  { write 0xc00000 } for ") != nullptr);
    }
    {
        capture cap;
        KT_EXPECT_EQ(t, avc_has_perm(TEST_SSID, TEST_TSID, SECCLASS_FILE, FILE__READ, nullptr), 0);
        const char *text = cap.finish();
        KT_EXPECT(t, strstr(text, "avc:  granted  { read } for ") != nullptr);
        KT_EXPECT(t, strstr(text, "permissive=") == nullptr);
    }
    {
        struct av_decision granted = d;
        u32 denied, audited = avc_audit_required(FILE__READ, &granted, -EPERM, 0, &denied);
        KT_EXPECT_EQ(t, audited, FILE__READ);
        KT_EXPECT_EQ(t, denied, FILE__READ);
        // A dontaudit rule for the selector silences the denial.
        struct av_decision quiet = decision(0, 0, FILE__WRITE, 0);
        KT_EXPECT_EQ(t, avc_audit_required(FILE__READ, &quiet, -EACCES, FILE__APPEND, &denied), 0u);
    }
}

// The quiet grant answers yes only where the full check would grant
// without a record: a cached decision with every requested bit allowed
// and none under auditallow.  Anything else is left to the full check,
// and asking caches nothing.
void quiet_grant(ktest *t)
{
    fresh_cache c(1);
    stx_unlimited_log unlimited;
    const struct av_decision d = decision(FILE__READ | FILE__WRITE, FILE__WRITE, ~0u, avc_policy_seqno());
    KT_EXPECT(t, avc_ktest_insert(TEST_SSID, TEST_TSID, SECCLASS_FILE, &d));
    static const struct {
        u32 tsid;
        u16 tclass;
        u32 requested;
        bool quiet;
    } rows[] = {
        {TEST_TSID, SECCLASS_FILE, FILE__READ, true},
        {TEST_TSID, SECCLASS_FILE, FILE__READ | FILE__WRITE, false},  // write is audited when granted
        {TEST_TSID, SECCLASS_FILE, FILE__READ | FILE__APPEND, false}, // append is denied
        {TEST_TSID, SECCLASS_DIR, FILE__READ, false},                 // another class: not cached
        {TEST_TSID + 1, SECCLASS_FILE, FILE__READ, false},            // another target: not cached
    };
    for (const auto &row : rows)
        KT_EXPECT_EQ(t, avc_allows_quietly(TEST_SSID, row.tsid, row.tclass, row.requested), row.quiet);
    KT_EXPECT_EQ(t, avc_ktest_count(TEST_SSID, TEST_TSID, SECCLASS_DIR), 0);
    KT_EXPECT_EQ(t, avc_ktest_count(TEST_SSID, TEST_TSID + 1, SECCLASS_FILE), 0);
    // The full check of the audited grant still writes its record.
    capture cap;
    KT_EXPECT_EQ(t, avc_has_perm(TEST_SSID, TEST_TSID, SECCLASS_FILE, FILE__READ | FILE__WRITE, nullptr), 0);
    KT_EXPECT(t, strstr(cap.finish(), "avc:  granted  { write } for ") != nullptr);
}

// The strict flag refuses even while permissive, and widens nothing.
void strict_flag(ktest *t)
{
    fresh_cache c(0);
    struct av_decision d = decision(0, 0, 0, avc_policy_seqno());
    KT_EXPECT(t, avc_ktest_insert(TEST_SSID, TEST_TSID, SECCLASS_PROCESS, &d));
    struct av_decision used;
    KT_EXPECT_EQ(t,
                 avc_has_perm_noaudit(TEST_SSID, TEST_TSID, SECCLASS_PROCESS, PROCESS__TRANSITION, AVC_STRICT, &used),
                 -EACCES);
    struct av_decision got;
    KT_EXPECT(t, avc_ktest_cached(TEST_SSID, TEST_TSID, SECCLASS_PROCESS, &got));
    KT_EXPECT_EQ(t, got.allowed, 0u);
    // Without the flag the same check is granted and widened.
    KT_EXPECT_EQ(t, avc_has_perm_noaudit(TEST_SSID, TEST_TSID, SECCLASS_PROCESS, PROCESS__TRANSITION, 0, &used), 0);
    KT_EXPECT(t, avc_ktest_cached(TEST_SSID, TEST_TSID, SECCLASS_PROCESS, &got));
    KT_EXPECT_EQ(t, got.allowed, PROCESS__TRANSITION);
}

// A decision computed under a policy older than the last announced one is
// used but never cached; the announced number only grows.
void stale_sequence_refused(ktest *t)
{
    fresh_cache c(0);
    u32 seq = avc_policy_seqno();
    if (seq == 0) {
        // Nothing announced yet: raising it would keep every later
        // decision of this boot out of the cache.
        KT_EXPECT_EQ(t, stx_ktest_policy(), -ENOENT);
        return;
    }
    stx_unlimited_log unlimited;
    capture cap;
    struct av_decision old = decision(FILE__READ, 0, 0, seq - 1);
    KT_EXPECT(t, !avc_ktest_insert(TEST_SSID, TEST_TSID, SECCLASS_FILE, &old));
    char want[64];
    snprintf(want, sizeof want, "SETovix: avc:  seqno %u < latest_notif %u", seq - 1, seq);
    KT_EXPECT(t, strstr(cap.finish(), want) != nullptr);
    KT_EXPECT_EQ(t, avc_ktest_count(TEST_SSID, TEST_TSID, SECCLASS_FILE), 0);
    struct av_decision cur = decision(FILE__READ, 0, 0, seq);
    KT_EXPECT(t, avc_ktest_insert(TEST_SSID, TEST_TSID, SECCLASS_FILE, &cur));
    // A reset to an older number leaves the announced one where it was.
    avc_ss_reset(seq - 1);
    KT_EXPECT_EQ(t, avc_policy_seqno(), seq);
    KT_EXPECT_EQ(t, avc_ktest_count(TEST_SSID, TEST_TSID, SECCLASS_FILE), 0);
}

// "hash_stats" and "cache_stats" as setovixfs serves them.
void statistics_text(ktest *t)
{
    fresh_cache c(0);
    u32 seq = avc_policy_seqno();
    struct av_decision d = decision(FILE__READ, 0, 0, seq);
    // Three keys on one chain (source SIDs 512 apart), two on others.
    static const u32 offsets[] = {0, 512, 1024, 1, 2};
    for (u32 s : offsets)
        KT_EXPECT(t, avc_ktest_insert(TEST_SSID + s, TEST_TSID, SECCLASS_FILE, &d));
    char *page = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL_CTX));
    KT_EXPECT(t, page != nullptr);
    if (!page)
        return;
    int len = avc_get_hash_stats(page);
    KT_EXPECT_EQ(t, len, (int)strlen(page));
    int entries = -1, used = -1, slots = -1, longest = -1;
    KT_EXPECT_EQ(t, sscanf(page, "entries: %d\nbuckets used: %d/%d\nlongest chain: %d\n", &entries, &used, &slots,
                           &longest),
                 4);
    KT_EXPECT(t, entries >= 5 && used >= 3 && longest >= 3);
    KT_EXPECT_EQ(t, slots, 512);
    KT_EXPECT_EQ(t, page[len - 1], '\n');

    // Hits on a cached key count as lookups without misses.
    u32 l0, m0, a0, r0, f0, l1, m1, a1, r1, f1;
    avc_ktest_totals(&l0, &m0, &a0, &r0, &f0);
    for (int i = 0; i < 3; i++)
        KT_EXPECT_EQ(t, avc_has_perm(TEST_SSID, TEST_TSID, SECCLASS_FILE, FILE__READ, nullptr), 0);
    avc_ktest_totals(&l1, &m1, &a1, &r1, &f1);
    KT_EXPECT(t, l1 - l0 >= 3);

    struct seq_file seq_out = {};
    seq_out.buf = page;
    seq_out.size = PAGE_SIZE;
    memset(page, 0, PAGE_SIZE);
    KT_EXPECT_EQ(t, avc_cache_stats_show(&seq_out), 0);
    page[seq_out.count < PAGE_SIZE ? seq_out.count : PAGE_SIZE - 1] = '\0';
    const char *header = "lookups hits misses allocations reclaims frees\n";
    KT_EXPECT(t, !strncmp(page, header, strlen(header)));
    int lines = 0;
    u32 sum_lookups = 0;
    for (const char *p = page + strlen(header); *p; lines++) {
        u32 lk, hits, miss, alloc, recl, fr;
        int n = sscanf(p, "%u %u %u %u %u %u", &lk, &hits, &miss, &alloc, &recl, &fr);
        KT_EXPECT_EQ(t, n, 6);
        KT_EXPECT_EQ(t, hits, lk - miss);
        sum_lookups += lk;
        const char *nl = strchr(p, '\n');
        if (!nl)
            break;
        p = nl + 1;
    }
    KT_EXPECT_EQ(t, lines, (int)num_possible_cpus());
    KT_EXPECT(t, sum_lookups >= l1);
    free_page(reinterpret_cast<unsigned long>(page));
}

// Capabilities 0-31 ask class capability, 32-63 class capability2, with
// the caller's SID as both ends; others are refused as internal errors.
void capability_classes(ktest *t)
{
    fresh_cache c(1);
    stx_unlimited_log unlimited;
    const struct cred *cred = current_cred();
    u32 sid = current_sid();
    u32 seq = avc_policy_seqno();
    // Everything but the capability asked for.
    struct av_decision no_kill = decision(~CAPABILITY__KILL, 0, ~0u, seq);
    struct av_decision no_mac_admin = decision(~CAPABILITY2__MAC_ADMIN, 0, ~0u, seq);
    KT_EXPECT(t, avc_ktest_insert(sid, sid, SECCLASS_CAPABILITY, &no_kill));
    KT_EXPECT(t, avc_ktest_insert(sid, sid, SECCLASS_CAPABILITY2, &no_mac_admin));
    static const struct {
        int cap;
        int audit;
        int rc;
        const char *record;
    } rows[] = {
        {5, 1, -EACCES, "avc:  denied  { kill } for "},
        {5, 0, -EACCES, nullptr},
        {4, 1, 0, nullptr},
        {33, 1, -EACCES, "avc:  denied  { mac_admin } for "},
        {32, 1, 0, nullptr},
        {64, 1, -EINVAL, "SETovix:  out of range capability 64"},
        {-1, 1, -EINVAL, "SETovix:  out of range capability -1"},
    };
    for (const auto &row : rows) {
        capture cap;
        KT_EXPECT_EQ(t, cred_has_capability(cred, row.cap, row.audit), row.rc);
        const char *text = cap.finish();
        if (row.record) {
            KT_EXPECT(t, strstr(text, row.record) != nullptr);
            if (row.rc == -EACCES) {
                char field[32];
                snprintf(field, sizeof field, "capability=%d ", row.cap);
                KT_EXPECT(t, strstr(text, field) != nullptr);
            }
        } else {
            KT_EXPECT(t, strstr(text, "avc:") == nullptr);
        }
    }
}

// Checks racing flushes, replacements and reclaims on every CPU: readers
// walk chains while writers change them.  No key is ever on its chain
// twice, a check answers from a whole decision, and afterwards the live
// count is the number of nodes on the chains.
struct race_arg {
    int id;
    int bad;
};

int race_worker(void *p)
{
    auto *a = static_cast<race_arg *>(p);
    struct av_decision d = decision(FILE__READ | FILE__OPEN, 0, 0, avc_policy_seqno());
    for (int r = 0; r < 4000; r++) {
        u32 key = TEST_SSID + (u32)((r * 7 + a->id * 131) % 700);
        if (a->id == 0 && r % 64 == 0)
            avc_ktest_flush();
        else
            avc_ktest_insert(key, TEST_TSID, SECCLASS_FILE, &d); // replaces; past the threshold reclaims
        struct av_decision used;
        int rc = avc_has_perm_noaudit(key, TEST_TSID, SECCLASS_FILE, FILE__READ, AVC_STRICT, &used);
        // Cached, it is the decision placed; missed, the server's empty one.
        if ((rc == 0) != ((used.allowed & FILE__READ) != 0) || (used.allowed && used.allowed != d.allowed))
            a->bad++;
        if (avc_ktest_count(key, TEST_TSID, SECCLASS_FILE) > 1)
            a->bad++;
    }
    return 0;
}

void racing_writers(ktest *t)
{
    fresh_cache c(1);
    race_arg args[4];
    task_struct *tasks[4];
    for (int i = 0; i < 4; i++) {
        args[i] = {i, 0};
        tasks[i] = ktask_start(race_worker, &args[i], "stx_avc_race");
    }
    for (int i = 0; i < 4; i++) {
        ktask_wait_dead(tasks[i]);
        KT_EXPECT_EQ(t, args[i].bad, 0);
    }
    KT_EXPECT_EQ(t, avc_ktest_active_nodes(), avc_ktest_chained_nodes());
}

} // namespace

KTEST_SUITE(setovix_avc, KTEST_CASE(threshold_reclaim), KTEST_CASE(replacement), KTEST_CASE(widening_audited_once),
            KTEST_CASE(record_text), KTEST_CASE(quiet_grant), KTEST_CASE(strict_flag), KTEST_CASE(stale_sequence_refused),
            KTEST_CASE(statistics_text), KTEST_CASE(capability_classes), KTEST_CASE(racing_writers));
