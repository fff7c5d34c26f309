// The server's containers on the target: SIDs made from several CPUs at
// once, and bitmaps at the top of the 32-bit bit range.  The table here is
// the case's own, never the server's, so no policy is needed.
#include "../../../security/setovix/ss/ebitmap.h"
#include "../../../security/setovix/ss/sidtab.h"

#include <tovix/completion.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>

namespace {

constexpr int NR_CONTEXTS = 96;
constexpr int NR_CONVERTERS = 4;

struct converter {
    struct sidtab *s;
    struct context *contexts;
    int first;                  // where this thread starts in the list
    u32 sids[NR_CONTEXTS];
    int errors;
    struct completion go, done;
};

int convert_all(void *arg)
{
    auto *c = static_cast<converter *>(arg);
    wait_for_completion(&c->go);
    for (int n = 0; n < NR_CONTEXTS; n++) {
        int i = (c->first + n) % NR_CONTEXTS;
        if (sidtab_context_to_sid(c->s, &c->contexts[i], &c->sids[i]))
            c->errors++;
        // An unlocked lookup of what was just made sees the whole node.
        struct context *found = sidtab_search(c->s, c->sids[i]);
        if (!found || !context_cmp(found, &c->contexts[i]))
            c->errors++;
    }
    complete(&c->done);
    return 0;
}

// Four threads convert the same new contexts, each from another place in
// the list: every context gets one SID, the same for all of them, and the
// SIDs are 1 to the count without a gap.
void concurrent_conversions(ktest *t)
{
    static struct sidtab s;
    static struct context contexts[NR_CONTEXTS];
    static converter conv[NR_CONVERTERS];
    KT_EXPECT_EQ(t, sidtab_init(&s), 0);
    for (int i = 0; i < NR_CONTEXTS; i++) {
        context_init(&contexts[i]);
        contexts[i].user = 1;
        contexts[i].role = 1 + i % 3;
        contexts[i].type = 100 + i;
    }
    struct task_struct *k[NR_CONVERTERS];
    for (int n = 0; n < NR_CONVERTERS; n++) {
        conv[n] = converter{&s, contexts, n * NR_CONTEXTS / NR_CONVERTERS, {}, 0, {}, {}};
        init_completion(&conv[n].go);
        init_completion(&conv[n].done);
        k[n] = kthread_run(convert_all, &conv[n], "kt-sidtab");
        KT_EXPECT(t, !IS_ERR(k[n]));
        if (IS_ERR(k[n]))
            return;
    }
    for (auto &c : conv)
        complete(&c.go);
    for (auto &c : conv)
        wait_for_completion(&c.done);

    bool used[NR_CONTEXTS + 1] = {};
    for (int i = 0; i < NR_CONTEXTS; i++) {
        u32 sid = conv[0].sids[i];
        for (auto &c : conv)
            KT_EXPECT_EQ(t, c.sids[i], sid);
        KT_EXPECT(t, sid >= 1 && sid <= NR_CONTEXTS);
        if (sid >= 1 && sid <= NR_CONTEXTS) {
            KT_EXPECT(t, !used[sid]);
            used[sid] = true;
        }
    }
    for (auto &c : conv)
        KT_EXPECT_EQ(t, c.errors, 0);
    KT_EXPECT_EQ(t, s.nel, static_cast<unsigned>(NR_CONTEXTS));
    KT_EXPECT_EQ(t, s.next_sid, static_cast<unsigned>(NR_CONTEXTS + 1));
    sidtab_destroy(&s);
}

// A node's end must fit the 32-bit cover: the last whole node below 2^32
// takes bits, the bits past it are refused and leave the map unchanged.
void bitmap_top_bits(ktest *t)
{
    struct ebitmap e;
    ebitmap_init(&e);
    constexpr unsigned long last_start = 0xffffffffUL / EBITMAP_SIZE * EBITMAP_SIZE - EBITMAP_SIZE;
    KT_EXPECT_EQ(t, ebitmap_set_bit(&e, last_start + EBITMAP_SIZE - 1, 1), 0);
    KT_EXPECT_EQ(t, e.highbit, static_cast<u32>(last_start + EBITMAP_SIZE));
    KT_EXPECT_EQ(t, ebitmap_set_bit(&e, last_start + EBITMAP_SIZE, 1), -EINVAL);
    KT_EXPECT_EQ(t, ebitmap_set_bit(&e, 0xffffffffUL, 1), -EINVAL);
    KT_EXPECT_EQ(t, ebitmap_get_bit(&e, last_start + EBITMAP_SIZE - 1), 1);
    KT_EXPECT_EQ(t, ebitmap_get_bit(&e, 0xffffffffUL), 0);
    KT_EXPECT_EQ(t, ebitmap_set_bit(&e, last_start + EBITMAP_SIZE - 1, 0), 0);
    KT_EXPECT_EQ(t, e.highbit, 0u);
    KT_EXPECT(t, e.node == nullptr);
}

}  // namespace

KTEST_SUITE(setovix_ssdata, KTEST_CASE(concurrent_conversions), KTEST_CASE(bitmap_top_bits));
