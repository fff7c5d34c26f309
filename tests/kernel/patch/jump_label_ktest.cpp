// Static keys: counting, patching of every site on the 0 <-> 1
// transitions, deferred switch-off, a module's table, and the scheduler's
// features as keys, and sites kept running on other CPUs while they change.
#include <tovix/alternative.h>
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/jump_label.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/workqueue.h>

#include "../capture.h"
#include "../../../kernel/sched/sched.h"

// A site in the shape the compiler emits, but listed in no table: the
// module tests give it their own entry.
asm(".pushsection .text\n"
    ".balign 16\n"
    ".globl jlk_mod_site\n"
    "jlk_mod_site: .byte 0x3e, 0x8d, 0x74, 0x26, 0x00\n"
    " xorl %eax, %eax\n ret\n"
    ".globl jlk_mod_yes\n"
    "jlk_mod_yes: movl $1, %eax\n ret\n"
    ".globl jlk_mod_end\n"
    "jlk_mod_end:\n"
    ".popsection\n");

extern "C" {
int jlk_mod_site(void);
extern u8 jlk_mod_yes[], jlk_mod_end[];
}

namespace {

struct static_key key_false = STATIC_KEY_INIT_FALSE;
struct static_key key_true = STATIC_KEY_INIT_TRUE;
struct static_key key_for_module = STATIC_KEY_INIT_FALSE;
struct static_key key_unused_warn = STATIC_KEY_INIT_FALSE;
struct static_key_deferred key_deferred = {STATIC_KEY_INIT_FALSE, 0, {}};

noinline bool branch_false() { return static_key_false(&key_false); }
noinline bool branch_true() { return static_key_true(&key_true); }
noinline bool branch_deferred() { return static_key_false(&key_deferred.key); }
noinline bool feat_start_debit() { return sched_feat(START_DEBIT); }
noinline bool feat_next_buddy() { return sched_feat(NEXT_BUDDY); }

// Sites of key in the image's table, and how many of them jump.
void count_sites(struct static_key *key, int *sites, int *jumps)
{
    *sites = *jumps = 0;
    for (struct jump_entry *e = __start___jump_table; e < __stop___jump_table; e++) {
        if (e->key != (jump_label_t)key || !e->code)
            continue;
        ++*sites;
        if (*(const u8 *)e->code == 0xe9)
            ++*jumps;
    }
}

struct key_case {
    const char *name;
    struct static_key *key;
    bool (*branch)();
    bool off_value; // the branch's value with the count at 0
};

void two_incs_one_dec_stay_on(ktest *t)
{
    // The true-default key starts at 1: bring it to 0 first.
    static_key_slow_dec(&key_true);
    const key_case cases[] = {
        {"false default", &key_false, branch_false, false},
        {"true default", &key_true, branch_true, false},
    };
    for (const key_case &c : cases) {
        int sites, jumps;
        count_sites(c.key, &sites, &jumps);
        if (sites != 1)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d sites", c.name, sites);
        if (c.branch() != c.off_value)
            ktest_fail(t, __FILE__, __LINE__, "%s: wrong branch at count 0", c.name);

        static_key_slow_inc(c.key);
        static_key_slow_inc(c.key);
        static_key_slow_dec(c.key);
        if (c.branch() == c.off_value || static_key_count(c.key) != 1)
            ktest_fail(t, __FILE__, __LINE__, "%s: off after two increments and one decrement", c.name);
        count_sites(c.key, &sites, &jumps);
        // A site jumps exactly when the state differs from the default.
        int want = c.key == &key_false ? 1 : 0;
        if (jumps != want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d jumping sites, expected %d", c.name, jumps, want);

        static_key_slow_dec(c.key);
        if (c.branch() != c.off_value)
            ktest_fail(t, __FILE__, __LINE__, "%s: still on after the last decrement", c.name);
        count_sites(c.key, &sites, &jumps);
        if (jumps != 1 - want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d jumping sites after the last decrement", c.name, jumps);
    }
    static_key_slow_inc(&key_true);
    KT_EXPECT(t, branch_true());
}

void decrement_at_zero_warns(ktest *t)
{
    ktest_util::capture cap;
    static_key_slow_dec(&key_false);
    const char *out = cap.finish();
    KT_EXPECT(t, strstr(out, "jump label: negative count!") != nullptr);
    atomic_set(&key_false.enabled, 0);
    KT_EXPECT(t, !branch_false());
}

void use_before_init_warns(ktest *t)
{
    static_key_initialized = false;
    ktest_util::capture cap;
    static_key_slow_inc(&key_unused_warn);
    static_key_slow_dec(&key_unused_warn);
    static_key_initialized = true;
    const char *out = cap.finish();
    KT_EXPECT(t, strstr(out, "static_key_slow_inc used before call to jump_label_init") != nullptr);
    KT_EXPECT(t, strstr(out, "static_key_slow_dec used before call to jump_label_init") != nullptr);
    KT_EXPECT_EQ(t, static_key_count(&key_unused_warn), 0);
}

void deferred_switch_off(ktest *t)
{
    // The work is run by the flushes below, never by its timer: a host
    // stall of a few jiffies would otherwise let it run before the checks.
    jump_label_rate_limit(&key_deferred, 3600 * HZ);
    static_key_slow_inc(&key_deferred.key);
    KT_EXPECT(t, branch_deferred());
    static_key_slow_dec_deferred(&key_deferred);
    // Still on until the work runs.
    KT_EXPECT_EQ(t, static_key_count(&key_deferred.key), 1);
    KT_EXPECT(t, branch_deferred());
    // An increment meanwhile takes the lock-free path; the work's
    // decrement then leaves it on.
    static_key_slow_inc(&key_deferred.key);
    flush_delayed_work(&key_deferred.work);
    KT_EXPECT_EQ(t, static_key_count(&key_deferred.key), 1);
    KT_EXPECT(t, branch_deferred());
    static_key_slow_dec_deferred(&key_deferred);
    flush_delayed_work(&key_deferred.work);
    KT_EXPECT_EQ(t, static_key_count(&key_deferred.key), 0);
    KT_EXPECT(t, !branch_deferred());
}

void text_reserved_covers_sites(ktest *t)
{
    struct jump_entry *e = __start___jump_table;
    for (; e < __stop___jump_table; e++)
        if (e->key == (jump_label_t)&key_false)
            break;
    KT_EXPECT(t, e < __stop___jump_table);
    if (e == __stop___jump_table)
        return;
    u8 *code = (u8 *)e->code;
    KT_EXPECT(t, jump_label_text_reserved(code + 4, code + 4));
    KT_EXPECT(t, jump_label_text_reserved(code - 3, code));
    KT_EXPECT(t, !jump_label_text_reserved(jlk_mod_yes, jlk_mod_end));
}

// A module that uses an enabled core key gets its site patched when it
// comes, keeps it consistent while it lives, and leaves the key's list
// when it goes.
void module_uses_core_key(ktest *t)
{
    static struct jump_entry entries[1];
    entries[0].code = (jump_label_t)&jlk_mod_site;
    entries[0].target = (jump_label_t)jlk_mod_yes;
    entries[0].key = (jump_label_t)&key_for_module;
    struct jump_label_module m = {nullptr, entries, 1, (void *)&jlk_mod_site, jlk_mod_end, nullptr, nullptr};

    jump_label_apply_nops(&m);
    KT_EXPECT_EQ(t, jlk_mod_site(), 0);
    static_key_slow_inc(&key_for_module);
    KT_EXPECT_EQ(t, jump_label_module_notify(nullptr, 1, &m), 1);
    KT_EXPECT_EQ(t, jlk_mod_site(), 1);
    KT_EXPECT(t, key_for_module.next != nullptr);
    KT_EXPECT(t, jump_label_text_reserved((u8 *)&jlk_mod_site + 2, (u8 *)&jlk_mod_site + 2));

    // Switching the key now reaches the module's site.
    static_key_slow_dec(&key_for_module);
    KT_EXPECT_EQ(t, jlk_mod_site(), 0);
    static_key_slow_inc(&key_for_module);
    KT_EXPECT_EQ(t, jlk_mod_site(), 1);

    // Going: the key forgets the module; its site is no longer touched.
    KT_EXPECT_EQ(t, jump_label_module_notify(nullptr, 2, &m), 1);
    KT_EXPECT(t, key_for_module.next == nullptr);
    static_key_slow_dec(&key_for_module);
    KT_EXPECT_EQ(t, jlk_mod_site(), 1);

    // Put the site back as compiled for a later run.
    static const u8 nop[5] = {0x3e, 0x8d, 0x74, 0x26, 0x00};
    mutex_lock(&text_mutex);
    text_poke((void *)&jlk_mod_site, nop, 5);
    mutex_unlock(&text_mutex);
    KT_EXPECT_EQ(t, jlk_mod_site(), 0);
}

// A live module's start-up sites are dropped, so a later switch skips them.
void module_init_sites_invalidated(ktest *t)
{
    static struct jump_entry entries[1];
    entries[0].code = (jump_label_t)&jlk_mod_site;
    entries[0].target = (jump_label_t)jlk_mod_yes;
    entries[0].key = (jump_label_t)&key_for_module;
    struct jump_label_module m = {nullptr, entries, 1, (void *)&jlk_mod_site, jlk_mod_end,
                                  (void *)&jlk_mod_site, jlk_mod_end};
    KT_EXPECT_EQ(t, jump_label_module_notify(nullptr, 1, &m), 1);
    KT_EXPECT_EQ(t, jump_label_module_notify(nullptr, 0, &m), 1);
    KT_EXPECT_EQ(t, entries[0].code, 0u);
    static_key_slow_inc(&key_for_module);
    KT_EXPECT_EQ(t, jlk_mod_site(), 0);
    static_key_slow_dec(&key_for_module);
    KT_EXPECT_EQ(t, jump_label_module_notify(nullptr, 2, &m), 1);
}

struct feat_case {
    const char *off, *on;
    int bit;
    bool (*test)();
    bool by_default;
};

// Switching a feature flips its bit and every one of its sites in the
// scheduler, and the test of the feature takes the other branch.
void sched_feature_through_key(ktest *t)
{
    const feat_case cases[] = {
        {"NO_START_DEBIT", "START_DEBIT", __SCHED_FEAT_START_DEBIT, feat_start_debit, true},
        {"NO_NEXT_BUDDY", "NEXT_BUDDY", __SCHED_FEAT_NEXT_BUDDY, feat_next_buddy, false},
    };
    for (const feat_case &c : cases) {
        struct static_key *key = &sched_feat_keys[c.bit];
        int sites, jumps;
        count_sites(key, &sites, &jumps);
        if (sites < 2 || jumps != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d sites, %d jumping at start", c.on, sites, jumps);
        if (c.test() != c.by_default)
            ktest_fail(t, __FILE__, __LINE__, "%s: not at its default", c.on);

        KT_EXPECT_EQ(t, sched_feat_set(c.by_default ? c.off : c.on), 0);
        if (c.test() == c.by_default)
            ktest_fail(t, __FILE__, __LINE__, "%s: switching did not change the branch", c.on);
        if (!!(sysctl_sched_features & (1u << c.bit)) == c.by_default)
            ktest_fail(t, __FILE__, __LINE__, "%s: bit not switched", c.on);
        int sites2, jumps2;
        count_sites(key, &sites2, &jumps2);
        if (jumps2 != sites2)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d of %d sites jump", c.on, jumps2, sites2);
        // Asking again for the same state changes nothing.
        KT_EXPECT_EQ(t, sched_feat_set(c.by_default ? c.off : c.on), 0);
        KT_EXPECT_EQ(t, static_key_count(key), c.by_default ? 0 : 1);

        KT_EXPECT_EQ(t, sched_feat_set(c.by_default ? c.on : c.off), 0);
        if (c.test() != c.by_default)
            ktest_fail(t, __FILE__, __LINE__, "%s: not back at its default", c.on);
        count_sites(key, &sites2, &jumps2);
        KT_EXPECT_EQ(t, jumps2, 0);
    }
    KT_EXPECT_EQ(t, sched_feat_set("START_DEBIT "), -EINVAL);
    KT_EXPECT_EQ(t, sched_feat_set("NO_NOTHING"), -EINVAL);
    KT_EXPECT_EQ(t, sysctl_sched_features, SCHED_FEAT_DEFAULTS);
}

// ---- sites other CPUs run while they change

struct static_key key_live = STATIC_KEY_INIT_FALSE;
noinline bool branch_live() { return static_key_false(&key_live); }

struct live_runner {
    unsigned long passes = 0; // passes through the site so far
    bool seen = false;        // the direction the latest pass took
    bool stop = false;
    struct completion done;
};

int live_runner_main(void *arg)
{
    auto *r = static_cast<live_runner *>(arg);
    while (!__atomic_load_n(&r->stop, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&r->seen, branch_live(), __ATOMIC_RELAXED);
        __atomic_store_n(&r->passes, r->passes + 1, __ATOMIC_RELEASE);
        cond_resched();
    }
    complete(&r->done);
    return 0;
}

// While every other CPU runs one site without pause, the site is switched
// back and forth.  Once a switch has returned, each of them passes the
// site again and takes the new direction: none is left trapping at a
// breakpoint the patch has removed (an emulator's translation of the site
// taken during the patch outlives it unless the patch throws it away).
void sites_stay_live_while_patched(ktest *t)
{
    constexpr unsigned int MAX_RUNNERS = 8, SWITCHES = 500;
    static live_runner runners[MAX_RUNNERS];
    unsigned int n = 0, self = raw_smp_processor_id(), cpu;
    for_each_online_cpu(cpu)
    {
        if (cpu == self || n == MAX_RUNNERS)
            continue;
        live_runner &r = runners[n];
        r.passes = 0;
        r.seen = false;
        r.stop = false;
        init_completion(&r.done);
        struct task_struct *k = kthread_create(live_runner_main, &r, "jlk_live%u", cpu);
        KT_EXPECT(t, !IS_ERR(k));
        if (IS_ERR(k))
            continue;
        kthread_bind(k, cpu);
        wake_up_process(k);
        n++;
    }
    unsigned int wrong = 0;
    for (unsigned int i = 0; i < SWITCHES; i++) {
        bool on = i % 2 == 0;
        if (on)
            static_key_slow_inc(&key_live);
        else
            static_key_slow_dec(&key_live);
        for (unsigned int j = 0; j < n; j++) {
            // The pass under way may have begun before the switch; the
            // one after it began after.
            unsigned long from = __atomic_load_n(&runners[j].passes, __ATOMIC_ACQUIRE);
            while (__atomic_load_n(&runners[j].passes, __ATOMIC_ACQUIRE) < from + 2)
                cond_resched();
            if (__atomic_load_n(&runners[j].seen, __ATOMIC_RELAXED) != on && !wrong++)
                ktest_fail(t, __FILE__, __LINE__, "switch %u: runner %u took the old direction", i, j);
        }
    }
    for (unsigned int j = 0; j < n; j++) {
        __atomic_store_n(&runners[j].stop, true, __ATOMIC_RELEASE);
        wait_for_completion(&runners[j].done);
    }
    KT_EXPECT_EQ(t, wrong, 0u);
    KT_EXPECT_EQ(t, static_key_count(&key_live), 0);
    KT_EXPECT(t, !branch_live());
}

} // namespace

KTEST_SUITE(jump_label, KTEST_CASE(two_incs_one_dec_stay_on), KTEST_CASE(decrement_at_zero_warns),
            KTEST_CASE(use_before_init_warns), KTEST_CASE(deferred_switch_off), KTEST_CASE(text_reserved_covers_sites),
            KTEST_CASE(module_uses_core_key), KTEST_CASE(module_init_sites_invalidated),
            KTEST_CASE(sched_feature_through_key), KTEST_CASE(sites_stay_live_while_patched));
