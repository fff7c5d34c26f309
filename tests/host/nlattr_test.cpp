// The netlink codec: attribute streams against policies (each policy type
// at its edges, malformed and leftover streams, duplicates, types outside
// the table), payload readers, the writers' room checks and padding, and
// the message walk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"
#include "host_sched.h"

#include <tovix/errno.h>
#include <tovix/nlattr.h>
#include <tovix/sched.h>

namespace {

// An attribute stream built byte by byte, so that malformed headers can
// be written as easily as good ones.
struct stream {
    std::vector<unsigned char> bytes;

    // An attribute with the given payload; nla_len may be overridden.
    stream &attr(int type, const std::string &payload, int nla_len_override = -1)
    {
        size_t at = bytes.size();
        int len = nla_len_override >= 0 ? nla_len_override : (int)payload.size() + 4;
        bytes.resize(at + NLA_ALIGN(4 + payload.size()), 0);
        struct nlattr h = {(u16)len, (u16)type};
        memcpy(&bytes[at], &h, 4);
        memcpy(&bytes[at + 4], payload.data(), payload.size());
        return *this;
    }
    stream &raw(const std::string &b)
    {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    const struct nlattr *head() const { return reinterpret_cast<const struct nlattr *>(bytes.data()); }
    int len() const { return (int)bytes.size(); }
};

std::string bytes_of(int n, char c = 'x') { return std::string((size_t)n, c); }

// A linear socket buffer over host memory with `room` bytes of tail room.
class skb_fixture {
public:
    explicit skb_fixture(int room)
    {
        area_ = static_cast<unsigned char *>(std::calloc(1, (size_t)room + 1));
        memset(area_, 0xa5, (size_t)room + 1); // padding must be written, not inherited
        skb_ = new sk_buff{};
        skb_->head = skb_->data = skb_->tail = area_;
        skb_->end = area_ + room;
    }
    ~skb_fixture()
    {
        delete skb_;
        std::free(area_);
    }
    skb_fixture(const skb_fixture &) = delete;
    skb_fixture &operator=(const skb_fixture &) = delete;
    sk_buff *skb() { return skb_; }
    const unsigned char *at(int off) const { return area_ + off; }

private:
    unsigned char *area_;
    sk_buff *skb_;
};

// The leftover warning is rate limited, so the one test that reads it
// runs first in this file, before any other leftover.
TEST(NlaParse, LeftoverBytesAreLoggedAndStillSucceed)
{
    strcpy(host_current_task()->comm, "parser");
    host_printk_log().clear();
    // A good attribute, then one whose nla_len 3 is shorter than a header.
    stream s;
    s.attr(1, "abcd").attr(2, "zz", 3);
    struct nlattr *tb[3];
    EXPECT_EQ(nla_parse(tb, 2, s.head(), s.len(), nullptr), 0);
    ASSERT_NE(tb[1], nullptr);
    EXPECT_EQ(nla_len(tb[1]), 4);
    EXPECT_EQ(tb[2], nullptr);
    EXPECT_TRUE(host_printk_logged("netlink: 8 bytes leftover after parsing attributes in process `parser'."))
        << host_printk_text();
}

// Streams that stop the walk early: the attributes before the bad spot are
// taken, the rest ignored, the result still 0.
TEST(NlaParse, MalformedStreamsStopTheWalk)
{
    struct walk_case {
        const char *what;
        stream s;
        bool has1, has2;
    };
    std::vector<walk_case> cases;
    {
        stream s;
        s.attr(1, "abcd").attr(2, "zz", 3);
        cases.push_back({"nla_len 3", s, true, false});
    }
    {
        stream s;
        s.attr(1, "abcd").attr(2, "zzzz", 40);
        cases.push_back({"nla_len beyond the remainder", s, true, false});
    }
    {
        stream s;
        s.attr(2, "abcd").raw("xyz");
        cases.push_back({"3 bytes left after a good attribute", s, false, true});
    }
    {
        stream s;
        s.attr(1, "ab", 0).attr(2, "cd");
        cases.push_back({"a zero length stops at once", s, false, false});
    }
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct nlattr *tb[3];
        EXPECT_EQ(nla_parse(tb, 2, c.s.head(), c.s.len(), nullptr), 0);
        EXPECT_EQ(tb[1] != nullptr, c.has1);
        EXPECT_EQ(tb[2] != nullptr, c.has2);
    }
}

TEST(NlaParse, TableByTypeWithDuplicatesAndOutsiders)
{
    const struct nla_policy policy[3] = {
        [0] = {NLA_U32, 0},
        [1] = {NLA_U32, 0},
        [2] = {NLA_U8, 0},
    };
    // Types 0 and 3 (above maxtype 2) are malformed for any u32 policy,
    // but skipped unchecked.  Type 1 comes twice: the later one wins.
    // Flag bits in the type are ignored when matching.
    u32 first = 11, second = 22;
    stream s;
    s.attr(0, "x")
        .attr(1, std::string((const char *)&first, 4))
        .attr(3, "")
        .attr(1, std::string((const char *)&second, 4))
        .attr(2 | NLA_F_NESTED, "\x07");
    struct nlattr *tb[3];
    for (auto &e : tb)
        e = reinterpret_cast<struct nlattr *>(0x1); // must be cleared
    ASSERT_EQ(nla_parse(tb, 2, s.head(), s.len(), policy), 0);
    EXPECT_EQ(tb[0], nullptr);
    ASSERT_NE(tb[1], nullptr);
    EXPECT_EQ(nla_get_u32(tb[1]), 22u);
    ASSERT_NE(tb[2], nullptr);
    EXPECT_EQ(nla_get_u8(tb[2]), 7);
    EXPECT_EQ(nla_validate(s.head(), s.len(), 2, policy), 0);
}

TEST(NlaParse, FirstPolicyFailureIsReturned)
{
    const struct nla_policy policy[4] = {
        [0] = {},
        [1] = {NLA_U32, 0},
        [2] = {NLA_FLAG, 0},
        [3] = {NLA_NUL_STRING, 0},
    };
    // Attribute 2 fails with -ERANGE before attribute 3's -EINVAL is seen.
    stream s;
    s.attr(1, "abcd").attr(2, "x").attr(3, "no nul");
    struct nlattr *tb[4];
    EXPECT_EQ(nla_parse(tb, 3, s.head(), s.len(), policy), -ERANGE);
    EXPECT_EQ(nla_validate(s.head(), s.len(), 3, policy), -ERANGE);
    stream t;
    t.attr(1, "abcd").attr(3, "no nul").attr(2, "x");
    EXPECT_EQ(nla_parse(tb, 3, t.head(), t.len(), policy), -EINVAL);
}

// Every policy type at the edges of its rule: one attribute of type 1
// against a one-entry policy.
TEST(NlaValidate, PolicyTypesAtTheirEdges)
{
    struct policy_case {
        const char *what;
        u16 type, len;
        std::string payload;
        int expect;
    };
    const std::string nul("\0", 1);
    const policy_case cases[] = {
        {"unspec, no length", NLA_UNSPEC, 0, "", 0},
        {"unspec, len 3, 2 bytes", NLA_UNSPEC, 3, "ab", -ERANGE},
        {"unspec, len 3, 3 bytes", NLA_UNSPEC, 3, "abc", 0},
        {"u8 empty", NLA_U8, 0, "", -ERANGE},
        {"u8 one", NLA_U8, 0, "a", 0},
        {"u8 longer", NLA_U8, 0, "abcde", 0},
        {"u16 one byte", NLA_U16, 0, "a", -ERANGE},
        {"u16 two", NLA_U16, 0, "ab", 0},
        {"u32 three", NLA_U32, 0, "abc", -ERANGE},
        {"u32 four", NLA_U32, 0, "abcd", 0},
        {"u32 len 6, five", NLA_U32, 6, "abcde", -ERANGE},
        {"u64 seven", NLA_U64, 0, bytes_of(7), -ERANGE},
        {"u64 eight", NLA_U64, 0, bytes_of(8), 0},
        {"msecs seven", NLA_MSECS, 0, bytes_of(7), -ERANGE},
        {"msecs eight", NLA_MSECS, 0, bytes_of(8), 0},
        {"s8 empty", NLA_S8, 0, "", -ERANGE},
        {"s8 one", NLA_S8, 0, "a", 0},
        {"s16 one", NLA_S16, 0, "a", -ERANGE},
        {"s16 two", NLA_S16, 0, "ab", 0},
        {"s32 three", NLA_S32, 0, "abc", -ERANGE},
        {"s32 four", NLA_S32, 0, "abcd", 0},
        {"s64 seven", NLA_S64, 0, bytes_of(7), -ERANGE},
        {"s64 eight", NLA_S64, 0, bytes_of(8), 0},
        {"string empty", NLA_STRING, 0, "", -ERANGE},
        {"string, no limit", NLA_STRING, 0, bytes_of(300), 0},
        {"string len 5, five letters", NLA_STRING, 5, "abcde", 0},
        {"string len 5, five letters and NUL", NLA_STRING, 5, "abcde" + nul, 0},
        {"string len 5, six letters", NLA_STRING, 5, "abcdef", -ERANGE},
        {"string len 5, empty", NLA_STRING, 5, "", -ERANGE},
        {"flag empty", NLA_FLAG, 0, "", 0},
        {"flag one byte", NLA_FLAG, 0, "a", -ERANGE},
        {"nested empty", NLA_NESTED, 0, "", 0},
        {"nested 3 bytes", NLA_NESTED, 0, "abc", -ERANGE},
        {"nested 4 bytes", NLA_NESTED, 0, "abcd", 0},
        {"nested len 8, 4 bytes", NLA_NESTED, 8, "abcd", -ERANGE},
        {"nul string len 3, abc NUL", NLA_NUL_STRING, 3, "abc" + nul, 0},
        {"nul string len 3, abcd", NLA_NUL_STRING, 3, "abcd", -EINVAL},
        {"nul string len 3, abcd NUL", NLA_NUL_STRING, 3, "abcd" + nul, -EINVAL},
        {"nul string len 3, ab NUL", NLA_NUL_STRING, 3, "ab" + nul, 0},
        {"nul string len 3, NUL inside then more", NLA_NUL_STRING, 3, "ab" + nul + "c", -ERANGE},
        {"nul string, no limit, NUL at the end", NLA_NUL_STRING, 0, bytes_of(100) + nul, 0},
        {"nul string, no limit, no NUL", NLA_NUL_STRING, 0, bytes_of(100), -EINVAL},
        {"nul string empty", NLA_NUL_STRING, 0, "", -EINVAL},
        {"binary, no limit", NLA_BINARY, 0, bytes_of(500), 0},
        {"binary len 4, four", NLA_BINARY, 4, "abcd", 0},
        {"binary len 4, five", NLA_BINARY, 4, "abcde", -ERANGE},
        {"binary len 4, empty", NLA_BINARY, 4, "", 0},
        // A 6-byte structure (aligned: 8), optionally followed by attributes.
        {"compat, shorter than the structure", NLA_NESTED_COMPAT, 6, "abcde", -ERANGE},
        {"compat, the structure only", NLA_NESTED_COMPAT, 6, "abcdef", 0},
        {"compat, the structure and padding", NLA_NESTED_COMPAT, 6, std::string("abcdef\0\0", 8), -ERANGE},
        {"compat, the structure and part of a header", NLA_NESTED_COMPAT, 6,
         std::string("abcdef\0\0\x08\0", 10), -ERANGE},
        {"compat, an attribute that fits", NLA_NESTED_COMPAT, 6,
         std::string("abcdef\0\0\x08\0\x01\0wxyz", 16), 0},
        {"compat, an attribute that overruns", NLA_NESTED_COMPAT, 6,
         std::string("abcdef\0\0\x0c\0\x01\0wxyz", 16), -ERANGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const struct nla_policy policy[2] = {{}, {c.type, c.len}};
        stream s;
        s.attr(1, c.payload);
        EXPECT_EQ(nla_validate(s.head(), s.len(), 1, policy), c.expect);
        struct nlattr *tb[2];
        EXPECT_EQ(nla_parse(tb, 1, s.head(), s.len(), policy), c.expect);
        if (c.expect == 0) {
            EXPECT_NE(tb[1], nullptr);
        }
    }
}

TEST(NlaPolicy, LengthSumsAlignedSizes)
{
    const struct nla_policy policy[] = {
        {NLA_UNSPEC, 0}, // nothing
        {NLA_U8, 0},     // 8
        {NLA_U64, 0},    // 12
        {NLA_STRING, 0}, // nothing
        {NLA_STRING, 5}, // 12
        {NLA_NESTED, 0}, // 8
        {NLA_BINARY, 1}, // 8
    };
    EXPECT_EQ(nla_policy_len(policy, 7), 8 + 12 + 12 + 8 + 8);
    EXPECT_EQ(nla_policy_len(policy, 0), 0);
}

TEST(NlaRead, FindAndCompare)
{
    stream s;
    s.attr(1, "first").attr(5 | NLA_F_NET_BYTEORDER, std::string("name\0", 5)).attr(5, "second");
    const struct nlattr *a = nla_find(s.head(), s.len(), 5);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(nla_strcmp(a, "name"), 0);
    EXPECT_EQ(nla_strcmp(a, "nam"), 1);
    EXPECT_EQ(nla_strcmp(a, "names"), -1);
    EXPECT_LT(nla_strcmp(a, "nbme"), 0);
    EXPECT_EQ(nla_memcmp(a, "name", 5), 0);
    EXPECT_EQ(nla_memcmp(a, "name", 4), 1);
    EXPECT_EQ(nla_find(s.head(), s.len(), 2), nullptr);
    // A malformed attribute ends the search.
    stream t;
    t.attr(1, "a", 2).attr(5, "b");
    EXPECT_EQ(nla_find(t.head(), t.len(), 5), nullptr);

    char buf[8];
    EXPECT_EQ(nla_memcpy(buf, a, 3), 3);
    EXPECT_EQ(memcmp(buf, "nam", 3), 0);
    EXPECT_EQ(nla_memcpy(buf, a, 8), 5);
}

TEST(NlaRead, StrlcpyTruncatesAndReportsTheSourceLength)
{
    struct strl_case {
        const char *what;
        std::string payload;
        size_t dstsize;
        size_t ret;
        std::string copied;
    };
    const std::string nul("\0", 1);
    const strl_case cases[] = {
        {"ten letters into four", "abcdefghij", 4, 10, "abc"},
        {"ten letters and NUL into four", "abcdefghij" + nul, 4, 10, "abc"},
        {"fits with room", "abc" + nul, 8, 3, "abc"},
        {"exactly fills", "abc", 4, 3, "abc"},
        {"empty payload", "", 4, 0, ""},
        {"no destination", "abc", 0, 3, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        stream s;
        s.attr(1, c.payload);
        char dst[16];
        memset(dst, 'Z', sizeof(dst));
        EXPECT_EQ(nla_strlcpy(dst, s.head(), c.dstsize), c.ret);
        if (c.dstsize > 0) {
            EXPECT_EQ(std::string(dst), c.copied);
            for (size_t i = c.copied.size(); i < c.dstsize; i++)
                EXPECT_EQ(dst[i], '\0') << "byte " << i;
        }
        EXPECT_EQ(dst[c.dstsize], 'Z');
    }
}

TEST(NlaWrite, PutPadsAndNeedsTheAlignedRoom)
{
    {
        skb_fixture f(11);
        EXPECT_EQ(nla_put(f.skb(), 7, 5, "hello"), -EMSGSIZE);
        EXPECT_EQ(f.skb()->len, 0u);
        EXPECT_EQ(nla_reserve(f.skb(), 7, 5), nullptr);
    }
    skb_fixture f(12);
    ASSERT_EQ(nla_put(f.skb(), 7, 5, "hello"), 0);
    EXPECT_EQ(f.skb()->len, 12u);
    const struct nlattr *a = reinterpret_cast<const struct nlattr *>(f.at(0));
    EXPECT_EQ(a->nla_len, 9);
    EXPECT_EQ(a->nla_type, 7);
    EXPECT_EQ(memcmp(f.at(4), "hello", 5), 0);
    EXPECT_EQ(memcmp(f.at(9), "\0\0\0", 3), 0);
    EXPECT_EQ(*f.at(12), 0xa5); // nothing beyond
    EXPECT_EQ(nla_put_flag(f.skb(), 1), -EMSGSIZE);
}

TEST(NlaWrite, TypedNestsAndFixedHeaders)
{
    skb_fixture f(256);
    sk_buff *skb = f.skb();
    const u8 fixed[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(nla_put_nohdr(skb, 6, fixed), 0);
    EXPECT_EQ(skb->len, 8u);
    EXPECT_EQ(memcmp(f.at(6), "\0\0", 2), 0);
    struct nlattr *nest = nla_nest_start(skb, 9);
    ASSERT_NE(nest, nullptr);
    ASSERT_EQ(nla_put_u8(skb, 1, 0x11), 0);
    ASSERT_EQ(nla_put_u16(skb, 2, 0x2222), 0);
    ASSERT_EQ(nla_put_u32(skb, 3, 0x33333333), 0);
    ASSERT_EQ(nla_put_u64(skb, 4, 0x4444444444444444ULL), 0);
    ASSERT_EQ(nla_put_string(skb, 5, "lo"), 0);
    ASSERT_EQ(nla_put_flag(skb, 6), 0);
    nla_nest_end(skb, nest);
    EXPECT_EQ(nest->nla_len, 4 + 8 + 8 + 8 + 12 + 8 + 4);
    EXPECT_EQ((int)skb->len, 8 + nest->nla_len);

    // Read back through the parser.
    const struct nla_policy policy[7] = {
        {}, {NLA_U8, 0}, {NLA_U16, 0}, {NLA_U32, 0}, {NLA_U64, 0}, {NLA_NUL_STRING, 15}, {NLA_FLAG, 0},
    };
    struct nlattr *tb[7];
    ASSERT_EQ(nla_parse_nested(tb, 6, nest, policy), 0);
    EXPECT_EQ(nla_get_u8(tb[1]), 0x11);
    EXPECT_EQ(nla_get_u16(tb[2]), 0x2222);
    EXPECT_EQ(nla_get_u32(tb[3]), 0x33333333u);
    EXPECT_EQ(nla_get_u64(tb[4]), 0x4444444444444444ULL);
    EXPECT_STREQ(static_cast<const char *>(nla_data(tb[5])), "lo");
    EXPECT_EQ(nla_len(tb[6]), 0);

    // A cancelled nest leaves the buffer as it was before it.
    unsigned int before = skb->len;
    struct nlattr *second = nla_nest_start(skb, 10);
    ASSERT_EQ(nla_put_u32(skb, 1, 5), 0);
    nla_nest_cancel(skb, second);
    EXPECT_EQ(skb->len, before);

    // nla_append adds exactly its bytes but needs the aligned room.
    skb_fixture g(7);
    EXPECT_EQ(nla_append(g.skb(), 5, "abcde"), -EMSGSIZE);
    skb_fixture h(8);
    EXPECT_EQ(nla_append(h.skb(), 5, "abcde"), 0);
    EXPECT_EQ(h.skb()->len, 5u);
}

TEST(NlmsgWrite, HeaderEndAndCancel)
{
    {
        skb_fixture f(23);
        EXPECT_EQ(nlmsg_put(f.skb(), 1, 2, 16, 5, 0), nullptr); // needs 24
    }
    skb_fixture f(64);
    sk_buff *skb = f.skb();
    struct nlmsghdr *nlh = nlmsg_put(skb, 1234, 77, 20, 5, NLM_F_MULTI);
    ASSERT_NE(nlh, nullptr);
    EXPECT_EQ(nlh->nlmsg_len, 21u);
    EXPECT_EQ(skb->len, 24u);
    EXPECT_EQ(nlh->nlmsg_type, 20);
    EXPECT_EQ(nlh->nlmsg_flags, NLM_F_MULTI);
    EXPECT_EQ(nlh->nlmsg_seq, 77u);
    EXPECT_EQ(nlh->nlmsg_pid, 1234u);
    EXPECT_EQ(memcmp(f.at(21), "\0\0\0", 3), 0);
    EXPECT_EQ(*f.at(16), 0xa5); // the payload itself is the caller's
    ASSERT_EQ(nla_put_u32(skb, 1, 9), 0);
    EXPECT_EQ(nlmsg_end(skb, nlh), 32);
    EXPECT_EQ(nlh->nlmsg_len, 32u);

    struct nlmsghdr *second = nlmsg_put(skb, 1, 1, 16, 0, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(nla_put(skb, 1, 40, bytes_of(40).data()), -EMSGSIZE);
    nlmsg_cancel(skb, second);
    EXPECT_EQ(skb->len, 32u);
}

// The message walk over a buffer of several messages, and where it stops.
TEST(NlmsgWalk, OkNextAndAttributes)
{
    struct built {
        std::vector<unsigned char> b;
        void msg(u32 len, u16 type, int occupy)
        {
            size_t at = b.size();
            b.resize(at + (size_t)occupy, 0);
            struct nlmsghdr h = {len, type, 0, 0, 0};
            memcpy(&b[at], &h, sizeof(h));
        }
    };
    struct walk_case {
        const char *what;
        std::vector<std::pair<u32, int>> msgs; // nlmsg_len, bytes occupied
        int trailing;
        std::vector<u16> seen;
    };
    const walk_case cases[] = {
        {"a 16-byte buffer holding an empty message", {{16, 16}}, 0, {100}},
        {"three messages, one with padding", {{16, 16}, {21, 24}, {20, 20}}, 0, {100, 101, 102}},
        {"15 stops the walk", {{16, 16}, {15, 16}, {16, 16}}, 0, {100}},
        {"length beyond the buffer", {{16, 16}, {64, 16}}, 0, {100}},
        {"fewer than 16 bytes left", {{16, 16}}, 12, {100}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        built b;
        u16 type = 100;
        for (auto [len, occ] : c.msgs)
            b.msg(len, type++, occ);
        b.b.resize(b.b.size() + (size_t)c.trailing, 0);
        std::vector<u16> seen;
        const struct nlmsghdr *nlh;
        int rem;
        nlmsg_for_each_msg(nlh, reinterpret_cast<const struct nlmsghdr *>(b.b.data()), (int)b.b.size(), rem)
            seen.push_back(nlh->nlmsg_type);
        EXPECT_EQ(seen, c.seen);
    }

    // Attributes behind a family header: too short a message is -EINVAL.
    skb_fixture f(128);
    struct nlmsghdr *nlh = nlmsg_put(f.skb(), 0, 0, 16, 5, 0); // 5-byte family header
    ASSERT_NE(nlh, nullptr);
    ASSERT_EQ(nla_put_u32(f.skb(), 2, 0xabcd), 0);
    nlmsg_end(f.skb(), nlh);
    EXPECT_EQ(nlmsg_attrlen(nlh, 5), 8);
    struct nlattr *tb[3];
    ASSERT_EQ(nlmsg_parse(nlh, 5, tb, 2, nullptr), 0);
    EXPECT_EQ(nla_get_u32(tb[2]), 0xabcdu);
    EXPECT_EQ(nlmsg_find_attr(nlh, 5, 2), tb[2]);
    EXPECT_EQ(nlmsg_parse(nlh, 40, tb, 2, nullptr), -EINVAL);
    EXPECT_EQ(nlmsg_validate(nlh, 40, 2, nullptr), -EINVAL);
}

} // namespace
