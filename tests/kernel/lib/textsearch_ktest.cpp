// Text search with the suite's algorithm module (ts_ktest, on the RAM
// disk of kernel.textsearch): not requested without TS_AUTOLOAD, loaded
// on demand with it, a configuration holding its module until destroyed;
// searches over a linear buffer and over a packet whose match straddles
// the linear part and the first page fragment.  Boots without that RAM
// disk (every suite at once) see the request find nothing.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/module.h>
#include <tovix/preempt.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/textsearch.h>

#include <climits>

namespace {

const char pattern[] = "straddling";
constexpr unsigned int PLEN = sizeof(pattern) - 1;

// kernel.textsearch says its RAM disk holds the module.
bool have_module() { return ktest_cmdline_has("ktest.textsearch_module"); }

struct module *algorithm_module()
{
    preempt_disable();
    struct module *mod = find_module("ts_ktest");
    preempt_enable();
    return mod;
}

void not_requested_without_autoload(ktest *t)
{
    KT_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("ktest", pattern, 0, GFP_KERNEL_CTX, TS_AUTOLOAD)), -EINVAL);
    struct ts_config *conf = textsearch_prepare("ktest", pattern, PLEN, GFP_KERNEL_CTX, 0);
    KT_EXPECT_EQ(t, PTR_ERR(conf), -ENOENT);
    KT_EXPECT(t, algorithm_module() == nullptr);
    KT_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("none-such", pattern, PLEN, GFP_KERNEL_CTX, TS_AUTOLOAD)), -ENOENT);
}

unsigned int find_in_packet(ktest *t, struct ts_config *conf, unsigned int linear_at, unsigned int frag_at,
                            unsigned int from, unsigned int to)
{
    // 100 bytes of linear data and 300 in one fragment; the pattern is
    // written at linear_at (it may run on into the fragment) or at frag_at
    // of the fragment.
    constexpr unsigned int LINEAR = 100, FRAG = 300;
    struct sk_buff *skb = alloc_skb(LINEAR + 64, GFP_KERNEL_CTX);
    struct page *pg = alloc_page(GFP_KERNEL_CTX);
    if (!skb || !pg) {
        ktest_fail(t, __FILE__, __LINE__, "no memory for the packet");
        if (skb)
            kfree_skb(skb);
        if (pg)
            __free_page(pg);
        return 0;
    }
    u8 bytes[LINEAR + FRAG];
    memset(bytes, '.', sizeof(bytes));
    if (linear_at != UINT_MAX)
        memcpy(bytes + linear_at, pattern, PLEN);
    if (frag_at != UINT_MAX)
        memcpy(bytes + LINEAR + frag_at, pattern, PLEN);
    memcpy(skb_put(skb, LINEAR), bytes, LINEAR);
    memcpy((u8 *)page_address(pg) + 16, bytes + LINEAR, FRAG);
    skb_add_rx_frag(skb, 0, pg, 16, FRAG, PAGE_SIZE);
    struct ts_state state;
    unsigned int ret = skb_find_text(skb, from, to == UINT_MAX ? skb->len : to, conf, &state);
    kfree_skb(skb);
    return ret;
}

void loaded_on_demand_and_searches(ktest *t)
{
    struct ts_config *conf = textsearch_prepare("ktest", pattern, PLEN, GFP_KERNEL_CTX, TS_AUTOLOAD);
    if (!have_module()) {
        KT_EXPECT_EQ(t, PTR_ERR(conf), -ENOENT);
        return;
    }
    if (IS_ERR(conf)) {
        ktest_fail(t, __FILE__, __LINE__, "prepare with TS_AUTOLOAD: %ld", PTR_ERR(conf));
        return;
    }
    struct module *mod = algorithm_module();
    KT_EXPECT(t, mod != nullptr);
    if (mod)
        KT_EXPECT_EQ(t, module_refcount(mod), 1);

    // Registered now: a second table of that name, or an incomplete one,
    // is refused; one never registered cannot go.
    struct ts_ops dup = {};
    dup.name = "ktest";
    dup.init = conf->ops->init;
    dup.find = conf->ops->find;
    dup.get_pattern = conf->ops->get_pattern;
    dup.get_pattern_len = conf->ops->get_pattern_len;
    KT_EXPECT_EQ(t, textsearch_register(&dup), -EEXIST);
    dup.name = "ktest-other";
    dup.find = nullptr;
    KT_EXPECT_EQ(t, textsearch_register(&dup), -EINVAL);
    KT_EXPECT_EQ(t, textsearch_unregister(&dup), -ENOENT);

    // A linear buffer, first match then the next, then none.
    const char text[] = "a straddling text, straddling twice";
    struct ts_state state;
    KT_EXPECT_EQ(t, textsearch_find_continuous(conf, &state, text, sizeof(text) - 1), 2);
    KT_EXPECT_EQ(t, textsearch_next(conf, &state), 19);
    KT_EXPECT_EQ(t, textsearch_next(conf, &state), UINT_MAX);
    KT_EXPECT_EQ(t, textsearch_find_continuous(conf, &state, text, 11), UINT_MAX);

    // Across the linear part's end and the fragment's start: found from 0
    // and from 50 (relative to from); cut off by `to`.  In the fragment
    // alone; absent.
    KT_EXPECT_EQ(t, find_in_packet(t, conf, 95, UINT_MAX, 0, UINT_MAX), 95);
    KT_EXPECT_EQ(t, find_in_packet(t, conf, 95, UINT_MAX, 50, UINT_MAX), 45);
    KT_EXPECT_EQ(t, find_in_packet(t, conf, 95, UINT_MAX, 0, 104), UINT_MAX);
    KT_EXPECT_EQ(t, find_in_packet(t, conf, 91, UINT_MAX, 0, UINT_MAX), 91);
    KT_EXPECT_EQ(t, find_in_packet(t, conf, UINT_MAX, 120, 100, UINT_MAX), 120);
    KT_EXPECT_EQ(t, find_in_packet(t, conf, UINT_MAX, UINT_MAX, 0, UINT_MAX), UINT_MAX);

    // A second configuration finds the module registered: no new request.
    struct ts_config *again = textsearch_prepare("ktest", "twice", 5, GFP_KERNEL_CTX, 0);
    KT_EXPECT(t, !IS_ERR(again));
    if (mod)
        KT_EXPECT_EQ(t, module_refcount(mod), IS_ERR(again) ? 1 : 2);
    if (!IS_ERR(again)) {
        KT_EXPECT_EQ(t, textsearch_find_continuous(again, &state, text, sizeof(text) - 1), 30);
        textsearch_destroy(again);
    }
    textsearch_destroy(conf);
    if (mod)
        KT_EXPECT_EQ(t, module_refcount(mod), 0);
}

} // namespace

KTEST_SUITE(textsearch, KTEST_CASE(not_requested_without_autoload), KTEST_CASE(loaded_on_demand_and_searches));
