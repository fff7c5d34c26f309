// Extended-match trees over matches of the tests' own: evaluation of
// and/or sequences with short-circuiting, inversion, containers (whose own
// inversion has no effect) and the nesting limit; the refusals of
// validation; the dump of a validated tree back to its attributes; and
// the registry's refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"

#include "../../net/sched/ematch.cpp"

// No RTNL here: validation drops and retakes it around a module request.
extern "C" void rtnl_lock(void) {}
extern "C" void rtnl_unlock(void) {}

namespace {

// ---- matches of the tests' own.

constexpr u16 KIND_CONST = 200;  // a simple match: its u32 value is its answer
constexpr u16 KIND_CHECKED = 201; // eight bytes, checked by change, counted at destroy
constexpr u16 KIND_UNKNOWN = 202;

int calls;          // KIND_CONST evaluations
int destroyed;      // KIND_CHECKED destructions
std::vector<int> order; // the matchids of the evaluated matches, in order

int const_match(struct sk_buff *, struct tcf_ematch *m, struct tcf_pkt_info *)
{
    calls++;
    order.push_back(m->matchid);
    return m->data != 0;
}

int checked_change(struct net *, void *data, int len, struct tcf_ematch *m)
{
    if (((unsigned char *)data)[0] == 0xFF)
        return -ERANGE;
    m->data = (unsigned long)kmemdup(data, (size_t)len, GFP_KERNEL_CTX);
    m->datalen = (unsigned int)len;
    return m->data ? 0 : -ENOMEM;
}

int checked_match(struct sk_buff *, struct tcf_ematch *m, struct tcf_pkt_info *)
{
    return ((unsigned char *)m->data)[0] != 0;
}

void checked_destroy(struct tcf_ematch *m)
{
    destroyed++;
    kfree((void *)m->data);
}

struct tcf_ematch_ops const_ops = {
    .kind = KIND_CONST,
    .datalen = 0,
    .change = nullptr,
    .match = const_match,
    .destroy = nullptr,
    .dump = nullptr,
    .owner = nullptr,
    .link = {},
};

struct tcf_ematch_ops checked_ops = {
    .kind = KIND_CHECKED,
    .datalen = 8,
    .change = checked_change,
    .match = checked_match,
    .destroy = checked_destroy,
    .dump = nullptr,
    .owner = nullptr,
    .link = {},
};

// ---- building a tree's attributes.

struct match_spec {
    u16 kind;
    u16 flags;
    std::vector<unsigned char> data;
    u16 matchid = 0;
    int number = 0; // attribute number; 0: its position + 1
};

std::vector<unsigned char> u32_bytes(u32 v)
{
    std::vector<unsigned char> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

match_spec leaf(bool value, u16 rel, u16 id, bool invert = false)
{
    return {KIND_CONST, (u16)(rel | TCF_EM_SIMPLE | (invert ? TCF_EM_INVERT : 0)), u32_bytes(value), id};
}

match_spec container(u32 target, u16 rel, bool invert = false)
{
    return {TCF_EM_CONTAINER, (u16)(rel | (invert ? TCF_EM_INVERT : 0)), u32_bytes(target)};
}

void put_attr(std::vector<unsigned char> &out, u16 type, const std::vector<unsigned char> &payload)
{
    struct nlattr h = {(u16)(NLA_HDRLEN + payload.size()), type};
    size_t at = out.size();
    out.resize(at + NLA_ALIGN(NLA_HDRLEN + payload.size()), 0);
    memcpy(&out[at], &h, sizeof(h));
    if (!payload.empty())
        memcpy(&out[at + NLA_HDRLEN], payload.data(), payload.size());
}

struct tree_attr {
    std::vector<unsigned char> bytes;
    struct nlattr *nla() { return (struct nlattr *)bytes.data(); }
};

// The tree's nest; nmatches < 0 means the count of specs.
tree_attr build(const std::vector<match_spec> &specs, int nmatches = -1, bool with_hdr = true, bool with_list = true)
{
    std::vector<unsigned char> inner;
    if (with_hdr) {
        struct tcf_ematch_tree_hdr h = {(u16)(nmatches < 0 ? specs.size() : (size_t)nmatches), 7};
        std::vector<unsigned char> hb(sizeof(h));
        memcpy(hb.data(), &h, sizeof(h));
        put_attr(inner, TCA_EMATCH_TREE_HDR, hb);
    }
    if (with_list) {
        std::vector<unsigned char> list;
        for (size_t i = 0; i < specs.size(); i++) {
            const match_spec &s = specs[i];
            struct tcf_ematch_hdr mh = {s.matchid, s.kind, s.flags, 0};
            std::vector<unsigned char> p(sizeof(mh));
            memcpy(p.data(), &mh, sizeof(mh));
            p.insert(p.end(), s.data.begin(), s.data.end());
            put_attr(list, (u16)(s.number ? s.number : (int)i + 1), p);
        }
        put_attr(inner, TCA_EMATCH_TREE_LIST, list);
    }
    tree_attr t;
    put_attr(t.bytes, 1, inner);
    return t;
}

class Ematch : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(tcf_em_register(&const_ops), 0);
        ASSERT_EQ(tcf_em_register(&checked_ops), 0);
    }
    static void TearDownTestSuite()
    {
        tcf_em_unregister(&const_ops);
        tcf_em_unregister(&checked_ops);
    }
    void SetUp() override
    {
        calls = 0;
        destroyed = 0;
        order.clear();
    }
};

// Validates specs into a tree, evaluates it and destroys it.
int evaluate(const std::vector<match_spec> &specs)
{
    tree_attr a = build(specs);
    struct tcf_ematch_tree tree;
    int err = tcf_em_tree_validate(nullptr, a.nla(), &tree);
    EXPECT_EQ(err, 0);
    if (err)
        return 1000;
    int r = tcf_em_tree_match(nullptr, &tree, nullptr);
    tcf_em_tree_destroy(nullptr, &tree);
    return r;
}

constexpr u16 END = TCF_EM_REL_END, AND = TCF_EM_REL_AND, OR = TCF_EM_REL_OR;

TEST_F(Ematch, SequencesShortCircuitAndInvert)
{
    struct eval_case {
        const char *what;
        std::vector<match_spec> specs;
        int result;
        std::vector<int> evaluated;
    };
    const eval_case cases[] = {
        {"true", {leaf(true, END, 1)}, 1, {1}},
        {"false", {leaf(false, END, 1)}, 0, {1}},
        {"not false", {leaf(false, END, 1, true)}, 1, {1}},
        {"not true", {leaf(true, END, 1, true)}, 0, {1}},
        {"true and false", {leaf(true, AND, 1), leaf(false, END, 2)}, 0, {1, 2}},
        {"true and true", {leaf(true, AND, 1), leaf(true, END, 2)}, 1, {1, 2}},
        {"false and ... stops at once", {leaf(false, AND, 1), leaf(true, END, 2)}, 0, {1}},
        {"true or ... stops at once", {leaf(true, OR, 1), leaf(false, END, 2)}, 1, {1}},
        {"false or true", {leaf(false, OR, 1), leaf(true, END, 2)}, 1, {1, 2}},
        {"not true or false", {leaf(true, OR, 1, true), leaf(false, END, 2)}, 0, {1, 2}},
        {"and binds no tighter than the walk: F or T and F",
         {leaf(false, OR, 1), leaf(true, AND, 2), leaf(false, END, 3)}, 0, {1, 2, 3}},
        // (F or T) and T: the container's own relation joins its result.
        {"(false or true) and true",
         {container(2, AND), leaf(true, END, 2), leaf(false, OR, 3), leaf(true, END, 4)}, 1, {3, 4, 2}},
        {"(false or true) and false",
         {container(2, AND), leaf(false, END, 2), leaf(false, OR, 3), leaf(true, END, 4)}, 0, {3, 4, 2}},
        {"(false) and ... stops after the container",
         {container(2, AND), leaf(true, END, 2), leaf(false, END, 3)}, 0, {3}},
        {"(true) or ... stops after the container",
         {container(2, OR), leaf(false, END, 2), leaf(true, END, 3)}, 1, {3}},
        {"an inverted container is not inverted",
         {container(2, END, true), leaf(true, END, 2), leaf(true, END, 3)}, 1, {3}},
        // ((true) and (false or true)): groups inside a group.
        {"nested groups",
         {container(1, END), container(3, AND), container(4, END), leaf(true, END, 8), leaf(false, OR, 5),
          leaf(true, END, 6)},
         1, {8, 5, 6}},
        {"nested groups, the first false",
         {container(1, END), container(3, AND), container(4, END), leaf(false, END, 8), leaf(false, OR, 5),
          leaf(true, END, 6)},
         0, {8}},
    };
    for (const auto &c : cases) {
        order.clear();
        EXPECT_EQ(evaluate(c.specs), c.result) << c.what;
        EXPECT_EQ(order, c.evaluated) << c.what;
    }
}

TEST_F(Ematch, NoTreeMatchesEverything)
{
    struct tcf_ematch_tree tree;
    EXPECT_EQ(tcf_em_tree_validate(nullptr, nullptr, &tree), 0);
    EXPECT_EQ(tree.hdr.nmatches, 0);
    EXPECT_EQ(tcf_em_tree_match(nullptr, &tree, nullptr), 1);
    tcf_em_tree_destroy(nullptr, &tree);
}

// A chain of n containers, each pointing at the next, then one true leaf.
std::vector<match_spec> nested(int n)
{
    std::vector<match_spec> specs;
    for (int i = 0; i < n; i++)
        specs.push_back(container((u32)i + 1, END));
    specs.push_back(leaf(true, END, 1));
    return specs;
}

TEST_F(Ematch, NestingLimit)
{
    EXPECT_EQ(evaluate(nested(32)), 1);
    EXPECT_EQ(calls, 1);
    calls = 0;
    EXPECT_EQ(evaluate(nested(33)), -1);
    EXPECT_EQ(calls, 0);
}

TEST_F(Ematch, ValidationRefusals)
{
    std::vector<unsigned char> eight(8, 1);
    std::vector<unsigned char> bad8(8, 0xFF);
    struct refusal {
        const char *what;
        tree_attr attr;
        int err;
    };
    auto with_number = [](match_spec s, int n) {
        s.number = n;
        return s;
    };
    match_spec short_container = container(1, END);
    short_container.data.resize(2);
    match_spec short_simple = leaf(true, END, 1);
    short_simple.data.resize(3);
    match_spec bad_rel = leaf(true, END, 1);
    bad_rel.flags |= TCF_EM_REL_MASK;
    const match_spec t = leaf(true, END, 1);
    std::vector<refusal> cases = {
        {"no header", build({t}, -1, false, true), -EINVAL},
        {"no list", build({t}, 1, true, false), -EINVAL},
        {"relation 3", build({bad_rel}), -EINVAL},
        {"container pointing back", build({t, container(0, END)}), -EINVAL},
        {"container pointing at itself", build({t, container(1, END), t}), -EINVAL},
        {"container beyond the tree", build({container(2, END), t}), -EINVAL},
        {"container without a full index", build({short_container, t}), -EINVAL},
        {"numbering starts at 2", build({with_number(t, 2)}), -EINVAL},
        {"a gap in the numbering", build({leaf(true, AND, 1), with_number(t, 3)}, 3), -EINVAL},
        {"fewer matches than the header says", build({t}, 2), -EINVAL},
        {"more matches than the header says", build({leaf(true, AND, 1), t}, 1), -EINVAL},
        {"a simple match without a full value", build({short_simple}), -EINVAL},
        {"data shorter than the kind's", build({{KIND_CHECKED, END, {1, 2, 3, 4}}}), -EINVAL},
        {"the kind's own check", build({{KIND_CHECKED, END, bad8}}), -ERANGE},
        {"an unknown kind", build({{KIND_UNKNOWN, END, u32_bytes(1)}}), -ENOENT},
    };
    // A match header cut short.
    {
        tree_attr a = build({t});
        std::vector<unsigned char> inner;
        struct tcf_ematch_tree_hdr h = {1, 0};
        std::vector<unsigned char> hb(sizeof(h));
        memcpy(hb.data(), &h, sizeof(h));
        put_attr(inner, TCA_EMATCH_TREE_HDR, hb);
        std::vector<unsigned char> list;
        put_attr(list, 1, {0, 0, 0, 0});
        put_attr(inner, TCA_EMATCH_TREE_LIST, list);
        a.bytes.clear();
        put_attr(a.bytes, 1, inner);
        cases.push_back({"a match header of 4 bytes", a, -EINVAL});
    }
    for (auto &c : cases) {
        struct tcf_ematch_tree tree;
        EXPECT_EQ(tcf_em_tree_validate(nullptr, c.attr.nla(), &tree), c.err) << c.what;
        EXPECT_EQ(tree.matches, nullptr) << c.what;
        EXPECT_EQ(tree.hdr.nmatches, 0) << c.what;
    }
    EXPECT_EQ(destroyed, 0);
}

// A tree that fails late gives back what its earlier matches hold.
TEST_F(Ematch, FailedTreeDestroysItsMatches)
{
    std::vector<unsigned char> eight(8, 1);
    match_spec bad_rel = leaf(true, END, 1);
    bad_rel.flags |= TCF_EM_REL_MASK;
    tree_attr a = build({{KIND_CHECKED, AND, eight}, {KIND_CHECKED, AND, eight}, bad_rel});
    struct tcf_ematch_tree tree;
    EXPECT_EQ(tcf_em_tree_validate(nullptr, a.nla(), &tree), -EINVAL);
    EXPECT_EQ(destroyed, 2);
}

TEST_F(Ematch, DumpGivesTheTreeBack)
{
    std::vector<unsigned char> copied = {9, 8, 7, 6, 5}; // a kind without change: copied as is
    std::vector<match_spec> specs = {container(2, AND), leaf(true, END, 2), leaf(false, OR, 3, true),
                                     {KIND_CONST, END, u32_bytes(1), 4}};
    // A kind without change and not simple keeps a copy of its bytes.
    specs[3].flags = END;
    specs[3].data = copied;
    tree_attr a = build(specs);
    struct tcf_ematch_tree tree;
    ASSERT_EQ(tcf_em_tree_validate(nullptr, a.nla(), &tree), 0);

    std::vector<unsigned char> area(512, 0xa5);
    struct sk_buff skb = {};
    skb.head = skb.data = skb.tail = area.data();
    skb.end = area.data() + area.size();
    ASSERT_EQ(tcf_em_tree_dump(&skb, &tree, 1), 0);
    // The copied bytes come back padded, and the padding counts in the
    // match's length.
    specs[3].data.resize(8, 0);
    tree_attr expect = build(specs);
    ASSERT_EQ(skb.len, expect.bytes.size());
    EXPECT_EQ(0, memcmp(area.data(), expect.bytes.data(), expect.bytes.size()));

    // No room: -1.
    struct sk_buff small = {};
    small.head = small.data = small.tail = area.data();
    small.end = area.data() + 20;
    EXPECT_EQ(tcf_em_tree_dump(&small, &tree, 1), -1);
    tcf_em_tree_destroy(nullptr, &tree);
    EXPECT_EQ(tree.matches, nullptr);
}

TEST_F(Ematch, RegistryRefusals)
{
    struct tcf_ematch_ops twin = const_ops;
    twin.link = {};
    EXPECT_EQ(tcf_em_register(&twin), -EEXIST);
    struct tcf_ematch_ops no_match = {};
    no_match.kind = 300;
    EXPECT_EQ(tcf_em_register(&no_match), -EINVAL);
    EXPECT_EQ(tcf_em_lookup(300), nullptr);
    EXPECT_EQ(tcf_em_lookup(KIND_CONST), &const_ops);
}

} // namespace
