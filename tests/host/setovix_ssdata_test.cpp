// Host tests of the SETovix server's containers: bitmaps, hash and symbol
// tables, the SID table, the access vector table, conditional rules and
// MLS, with the image encodings they read and write.  Images are built
// byte by byte here; hostile counts and indices must end in -EINVAL or
// -ENOMEM with nothing leaked and nothing read or written outside an array
// (the library runs under AddressSanitizer and UBSan).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "host_support.h"
#include "polc.h"

#include "../../security/setovix/include/security.h"
#include "../../security/setovix/ss/avtab.h"
#include "../../security/setovix/ss/conditional.h"
#include "../../security/setovix/ss/ebitmap.h"
#include "../../security/setovix/ss/hashtab.h"
#include "../../security/setovix/ss/mls.h"
#include "../../security/setovix/ss/policydb.h"
#include "../../security/setovix/ss/sidtab.h"
#include "../../security/setovix/ss/symtab.h"

namespace {

// Little-endian image bytes.
struct Img {
    std::vector<char> b;
    Img &w32(uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            b.push_back(static_cast<char>(v >> (8 * i)));
        return *this;
    }
    Img &w16(uint16_t v)
    {
        b.push_back(static_cast<char>(v));
        b.push_back(static_cast<char>(v >> 8));
        return *this;
    }
    Img &w64(uint64_t v)
    {
        w32(static_cast<uint32_t>(v));
        return w32(static_cast<uint32_t>(v >> 32));
    }
    Img &str(const char *s)
    {
        b.insert(b.end(), s, s + strlen(s));
        return *this;
    }
    // A cursor over exactly these bytes (a copy: reads past it are caught).
    struct policy_file fp()
    {
        heap.assign(b.begin(), b.end());
        return policy_file{heap.empty() ? nullptr : heap.data(), heap.size()};
    }
    std::vector<char> heap;
};

struct Writer {
    std::vector<char> buf = std::vector<char>(1 << 16);
    struct policy_file fp{buf.data(), buf.size()};
    std::vector<char> bytes() const { return std::vector<char>(buf.begin(), buf.begin() + (fp.data - buf.data())); }
};

std::vector<unsigned> bits_of(const struct ebitmap &e)
{
    std::vector<unsigned> out;
    struct ebitmap_node *n;
    unsigned int bit;
    ebitmap_for_each_positive_bit(&e, n, bit)
        out.push_back(bit);
    return out;
}

struct ebitmap make_bitmap(std::initializer_list<unsigned> bits)
{
    struct ebitmap e;
    ebitmap_init(&e);
    for (unsigned b : bits)
        EXPECT_EQ(ebitmap_set_bit(&e, b, 1), 0);
    return e;
}

size_t count_of(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
        n++;
    return n;
}

class SsdataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_printk_log().clear();
        host_fail_allocs_after(-1);
        avtab_cache_init();
    }
    void TearDown() override { host_fail_allocs_after(-1); }
};

// ---------------------------------------------------------------- bitmaps

TEST_F(SsdataTest, BitmapReadRefusesMalformedRecords)
{
    struct Case {
        const char *name;
        Img img;
        int rc;
        const char *msg;   // null: no message expected
        std::vector<unsigned> bits;
    };
    std::vector<Case> cases;
    cases.push_back({"one record", Img().w32(64).w32(64).w32(1).w32(0).w64(1), 0, nullptr, {0}});
    cases.push_back({"two records share a node", Img().w32(64).w32(192).w32(2).w32(64).w64(1).w32(128).w64(3), 0,
                     nullptr, {64, 128, 129}});
    cases.push_back({"records in two nodes", Img().w32(64).w32(448).w32(2).w32(0).w64(1ULL << 63).w32(384).w64(1),
                     0, nullptr, {63, 384}});
    cases.push_back({"empty: records not read", Img().w32(64).w32(0).w32(5), 0, nullptr, {}});
    cases.push_back({"map size", Img().w32(32).w32(64).w32(0), -EINVAL,
                     "SETovix: ebitmap: map size 32 does not match my size 64 (high bit was 64)", {}});
    cases.push_back({"start not a multiple of 64", Img().w32(64).w32(192).w32(1).w32(32).w64(1), -EINVAL,
                     "SETovix: ebitmap start bit (32) is not a multiple of the map unit size (64)", {}});
    cases.push_back({"start past the end", Img().w32(64).w32(192).w32(1).w32(192).w64(1), -EINVAL,
                     "SETovix: ebitmap start bit (192) is beyond the end of the bitmap (128)", {}});
    cases.push_back({"start again in one node", Img().w32(64).w32(192).w32(2).w32(0).w64(1).w32(0).w64(2), -EINVAL,
                     "SETovix: ebitmap: start bit 0 comes after start bit 0", {}});
    cases.push_back({"start going back", Img().w32(64).w32(640).w32(2).w32(448).w64(1).w32(64).w64(2), -EINVAL,
                     "SETovix: ebitmap: start bit 64 comes after start bit 384", {}});
    cases.push_back({"short header", Img().w32(64).w32(64), -EINVAL, nullptr, {}});
    cases.push_back({"short start", Img().w32(64).w32(64).w32(1).w16(0), -EINVAL, "SETovix: ebitmap: truncated map", {}});
    cases.push_back({"short map", Img().w32(64).w32(64).w32(1).w32(0).w32(1), -EINVAL,
                     "SETovix: ebitmap: truncated map", {}});
    cases.push_back({"huge count", Img().w32(64).w32(1u << 20).w32(0xffffffff).w32(0).w64(1).w32(64).w64(1), -EINVAL,
                     "SETovix: ebitmap: truncated map", {}});
    cases.push_back({"high bit past the field", Img().w32(64).w32(0xffffffff).w32(1).w32(0).w64(1), -EINVAL, nullptr,
                     {}});
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        host_printk_log().clear();
        struct ebitmap e;
        struct policy_file fp = c.img.fp();
        EXPECT_EQ(ebitmap_read(&e, &fp), c.rc);
        if (c.msg) {
            EXPECT_TRUE(host_printk_logged(c.msg)) << host_printk_text();
        } else {
            EXPECT_EQ(host_printk_text(), "");
        }
        EXPECT_EQ(bits_of(e), c.bits);
        if (c.rc) {
            EXPECT_EQ(e.node, nullptr);
        }
        ebitmap_destroy(&e);
    }
}

TEST_F(SsdataTest, BitmapReadOutOfMemoryFreesThePartialMap)
{
    Img img;
    img.w32(64).w32(640).w32(2).w32(0).w64(1).w32(384).w64(1);
    for (int budget = 0; budget < 2; budget++) {
        struct ebitmap e;
        struct policy_file fp = img.fp();
        host_fail_allocs_after(budget);
        EXPECT_EQ(ebitmap_read(&e, &fp), -ENOMEM);
        host_fail_allocs_after(-1);
        EXPECT_TRUE(host_printk_logged("SETovix: ebitmap: out of memory"));
        EXPECT_EQ(e.node, nullptr);
        EXPECT_EQ(e.highbit, 0u);
    }
}

TEST_F(SsdataTest, BitmapWriteUsesSixtyFourBitUnits)
{
    struct Case {
        std::vector<unsigned> bits;
        uint32_t high, count;
    } cases[] = {
        {{}, 0, 0},
        {{0}, 64, 1},
        {{0, 63, 64}, 128, 2},
        {{100, 500, 501}, 512, 2},
        {{191, 192, 1000}, 1024, 3},
    };
    for (auto &c : cases) {
        struct ebitmap e;
        ebitmap_init(&e);
        for (unsigned b : c.bits)
            ASSERT_EQ(ebitmap_set_bit(&e, b, 1), 0);
        Writer w;
        ASSERT_EQ(ebitmap_write(&e, &w.fp), 0);
        std::vector<char> out = w.bytes();
        ASSERT_EQ(out.size(), 12 + 12 * c.count);
        uint32_t hdr[3];
        memcpy(hdr, out.data(), 12);
        EXPECT_EQ(hdr[0], 64u);
        EXPECT_EQ(hdr[1], c.high);
        EXPECT_EQ(hdr[2], c.count);
        // Read back: the same bits, whole nodes of cover.
        struct policy_file fp{out.data(), out.size()};
        struct ebitmap back;
        ASSERT_EQ(ebitmap_read(&back, &fp), 0);
        EXPECT_EQ(bits_of(back), c.bits);
        EXPECT_EQ(back.highbit, (c.high + 191) / 192 * 192);
        EXPECT_EQ(fp.len, 0u);
        ebitmap_destroy(&back);
        ebitmap_destroy(&e);
    }
    // A writer without room fails, touching nothing past its buffer.
    struct ebitmap e = make_bitmap({1, 300});
    char small[20];
    struct policy_file fp{small, sizeof(small)};
    EXPECT_EQ(ebitmap_write(&e, &fp), -EINVAL);
    ebitmap_destroy(&e);
}

TEST_F(SsdataTest, BitmapSetClearContainsAndCopy)
{
    struct ebitmap e = make_bitmap({5});
    EXPECT_EQ(e.highbit, 192u);
    EXPECT_EQ(ebitmap_set_bit(&e, 5, 0), 0);   // the only bit: node freed
    EXPECT_EQ(e.node, nullptr);
    EXPECT_EQ(e.highbit, 0u);
    EXPECT_EQ(ebitmap_set_bit(&e, 7, 0), 0);   // clearing an uncovered bit
    EXPECT_EQ(e.node, nullptr);

    // Out-of-order sets keep the nodes ordered; clearing the last node
    // shrinks the cover to the previous one.
    e = make_bitmap({1000, 3, 400});
    EXPECT_EQ(bits_of(e), (std::vector<unsigned>{3, 400, 1000}));
    EXPECT_EQ(e.highbit, 1152u);
    EXPECT_EQ(ebitmap_get_bit(&e, 400), 1);
    EXPECT_EQ(ebitmap_get_bit(&e, 401), 0);
    EXPECT_EQ(ebitmap_get_bit(&e, 5000), 0);
    EXPECT_EQ(ebitmap_set_bit(&e, 1000, 0), 0);
    EXPECT_EQ(e.highbit, 576u);

    struct Contains {
        std::initializer_list<unsigned> e1, e2;
        u32 last;
        int want;
    } cases[] = {
        {{1, 2, 3}, {1, 3}, 0, 1},
        {{1, 3}, {1, 2}, 0, 0},
        {{1, 6}, {6}, 5, 0},            // bit above last_e2bit
        {{1, 6}, {1}, 5, 1},
        {{1}, {}, 0, 1},
        {{1}, {500}, 0, 0},             // e1's cover is lower
        {{1, 500}, {500}, 0, 1},
        {{0, 700}, {200}, 0, 0},        // no e1 node at e2's start
    };
    for (auto &c : cases) {
        struct ebitmap a = make_bitmap(c.e1), b = make_bitmap(c.e2);
        EXPECT_EQ(ebitmap_contains(&a, &b, c.last), c.want);
        ebitmap_destroy(&a);
        ebitmap_destroy(&b);
    }

    struct ebitmap copy;
    ASSERT_EQ(ebitmap_cpy(&copy, &e), 0);
    EXPECT_EQ(ebitmap_cmp(&copy, &e), 1);
    EXPECT_EQ(ebitmap_set_bit(&copy, 4, 1), 0);
    EXPECT_EQ(ebitmap_cmp(&copy, &e), 0);
    ebitmap_destroy(&copy);
    host_fail_allocs_after(1);
    EXPECT_EQ(ebitmap_cpy(&copy, &e), -ENOMEM);
    host_fail_allocs_after(-1);
    EXPECT_EQ(copy.node, nullptr);
    EXPECT_EQ(copy.highbit, 0u);
    ebitmap_destroy(&e);
}

// ---------------------------------------------------------------- hash and symbol tables

u32 one_bucket(struct hashtab *, const void *) { return 0; }
int str_cmp(struct hashtab *, const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

TEST_F(SsdataTest, HashtabChainsAreSortedAndRefuseDuplicates)
{
    struct hashtab *h = hashtab_create(one_bucket, str_cmp, 4);
    ASSERT_NE(h, nullptr);
    char b[] = "b", a[] = "a", c[] = "c", b2[] = "b";
    int d1, d2, d3;
    EXPECT_EQ(hashtab_insert(h, b, &d1), 0);
    EXPECT_EQ(hashtab_insert(h, a, &d2), 0);
    EXPECT_EQ(hashtab_insert(h, c, &d3), 0);
    EXPECT_EQ(hashtab_insert(h, b2, &d3), -EEXIST);
    EXPECT_EQ(h->nel, 3u);
    std::string order;
    for (struct hashtab_node *n = h->htable[0]; n; n = n->next)
        order += static_cast<char *>(n->key);
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(hashtab_search(h, "b"), &d1);
    EXPECT_EQ(hashtab_search(h, "bb"), nullptr);
    EXPECT_EQ(hashtab_search(h, "0"), nullptr);

    // The map stops at the first nonzero answer and returns it.
    struct Visit {
        std::string seen;
    } v;
    int rc = hashtab_map(
        h,
        [](void *k, void *, void *args) {
            auto *vv = static_cast<Visit *>(args);
            vv->seen += static_cast<char *>(k);
            return vv->seen.size() == 2 ? 7 : 0;
        },
        &v);
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(v.seen, "ab");

    h->nel = HASHTAB_MAX_NODES;   // full
    char d[] = "d";
    EXPECT_EQ(hashtab_insert(h, d, &d1), -EINVAL);
    EXPECT_EQ(hashtab_insert(nullptr, d, &d1), -EINVAL);
    h->nel = 3;
    host_fail_allocs_after(0);
    EXPECT_EQ(hashtab_insert(h, d, &d1), -ENOMEM);
    host_fail_allocs_after(-1);
    hashtab_destroy(h);
}

TEST_F(SsdataTest, SymbolHashSignExtendsBytes)
{
    struct Case {
        const char *name;
        u32 hash;
    } cases[] = {
        {"", 0}, {"a", 0x61}, {"ab", 0x672}, {"abcdefghi", 0x4523018e},   // nine: the rotation wraps
        {"\xff", 0xffffffff}, {"a\x80", 0xfffff990}, {"\x80\x80", 0x78f},
    };
    for (auto &c : cases)
        EXPECT_EQ(symhash_value(c.name), c.hash) << c.name;

    struct symtab s;
    ASSERT_EQ(symtab_init(&s, 16), 0);
    char n1[] = "a\x80";
    ASSERT_EQ(hashtab_insert(s.table, n1, n1), 0);
    EXPECT_NE(s.table->htable[0xfffff990u & 15], nullptr);
    EXPECT_EQ(hashtab_search(s.table, "a\x80"), n1);
    hashtab_destroy(s.table);
}

// ---------------------------------------------------------------- SID table

struct context mapped(u32 user, u32 role, u32 type)
{
    struct context c;
    context_init(&c);
    c.user = user;
    c.role = role;
    c.type = type;
    return c;
}

struct context unmapped(const char *s)
{
    struct context c;
    context_init(&c);
    c.str = const_cast<char *>(s);
    c.len = static_cast<u32>(strlen(s));
    return c;
}

TEST_F(SsdataTest, SidtabSearchFallsBackToUnlabeled)
{
    struct sidtab s;
    ASSERT_EQ(sidtab_init(&s), 0);
    struct context unl = mapped(1, 1, 3), weird = unmapped("x:y:z"), plain = mapped(1, 2, 9);
    ASSERT_EQ(sidtab_insert(&s, 5, &plain), 0);
    ASSERT_EQ(sidtab_insert(&s, 133, &weird), 0);   // same chain as 5
    EXPECT_EQ(s.next_sid, 134u);
    // Without the unlabeled SID both modes give null for the fallbacks.
    EXPECT_EQ(sidtab_search(&s, 7), nullptr);
    EXPECT_EQ(sidtab_search_force(&s, 7), nullptr);
    EXPECT_EQ(sidtab_search(&s, 133), nullptr);
    ASSERT_NE(sidtab_search_force(&s, 133), nullptr);
    EXPECT_STREQ(sidtab_search_force(&s, 133)->str, "x:y:z");

    ASSERT_EQ(sidtab_insert(&s, 3, &unl), 0);
    struct Case {
        u32 sid;
        bool force;
        u32 type;       // of the context found (0: the unmapped one)
    } cases[] = {
        {5, false, 9}, {5, true, 9}, {7, false, 3}, {7, true, 3}, {133, false, 3}, {133, true, 0}, {0, false, 3},
    };
    for (auto &c : cases) {
        struct context *ctx = c.force ? sidtab_search_force(&s, c.sid) : sidtab_search(&s, c.sid);
        ASSERT_NE(ctx, nullptr) << c.sid;
        EXPECT_EQ(ctx->type, c.type) << c.sid << " force " << c.force;
        EXPECT_EQ(ctx->len != 0, c.type == 0);
    }
    EXPECT_EQ(sidtab_insert(&s, 5, &plain), -EEXIST);
    sidtab_destroy(&s);
    EXPECT_EQ(s.next_sid, 1u);
    EXPECT_EQ(s.nel, 0u);
}

TEST_F(SsdataTest, SidtabContextToSidCachesAndShutsDown)
{
    struct sidtab s;
    ASSERT_EQ(sidtab_init(&s), 0);
    struct context a = mapped(1, 1, 10), b = mapped(1, 1, 11), c = mapped(1, 1, 12), d = mapped(1, 1, 13);
    u32 sa, sb, sc, sd, again;
    ASSERT_EQ(sidtab_context_to_sid(&s, &a, &sa), 0);
    ASSERT_EQ(sidtab_context_to_sid(&s, &b, &sb), 0);
    EXPECT_EQ(sa, 1u);
    EXPECT_EQ(sb, 2u);
    EXPECT_EQ(s.cache[0], nullptr);   // new SIDs do not enter the cache
    ASSERT_EQ(sidtab_context_to_sid(&s, &a, &again), 0);   // found by the scan
    EXPECT_EQ(again, sa);
    EXPECT_EQ(s.cache[0]->sid, sa);
    EXPECT_EQ(s.cache[1], nullptr);
    ASSERT_EQ(sidtab_context_to_sid(&s, &c, &sc), 0);
    ASSERT_EQ(sidtab_context_to_sid(&s, &d, &sd), 0);
    for (struct context *x : {&c, &d, &b})
        ASSERT_EQ(sidtab_context_to_sid(&s, x, &again), 0);
    // Most recent first, three deep: a dropped out.
    EXPECT_EQ(s.cache[0]->sid, sb);
    EXPECT_EQ(s.cache[1]->sid, sd);
    EXPECT_EQ(s.cache[2]->sid, sc);
    ASSERT_EQ(sidtab_context_to_sid(&s, &d, &again), 0);   // a cache hit moves to the front
    EXPECT_EQ(again, sd);
    EXPECT_EQ(s.cache[0]->sid, sd);
    EXPECT_EQ(s.cache[1]->sid, sb);
    EXPECT_EQ(s.cache[2]->sid, sc);
    ASSERT_EQ(sidtab_context_to_sid(&s, &a, &again), 0);   // by scan again
    EXPECT_EQ(again, sa);
    EXPECT_EQ(s.cache[0]->sid, sa);
    EXPECT_EQ(s.cache[1]->sid, sd);
    EXPECT_EQ(s.cache[2]->sid, sb);
    EXPECT_EQ(s.nel, 4u);

    // An unmapped context gets its SID, announced.
    struct context u = unmapped("nouser:r:t");
    u32 su;
    ASSERT_EQ(sidtab_context_to_sid(&s, &u, &su), 0);
    EXPECT_TRUE(host_printk_logged("SETovix:  Context nouser:r:t is not valid (left unmapped)."));
    EXPECT_STREQ(sidtab_search_force(&s, su)->str, "nouser:r:t");

    sidtab_shutdown(&s);
    struct context e = mapped(2, 1, 10);
    u32 se = 99;
    EXPECT_EQ(sidtab_context_to_sid(&s, &e, &se), -ENOMEM);
    EXPECT_EQ(se, 0u);
    EXPECT_EQ(sidtab_context_to_sid(&s, &c, &again), 0);   // known contexts still convert
    EXPECT_EQ(again, sc);
    sidtab_reopen(&s);
    EXPECT_EQ(sidtab_context_to_sid(&s, &e, &se), 0);
    EXPECT_EQ(se, su + 1);

    // A failed insertion gives its SID back.
    struct context f = mapped(3, 1, 10);
    u32 next = s.next_sid, sf = 5;
    host_fail_allocs_after(0);
    EXPECT_EQ(sidtab_context_to_sid(&s, &f, &sf), -ENOMEM);
    host_fail_allocs_after(-1);
    EXPECT_EQ(sf, 0u);
    EXPECT_EQ(s.next_sid, next);

    // sidtab_set hands the chains over, open and with an empty cache.
    struct sidtab moved;
    spin_lock_init(&moved.lock);
    sidtab_shutdown(&s);
    sidtab_set(&moved, &s);
    EXPECT_EQ(moved.nel, s.nel);
    EXPECT_EQ(moved.next_sid, s.next_sid);
    EXPECT_EQ(moved.shutdown, 0);
    EXPECT_EQ(moved.cache[0], nullptr);
    ASSERT_EQ(sidtab_context_to_sid(&moved, &a, &again), 0);
    EXPECT_EQ(again, sa);
    u32 visited = 0;
    EXPECT_EQ(sidtab_map(
                  &moved, [](u32, struct context *, void *v) { return ++*static_cast<u32 *>(v) == 3 ? 5 : 0; },
                  &visited),
              5);
    sidtab_destroy(&moved);

    struct sidtab full;
    ASSERT_EQ(sidtab_init(&full), 0);
    full.next_sid = 0xffffffff;
    EXPECT_EQ(sidtab_context_to_sid(&full, &a, &again), -ENOMEM);
    sidtab_destroy(&full);
}

// ---------------------------------------------------------------- access vector table

TEST_F(SsdataTest, AvtabBucketCountFollowsRuleCount)
{
    struct Case {
        u32 rules, slots;
    } cases[] = {{0, 0}, {1, 2}, {2, 4}, {3, 4}, {4, 2}, {7, 2}, {8, 4}, {1000, 256}, {100000, 2048}, {0xffffffff, 2048}};
    for (auto &c : cases) {
        struct avtab a;
        avtab_init(&a);
        ASSERT_EQ(avtab_alloc(&a, c.rules), 0);
        EXPECT_EQ(a.nslot, c.slots) << c.rules;
        EXPECT_EQ(a.mask, c.slots ? c.slots - 1 : 0);
        avtab_destroy(&a);
    }
    struct avtab a;
    avtab_init(&a);
    struct avtab_key k = {1, 1, 1, AVTAB_ALLOWED};
    struct avtab_datum d = {1};
    EXPECT_EQ(avtab_insertf(&a, &k, &d, nullptr), -EINVAL);   // no buckets
    EXPECT_EQ(avtab_insert_nonunique(&a, &k, &d), nullptr);
    EXPECT_EQ(avtab_search(&a, &k), nullptr);
}

std::vector<std::vector<u16>> chain(struct avtab *a, u32 bucket)
{
    std::vector<std::vector<u16>> out;
    for (struct avtab_node *n = a->htable[bucket]; n; n = n->next)
        out.push_back({n->key.source_type, n->key.target_type, n->key.target_class, n->key.specified});
    return out;
}

TEST_F(SsdataTest, AvtabChainOrderAndKinds)
{
    struct avtab a;
    avtab_init(&a);
    ASSERT_EQ(avtab_alloc(&a, 4), 0);   // two buckets: bucket = class & 1 for these keys
    struct Ins {
        struct avtab_key k;
        int rc;
    } ins[] = {
        {{2, 1, 1, AVTAB_ALLOWED}, 0},
        {{1, 2, 3, AVTAB_ALLOWED}, 0},
        {{1, 1, 3, AVTAB_ALLOWED}, 0},
        {{1, 1, 3, AVTAB_AUDITALLOW}, 0},              // another kind of one key
        {{1, 1, 3, AVTAB_ALLOWED}, -EEXIST},
        {{1, 1, 3, AVTAB_ALLOWED | AVTAB_ENABLED}, -EEXIST},   // the enabled bit is no kind
        {{1, 1, 1, AVTAB_TRANSITION}, 0},
    };
    for (auto &i : ins) {
        struct avtab_datum d = {7};
        EXPECT_EQ(avtab_insertf(&a, &i.k, &d, nullptr), i.rc);
    }
    EXPECT_EQ(a.nel, 5u);
    using V = std::vector<std::vector<u16>>;
    EXPECT_EQ(chain(&a, 1), (V{{1, 1, 1, AVTAB_TRANSITION}, {1, 1, 3, AVTAB_ALLOWED}, {1, 1, 3, AVTAB_AUDITALLOW},
                               {1, 2, 3, AVTAB_ALLOWED}, {2, 1, 1, AVTAB_ALLOWED}}));

    struct avtab_key q = {1, 1, 3, AVTAB_AV};
    struct avtab_node *n = avtab_search_node(&a, &q);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->key.specified, AVTAB_ALLOWED);
    n = avtab_search_node_next(n, AVTAB_AV);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->key.specified, AVTAB_AUDITALLOW);
    EXPECT_EQ(avtab_search_node_next(n, AVTAB_AV), nullptr);
    q.specified = AVTAB_AUDITDENY;
    EXPECT_EQ(avtab_search(&a, &q), nullptr);
    q = {1, 1, 1, AVTAB_TYPE};
    ASSERT_NE(avtab_search(&a, &q), nullptr);

    struct avtab_key dup = {1, 1, 3, AVTAB_ALLOWED};
    struct avtab_datum d2 = {9};
    struct avtab_node *second = avtab_insert_nonunique(&a, &dup, &d2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(chain(&a, 1)[1], (std::vector<u16>{1, 1, 3, AVTAB_ALLOWED}));
    EXPECT_EQ(a.htable[1]->next, second);   // linked before the one it shares a kind with
    avtab_destroy(&a);
    EXPECT_EQ(a.htable, nullptr);
    EXPECT_EQ(a.nslot, 0u);
}

// A policy with types 1..5 and classes 1..3 for rule checks.
struct RulePolicy {
    struct policydb p;
    explicit RulePolicy(u32 vers)
    {
        memset(&p, 0, sizeof(p));
        p.policyvers = vers;
        p.symtab[SYM_TYPES].nprim = 5;
        p.symtab[SYM_CLASSES].nprim = 3;
        avtab_init(&p.te_avtab);
        cond_policydb_init(&p);
    }
    ~RulePolicy()
    {
        avtab_destroy(&p.te_avtab);
        cond_policydb_destroy(&p);
    }
};

Img &rule(Img &img, u16 s, u16 t, u16 c, u16 kind, u32 data)
{
    return img.w16(s).w16(t).w16(c).w16(kind).w32(data);
}

TEST_F(SsdataTest, AvtabReadRefusesBadRules)
{
    struct Case {
        const char *name;
        u32 vers;
        Img img;
        int rc;
        const char *msg;
        u32 nel;
    };
    std::vector<Case> cases;
    auto add = [&](const char *name, u32 vers, Img img, int rc, const char *msg, u32 nel) {
        cases.push_back({name, vers, std::move(img), rc, msg, nel});
    };
    Img two;
    rule(rule(two.w32(2), 1, 2, 1, AVTAB_ALLOWED, 5), 1, 2, 1, AVTAB_AUDITALLOW, 1);
    add("allowed and auditallow", 29, two, 0, nullptr, 2);
    Img dupl;
    rule(rule(dupl.w32(2), 1, 2, 1, AVTAB_ALLOWED, 5), 1, 2, 1, AVTAB_ALLOWED, 1);
    add("second allowed", 29, dupl, -EEXIST, "SETovix: avtab: duplicate entry", 0);
    add("empty", 29, Img().w32(0), -EINVAL, "SETovix: avtab: table is empty", 0);
    add("short count", 29, Img().w16(1), -EINVAL, "SETovix: avtab: truncated table", 0);
    Img huge;
    rule(huge.w32(0xffffffff), 1, 2, 1, AVTAB_ALLOWED, 5);
    add("huge count", 29, huge, -EINVAL, "SETovix: avtab: truncated entry", 0);
    struct Bad {
        const char *name;
        u16 s, t, c, kind;
        u32 data;
        const char *msg;
    } bad[] = {
        {"source 0", 0, 1, 1, AVTAB_ALLOWED, 1, "SETovix: avtab: invalid type or class"},
        {"target past nprim", 1, 6, 1, AVTAB_ALLOWED, 1, "SETovix: avtab: invalid type or class"},
        {"class 0", 1, 1, 0, AVTAB_ALLOWED, 1, "SETovix: avtab: invalid type or class"},
        {"class past nprim", 1, 1, 4, AVTAB_ALLOWED, 1, "SETovix: avtab: invalid type or class"},
        {"two kinds", 1, 1, 1, AVTAB_ALLOWED | AVTAB_AUDITDENY, 1, "SETovix:  avtab:  more than one specifier"},
        {"no kind", 1, 1, 1, AVTAB_ENABLED, 1, "SETovix:  avtab:  more than one specifier"},
        {"unknown kind bit", 1, 1, 1, 0x0008, 1, "SETovix:  avtab:  more than one specifier"},
        {"new type 0", 1, 1, 1, AVTAB_TRANSITION, 0, "SETovix: avtab: invalid type"},
        {"new type past nprim", 1, 1, 1, AVTAB_MEMBER, 6, "SETovix: avtab: invalid type"},
    };
    for (auto &b : bad) {
        Img img;
        rule(img.w32(1), b.s, b.t, b.c, b.kind, b.data);
        add(b.name, 29, img, -EINVAL, b.msg, 0);
    }
    Img shortrule;
    shortrule.w32(1).w16(1).w16(1).w16(1).w16(AVTAB_ALLOWED).w16(0);
    add("short datum", 29, shortrule, -EINVAL, "SETovix: avtab: truncated entry", 0);

    // The older encoding: one entry, one datum per kind.
    auto old = [](u32 n, std::vector<u32> items) {
        Img img;
        img.w32(1).w32(n);
        for (u32 v : items)
            img.w32(v);
        return img;
    };
    add("old: allowed and auditdeny", 19, old(6, {1, 2, 1, AVTAB_ALLOWED | AVTAB_AUDITDENY, 5, 6}), 0, nullptr, 2);
    add("old: enabled", 19, old(5, {1, 2, 1, 0x80000000u | AVTAB_TRANSITION, 3}), 0, nullptr, 1);
    add("old: count short of the kinds", 19, old(5, {1, 2, 1, AVTAB_ALLOWED | AVTAB_AUDITDENY, 5}), -EINVAL,
        "SETovix: avtab: entry only had 5 items, expected 6", 0);
    add("old: count past the kinds", 19, old(7, {1, 2, 1, AVTAB_ALLOWED, 5, 0, 0}), -EINVAL,
        "SETovix: avtab: entry only had 7 items, expected 5", 0);
    add("old: fewer than a key", 19, old(2, {1, 2}), -EINVAL, "SETovix: avtab: null entry", 0);
    add("old: overflow", 19, old(8, {1, 2, 1, 1, 1, 1, 1, 1}), -EINVAL, "SETovix: avtab: entry overflow", 0);
    add("old: items missing", 19, old(6, {1, 2, 1}), -EINVAL, "SETovix: avtab: truncated entry", 0);
    add("old: wide source", 19, old(5, {0x10001, 2, 1, AVTAB_ALLOWED, 5}), -EINVAL,
        "SETovix: avtab: truncated source type", 0);
    add("old: wide target", 19, old(5, {1, 0x10000, 1, AVTAB_ALLOWED, 5}), -EINVAL,
        "SETovix: avtab: truncated target type", 0);
    add("old: wide class", 19, old(5, {1, 2, 0x20000, AVTAB_ALLOWED, 5}), -EINVAL,
        "SETovix: avtab: truncated target class", 0);
    add("old: no kind", 19, old(5, {1, 2, 1, 0x80000000u, 5}), -EINVAL, "SETovix: avtab: null entry", 0);
    add("old: both", 19, old(6, {1, 2, 1, AVTAB_ALLOWED | AVTAB_MEMBER, 5, 2}), -EINVAL,
        "SETovix: avtab: entry has both access vectors and types", 0);
    add("old: bad type", 19, old(5, {1, 9, 1, AVTAB_ALLOWED, 5}), -EINVAL, "SETovix: avtab: invalid type or class", 0);

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        host_printk_log().clear();
        RulePolicy pol(c.vers);
        struct policy_file fp = c.img.fp();
        EXPECT_EQ(avtab_read(&pol.p.te_avtab, &fp, &pol.p), c.rc);
        if (c.msg) {
            EXPECT_TRUE(host_printk_logged(c.msg)) << host_printk_text();
        }
        EXPECT_EQ(pol.p.te_avtab.nel, c.nel);
        if (c.rc) {
            EXPECT_EQ(pol.p.te_avtab.htable, nullptr);
        }
    }

    // The old encoding's enabled bit becomes 0x8000.
    RulePolicy pol(19);
    Img en = old(5, {1, 2, 1, 0x80000000u | AVTAB_TRANSITION, 3});
    struct policy_file fp = en.fp();
    ASSERT_EQ(avtab_read(&pol.p.te_avtab, &fp, &pol.p), 0);
    struct avtab_key k = {1, 2, 1, AVTAB_TRANSITION};
    ASSERT_NE(avtab_search_node(&pol.p.te_avtab, &k), nullptr);
    EXPECT_EQ(avtab_search_node(&pol.p.te_avtab, &k)->key.specified, AVTAB_TRANSITION | AVTAB_ENABLED);
}

TEST_F(SsdataTest, AvtabWritesBucketAndChainOrder)
{
    RulePolicy pol(29);
    Img img;
    img.w32(5);
    rule(img, 3, 1, 2, AVTAB_ALLOWED, 0x11);
    rule(img, 1, 1, 1, AVTAB_AUDITDENY, 0x22);
    rule(img, 1, 1, 1, AVTAB_ALLOWED, 0x33);
    rule(img, 2, 5, 3, AVTAB_TRANSITION | AVTAB_ENABLED, 4);
    rule(img, 1, 1, 2, AVTAB_CHANGE, 5);
    struct policy_file fp = img.fp();
    ASSERT_EQ(avtab_read(&pol.p.te_avtab, &fp, &pol.p), 0);
    ASSERT_EQ(pol.p.te_avtab.nslot, 2u);
    Writer w;
    ASSERT_EQ(avtab_write(&pol.p, &pol.p.te_avtab, &w.fp), 0);
    // Buckets: (class + (target << 2) + (source << 9)) & 1 = class & 1.
    Img want;
    want.w32(5);
    rule(want, 1, 1, 2, AVTAB_CHANGE, 5);
    rule(want, 3, 1, 2, AVTAB_ALLOWED, 0x11);
    rule(want, 1, 1, 1, AVTAB_AUDITDENY, 0x22);   // kinds of one key keep their reading order
    rule(want, 1, 1, 1, AVTAB_ALLOWED, 0x33);
    rule(want, 2, 5, 3, AVTAB_TRANSITION | AVTAB_ENABLED, 4);
    EXPECT_EQ(w.bytes(), want.b);

    char small[30];
    struct policy_file sfp{small, sizeof(small)};
    EXPECT_EQ(avtab_write(&pol.p, &pol.p.te_avtab, &sfp), -EINVAL);
}

// ---------------------------------------------------------------- conditional policy

// Booleans 1..3 and the rule tables of a policy for conditional tests.
struct CondPolicy : RulePolicy {
    struct cond_bool_datum bools[3] = {{1, 0}, {2, 0}, {3, 0}};
    struct cond_bool_datum *index[3] = {&bools[0], &bools[1], &bools[2]};
    CondPolicy() : RulePolicy(29)
    {
        p.symtab[SYM_BOOLS].nprim = 3;
        p.bool_val_to_struct = static_cast<struct cond_bool_datum **>(kmalloc(sizeof(index), GFP_KERNEL_CTX));
        memcpy(p.bool_val_to_struct, index, sizeof(index));
        avtab_alloc(&p.te_avtab, 1);
    }
};

TEST_F(SsdataTest, CondEvaluationEnablesOneListOrNeither)
{
    struct E {
        u32 type, b;
    };
    constexpr u32 B = COND_BOOL;
    struct Case {
        const char *name;
        std::vector<E> expr;
        int b1, b2;
        int state;
    } cases[] = {
        {"b1 b2 and not", {{B, 1}, {B, 2}, {COND_AND, 0}, {COND_NOT, 0}}, 1, 0, 1},
        {"b1 b2 or", {{B, 1}, {B, 2}, {COND_OR, 0}}, 0, 1, 1},
        {"b1 b2 xor", {{B, 1}, {B, 2}, {COND_XOR, 0}}, 1, 1, 0},
        {"b1 b2 eq", {{B, 1}, {B, 2}, {COND_EQ, 0}}, 0, 0, 1},
        {"b1 b2 neq", {{B, 1}, {B, 2}, {COND_NEQ, 0}}, 0, 1, 1},
        {"b1 b2: two values left, b1 counts", {{B, 1}, {B, 2}}, 0, 1, 0},
        {"b1 and: short of operands", {{B, 1}, {COND_AND, 0}}, 1, 1, -1},
        {"not alone", {{COND_NOT, 0}}, 1, 1, -1},
        {"empty expression", {}, 1, 1, -1},
        {"eleven operands", std::vector<E>(11, E{B, 1}), 1, 1, -1},
        {"ten operands", std::vector<E>(10, E{B, 1}), 1, 1, 1},
        {"unknown element", {{B, 1}, {9, 0}}, 1, 1, -1},
        {"boolean 0", {{B, 0}}, 1, 1, -1},
        {"boolean past the table", {{B, 4}}, 1, 1, -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        CondPolicy pol;
        pol.bools[0].state = c.b1;
        pol.bools[1].state = c.b2;
        ASSERT_EQ(avtab_alloc(&pol.p.te_cond_avtab, 2), 0);
        struct avtab_key kt = {1, 1, 1, AVTAB_ALLOWED}, kf = {1, 1, 1, AVTAB_AUDITALLOW};
        struct avtab_datum d = {1};
        struct cond_av_list tl = {avtab_insert_nonunique(&pol.p.te_cond_avtab, &kt, &d), nullptr};
        struct cond_av_list fl = {avtab_insert_nonunique(&pol.p.te_cond_avtab, &kf, &d), nullptr};
        fl.node->key.specified |= AVTAB_ENABLED;   // stale bits from the image
        std::vector<struct cond_expr> ex(c.expr.size());
        for (size_t i = 0; i < ex.size(); i++)
            ex[i] = {c.expr[i].type, c.expr[i].b, i + 1 < ex.size() ? &ex[i + 1] : nullptr};
        struct cond_node node = {5, ex.empty() ? nullptr : ex.data(), &tl, &fl, nullptr};
        host_printk_log().clear();
        EXPECT_EQ(evaluate_cond_node(&pol.p, &node), 0);
        EXPECT_EQ(node.cur_state, c.state);
        EXPECT_EQ((tl.node->key.specified & AVTAB_ENABLED) != 0, c.state == 1);
        EXPECT_EQ((fl.node->key.specified & AVTAB_ENABLED) != 0, c.state == 0);
        // The undefined state is announced once, not again while it lasts.
        evaluate_cond_node(&pol.p, &node);
        EXPECT_EQ(count_of(host_printk_text(), "SETovix: expression result was undefined - disabling all rules."),
                  c.state == -1 ? 1u : 0u);
    }
}

TEST_F(SsdataTest, CondComputeAvAddsEnabledRulesOnly)
{
    CondPolicy pol;
    ASSERT_EQ(avtab_alloc(&pol.p.te_cond_avtab, 8), 0);
    struct R {
        u16 kind;
        u32 data;
    } rules[] = {
        {AVTAB_ALLOWED | AVTAB_ENABLED, 0x1}, {AVTAB_ALLOWED, 0x2}, {AVTAB_ALLOWED | AVTAB_ENABLED, 0x4},
        {AVTAB_AUDITALLOW | AVTAB_ENABLED, 0x10}, {AVTAB_AUDITDENY | AVTAB_ENABLED, 0xff00ff},
        {AVTAB_AUDITDENY, 0},
    };
    for (auto &r : rules) {
        struct avtab_key k = {2, 3, 1, r.kind};
        struct avtab_datum d = {r.data};
        ASSERT_NE(avtab_insert_nonunique(&pol.p.te_cond_avtab, &k, &d), nullptr);
    }
    struct avtab_key other = {2, 3, 2, AVTAB_ALLOWED | AVTAB_ENABLED};
    struct avtab_datum od = {0x80};
    avtab_insert_nonunique(&pol.p.te_cond_avtab, &other, &od);
    struct av_decision avd = {0x100, 0, 0xffffffff, 0, 0};
    struct avtab_key key = {2, 3, 1, AVTAB_AV};
    cond_compute_av(&pol.p.te_cond_avtab, &key, &avd);
    EXPECT_EQ(avd.allowed, 0x105u);
    EXPECT_EQ(avd.auditallow, 0x10u);
    EXPECT_EQ(avd.auditdeny, 0xff00ffu);
    cond_compute_av(nullptr, &key, &avd);
    cond_compute_av(&pol.p.te_cond_avtab, nullptr, &avd);
    cond_compute_av(&pol.p.te_cond_avtab, &key, nullptr);
}

// One conditional node: current state, expression, then the lists.
struct NodeImg {
    u32 state = 0;
    std::vector<std::pair<u32, u32>> expr = {{COND_BOOL, 1}};
    std::vector<std::vector<u32>> t, f;   // rules: s, t, c, kind, data
};

Img cond_list(u32 count, const std::vector<NodeImg> &nodes)
{
    Img img;
    img.w32(count);
    for (auto &n : nodes) {
        img.w32(n.state).w32(static_cast<u32>(n.expr.size()));
        for (auto &e : n.expr)
            img.w32(e.first).w32(e.second);
        for (auto *l : {&n.t, &n.f}) {
            img.w32(static_cast<u32>(l->size()));
            for (auto &r : *l)
                rule(img, static_cast<u16>(r[0]), static_cast<u16>(r[1]), static_cast<u16>(r[2]),
                     static_cast<u16>(r[3]), r[4]);
        }
    }
    return img;
}

TEST_F(SsdataTest, CondReadListRefusesBadNodes)
{
    const std::vector<u32> tt = {1, 2, 1, AVTAB_TRANSITION, 3};
    const std::vector<u32> tt4 = {1, 2, 1, AVTAB_TRANSITION, 4};
    const std::vector<u32> av = {1, 2, 1, AVTAB_ALLOWED, 3};
    struct Case {
        const char *name;
        Img img;
        int rc;
        const char *msg;
    };
    NodeImg both;
    both.t = {tt};
    both.f = {tt4};
    NodeImg t1, t2, f2, avs;
    t1.t = {tt};
    t2.t = {tt4};
    f2.f = {tt4};
    avs.t = {av, av};   // conditional access rules may repeat
    avs.f = {av};
    NodeImg badop, bool4, bool0, bool0op, empty, outside;
    badop.expr = {{COND_BOOL, 1}, {8, 0}};
    bool4.expr = {{COND_BOOL, 4}};
    bool0.expr = {{COND_BOOL, 0}};
    bool0op.expr = {{COND_BOOL, 1}, {COND_NOT, 0}};
    empty.expr = {};
    outside.t = {{1, 1, 1, AVTAB_TRANSITION, 2}};   // the unconditional table holds it
    NodeImg zeroop;
    zeroop.expr = {{0, 1}};
    std::vector<Case> cases = {
        {"a type rule in both lists of one node", cond_list(1, {both}), 0, nullptr},
        {"access rules", cond_list(1, {avs}), 0, nullptr},
        {"operator with boolean 0", cond_list(1, {bool0op}), 0, nullptr},
        {"empty expression", cond_list(1, {empty}), 0, nullptr},
        {"one type rule in the true lists of two nodes", cond_list(2, {t1, t2}), -EINVAL,
         "SETovix: conflicting type rules when adding type rule for true."},
        {"false list against another node's true list", cond_list(2, {t1, f2}), -EINVAL,
         "SETovix: conflicting type rules."},
        {"outside a conditional", cond_list(1, {outside}), -EINVAL,
         "SETovix: type rule already exists outside of a conditional."},
        {"unknown operator", cond_list(1, {badop}), -EINVAL, "SETovix: conditional expressions uses unknown operator."},
        {"operator 0", cond_list(1, {zeroop}), -EINVAL, "SETovix: conditional expressions uses unknown operator."},
        {"unknown bool", cond_list(1, {bool4}), -EINVAL, "SETovix: conditional expressions uses unknown bool."},
        {"boolean 0", cond_list(1, {bool0}), -EINVAL, "SETovix: conditional expressions uses unknown bool."},
        {"huge node count", cond_list(0xffffffff, {t1}), -EINVAL, nullptr},
        {"short", Img().w16(0), -EINVAL, nullptr},
    };
    // A third type rule for one key, after one in each list.
    NodeImg three = both;
    three.f.push_back(tt);
    cases.push_back({"too many", cond_list(1, {three}), -EINVAL, "SETovix: too many conflicting type rules."});
    Img hugeexpr;
    hugeexpr.w32(1).w32(0).w32(0x40000001).w32(COND_BOOL).w32(1);
    cases.push_back({"huge expression", hugeexpr, -EINVAL, nullptr});
    Img hugerules;
    hugerules.w32(1).w32(0).w32(1).w32(COND_BOOL).w32(1).w32(0xffffffff);
    rule(hugerules, 1, 2, 1, AVTAB_ALLOWED, 1);
    cases.push_back({"huge rule count", hugerules, -EINVAL, "SETovix: avtab: truncated entry"});

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        host_printk_log().clear();
        CondPolicy pol;
        struct avtab_key k = {1, 1, 1, AVTAB_TRANSITION};
        struct avtab_datum d = {2};
        ASSERT_EQ(avtab_insertf(&pol.p.te_avtab, &k, &d, nullptr), 0);
        struct policy_file fp = c.img.fp();
        EXPECT_EQ(cond_read_list(&pol.p, &fp), c.rc);
        if (c.msg) {
            EXPECT_TRUE(host_printk_logged(c.msg)) << host_printk_text();
        }
        if (c.rc) {
            EXPECT_EQ(pol.p.cond_list, nullptr);
        } else {
            EXPECT_EQ(fp.len, 0u);
        }
    }
}

TEST_F(SsdataTest, CondListAndBooleansWriteBackWhole)
{
    CondPolicy pol;
    NodeImg a, b;
    a.state = 1;
    a.expr = {{COND_BOOL, 1}, {COND_BOOL, 3}, {COND_XOR, 0}};
    a.t = {{1, 2, 1, AVTAB_ALLOWED | AVTAB_ENABLED, 0x30}, {1, 2, 1, AVTAB_TRANSITION | AVTAB_ENABLED, 4}};
    a.f = {{1, 2, 1, AVTAB_TRANSITION, 5}};
    b.expr = {{COND_BOOL, 2}, {COND_NOT, 0}};
    b.f = {{4, 4, 3, AVTAB_AUDITDENY, 0xfe}};
    Img img = cond_list(2, {a, b});
    struct avtab_key k = {5, 5, 1, AVTAB_ALLOWED};   // the conditional table is sized by these
    struct avtab_datum d = {1};
    ASSERT_EQ(avtab_insertf(&pol.p.te_avtab, &k, &d, nullptr), 0);
    struct policy_file fp = img.fp();
    ASSERT_EQ(cond_read_list(&pol.p, &fp), 0);
    Writer w;
    ASSERT_EQ(cond_write_list(&pol.p, pol.p.cond_list, &w.fp), 0);
    EXPECT_EQ(w.bytes(), img.b);

    // The boolean records: value, state, name.
    struct hashtab *h = hashtab_create(
        [](struct hashtab *t, const void *k) { return symhash_value(static_cast<const char *>(k)) & (t->size - 1); },
        str_cmp, 16);
    Img bools;
    bools.w32(2).w32(1).w32(6).str("secure");
    struct policy_file bfp = bools.fp();
    ASSERT_EQ(cond_read_bool(&pol.p, h, &bfp), 0);
    auto *bd = static_cast<struct cond_bool_datum *>(hashtab_search(h, "secure"));
    ASSERT_NE(bd, nullptr);
    EXPECT_EQ(bd->value, 2u);
    EXPECT_EQ(bd->state, 1);
    Writer bw;
    struct policy_data pd = {&bw.fp, &pol.p};
    ASSERT_EQ(hashtab_map(h, cond_write_bool, &pd), 0);
    EXPECT_EQ(bw.bytes(), bools.b);
    struct Bad {
        const char *name;
        Img img;
    } bad[] = {
        {"state 2", Img().w32(1).w32(2).w32(1).str("x")},
        {"name past the image", Img().w32(1).w32(0).w32(0xffffffff).str("x")},
        {"short name", Img().w32(1).w32(0).w32(5).str("abc")},
        {"again", Img().w32(3).w32(0).w32(6).str("secure")},
    };
    for (auto &c : bad) {
        struct policy_file f = c.img.fp();
        EXPECT_NE(cond_read_bool(&pol.p, h, &f), 0) << c.name;
    }
    EXPECT_EQ(h->nel, 1u);

    // Indexing: values 1..nprim only; the name and record land at value - 1.
    pol.p.sym_val_to_name[SYM_BOOLS] = flex_array_alloc(sizeof(char *), 3, GFP_KERNEL_CTX);
    ASSERT_EQ(cond_init_bool_indexes(&pol.p), 0);
    char key[] = "secure";
    for (u32 value : {0u, 4u}) {
        struct cond_bool_datum bad = {value, 0};
        EXPECT_EQ(cond_index_bool(key, &bad, &pol.p), -EINVAL) << value;
    }
    EXPECT_EQ(cond_index_bool(key, bd, &pol.p), 0);
    EXPECT_EQ(pol.p.bool_val_to_struct[1], bd);
    EXPECT_EQ(sym_name(&pol.p, SYM_BOOLS, 1), key);
    flex_array_free(pol.p.sym_val_to_name[SYM_BOOLS]);
    // A count whose pointer array would wrap the size is refused before
    // anything is allocated.
    pol.p.symtab[SYM_BOOLS].nprim = 0x40000001;
    EXPECT_EQ(cond_init_bool_indexes(&pol.p), -ENOMEM);
    EXPECT_EQ(pol.p.bool_val_to_struct, nullptr);
    hashtab_map(h, cond_destroy_bool, nullptr);
    hashtab_destroy(h);
}

// ---------------------------------------------------------------- MLS

// Sensitivities s0..s3 (values 1..4; s0 allows c0..c5, the others c0..c9),
// categories c0..c9 (values 1..10), one user allowed s0-s3:c0.c9, classes
// 1 (process) to 3.
struct MlsPolicy {
    struct policydb p;
    std::deque<struct mls_level> levels;
    std::deque<struct level_datum> lds;
    std::deque<struct cat_datum> cds;
    std::deque<std::string> names;
    struct user_datum user;
    struct user_datum *users[1] = {&user};
    struct class_datum classes[3];
    struct class_datum *class_index[3] = {&classes[0], &classes[1], &classes[2]};

    explicit MlsPolicy(std::vector<std::string> sens = {"s0", "s1", "s2", "s3"},
                       std::vector<std::string> cats = {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"})
    {
        memset(&p, 0, sizeof(p));
        memset(classes, 0, sizeof(classes));
        p.mls_enabled = 1;
        p.policyvers = 29;
        p.process_class = 1;
        p.symtab[SYM_CLASSES].nprim = 3;
        p.class_val_to_struct = class_index;
        EXPECT_EQ(symtab_init(&p.symtab[SYM_LEVELS], 16), 0);
        EXPECT_EQ(symtab_init(&p.symtab[SYM_CATS], 16), 0);
        p.sym_val_to_name[SYM_LEVELS] = flex_array_alloc(sizeof(char *), 16, GFP_KERNEL_CTX);
        p.sym_val_to_name[SYM_CATS] = flex_array_alloc(sizeof(char *), 16, GFP_KERNEL_CTX);
        for (size_t i = 0; i < cats.size(); i++) {
            char *n = names.emplace_back(cats[i]).data();
            cds.push_back({static_cast<u32>(i + 1), 0});
            EXPECT_EQ(hashtab_insert(p.symtab[SYM_CATS].table, n, &cds.back()), 0);
            EXPECT_EQ(flex_array_put(p.sym_val_to_name[SYM_CATS], static_cast<unsigned>(i), &n, GFP_KERNEL_CTX), 0);
        }
        p.symtab[SYM_CATS].nprim = static_cast<u32>(cats.size());
        for (size_t i = 0; i < sens.size(); i++) {
            char *n = names.emplace_back(sens[i]).data();
            struct mls_level &l = levels.emplace_back();
            mls_level_init(&l);
            l.sens = static_cast<u32>(i + 1);
            for (u32 c = 0; c < (sens[i] == "s0" ? 6u : cats.size()); c++)
                ebitmap_set_bit(&l.cat, c, 1);
            lds.push_back({&l, 0});
            EXPECT_EQ(hashtab_insert(p.symtab[SYM_LEVELS].table, n, &lds.back()), 0);
            EXPECT_EQ(flex_array_put(p.sym_val_to_name[SYM_LEVELS], static_cast<unsigned>(i), &n, GFP_KERNEL_CTX), 0);
        }
        p.symtab[SYM_LEVELS].nprim = static_cast<u32>(sens.size());
        memset(&user, 0, sizeof(user));
        user.value = 1;
        user.range.level[0].sens = 1;
        user.range.level[1].sens = static_cast<u32>(sens.size());
        for (u32 c = 0; c < cats.size(); c++)
            ebitmap_set_bit(&user.range.level[1].cat, c, 1);
        user.dfltlevel.sens = 1;
        p.symtab[SYM_USERS].nprim = 1;
        p.user_val_to_struct = users;
    }
    ~MlsPolicy()
    {
        for (auto &l : levels)
            mls_level_destroy(&l);
        mls_range_destroy(&user.range);
        mls_level_destroy(&user.dfltlevel);
        hashtab_destroy(p.symtab[SYM_LEVELS].table);
        hashtab_destroy(p.symtab[SYM_CATS].table);
        hashtab_destroy(p.range_tr);
        flex_array_free(p.sym_val_to_name[SYM_LEVELS]);
        flex_array_free(p.sym_val_to_name[SYM_CATS]);
    }

    // Parses `text` as a context's MLS part (after "u:r:t:"); the printed
    // form comes back in *printed.
    int parse(const char *text, struct context *c, std::string *printed = nullptr)
    {
        context_init(c);
        std::string buf = std::string(text);
        std::vector<char> w(buf.begin(), buf.end());
        w.push_back('\0');
        char *pos = w.data();
        int rc = mls_context_to_sid(&p, ':', &pos, c, nullptr, 0);
        if (!rc) {
            EXPECT_EQ(pos, w.data() + w.size()) << "position past the NUL";
        }
        if (!rc && printed) {
            int len = mls_compute_context_len(&p, c);
            std::vector<char> out(static_cast<size_t>(len) + 1, 'X');
            char *o = out.data();
            mls_sid_to_context(&p, c, &o);
            EXPECT_EQ(o, out.data() + len);
            *printed = std::string(out.data(), static_cast<size_t>(len));
        }
        return rc;
    }
};

TEST_F(SsdataTest, MlsTextParsesAndPrints)
{
    struct Case {
        const char *text;
        const char *printed;   // null: refused with -EINVAL
    } cases[] = {
        {"s0", ":s0"},
        {"s0-s0", ":s0"},                               // equal levels print once
        {"s0:c0,c1", ":s0:c0,c1"},                       // a run of two
        {"s1:c0,c1,c2,c3,c5", ":s1:c0.c3,c5"},
        {"s1:c0.c3,c5", ":s1:c0.c3,c5"},
        {"s1:c9,c0.c2,c4", ":s1:c0.c2,c4,c9"},
        {"s0-s3:c0.c9", ":s0-s3:c0.c9"},
        {"s1:c1,c3-s2:c1.c2,c3", ":s1:c1,c3-s2:c1.c3"},
        {"s0:c0-s0:c0", ":s0:c0"},
        {"s4", nullptr},                                // unknown sensitivity
        {"s0:c10", nullptr},                            // unknown category
        {"s0:c3.c1", nullptr},                          // range backwards
        {"s0:c2.c2", nullptr},                          // range of one
        {"s0:c1.c", nullptr},
        {"s0:", nullptr},
        {"s0:c0,", nullptr},
        {"s0-s1-s2", nullptr},                          // a third level
        {"s0-s1:c0-s2", nullptr},
        {"s0-", nullptr},
        {"", nullptr},
        {"s0:c0:c1", nullptr},
    };
    MlsPolicy pol;
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        struct context ctx;
        std::string printed;
        int rc = pol.parse(c.text, &ctx, &printed);
        if (c.printed) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(printed, c.printed);
        } else {
            EXPECT_EQ(rc, -EINVAL);
        }
        context_destroy(&ctx);
    }

    // A level alone, as audit rules give it.
    struct context ctx;
    context_init(&ctx);
    char text[] = "s1-s2:c4";
    EXPECT_EQ(mls_from_string(&pol.p, text, &ctx, GFP_KERNEL_CTX), 0);
    EXPECT_STREQ(text, "s1-s2:c4");   // the caller's text is not cut up
    EXPECT_EQ(ctx.range.level[0].sens, 2u);
    EXPECT_EQ(ctx.range.level[1].sens, 3u);
    context_destroy(&ctx);
    char bad[] = "s1:nope";
    EXPECT_EQ(mls_from_string(&pol.p, bad, &ctx, GFP_KERNEL_CTX), -EINVAL);
    context_destroy(&ctx);
    pol.p.mls_enabled = 0;
    EXPECT_EQ(mls_from_string(&pol.p, text, &ctx, GFP_KERNEL_CTX), -EINVAL);
    EXPECT_EQ(mls_compute_context_len(&pol.p, &ctx), 0);
}

TEST_F(SsdataTest, MlsDefaultRangeAndDisabledPolicy)
{
    MlsPolicy pol;
    struct sidtab s;
    ASSERT_EQ(sidtab_init(&s), 0);
    struct context def;
    ASSERT_EQ(pol.parse("s1-s2:c3", &def), 0);
    ASSERT_EQ(sidtab_insert(&s, 8, &def), 0);

    struct Case {
        int mls;
        char oldc;
        u32 def_sid;
        int rc;
        u32 low_sens;   // of the result (0: untouched)
        size_t moved;   // bytes the position moved
    } cases[] = {
        {1, '\0', 8, 0, 2, 0},     // no MLS part: the default SID's range
        {1, '\0', 0, -EINVAL, 0, 0},
        {1, '\0', 9, -EINVAL, 0, 0},   // default SID without a context
        {0, ':', 8, 0, 0, 6},      // MLS text skipped in a policy without MLS
        {0, ':', 0, 0, 0, 0},      // ... only with a default SID
        {0, '\0', 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        pol.p.mls_enabled = c.mls;
        char text[] = "s0:c1";
        char *pos = text;
        struct context ctx;
        context_init(&ctx);
        EXPECT_EQ(mls_context_to_sid(&pol.p, c.oldc, &pos, &ctx, &s, c.def_sid), c.rc);
        EXPECT_EQ(ctx.range.level[0].sens, c.low_sens);
        EXPECT_EQ(static_cast<size_t>(pos - text), c.moved);
        if (c.low_sens) {
            EXPECT_EQ(mls_context_cmp(&ctx, &def), 1);
        }
        context_destroy(&ctx);
    }
    context_destroy(&def);
    sidtab_destroy(&s);
}

TEST_F(SsdataTest, MlsValidity)
{
    MlsPolicy pol;
    struct Case {
        const char *text;
        u32 role;
        int level_ok, range_ok, context_ok;
    } cases[] = {
        {"s0:c5", 2, 1, 1, 1},
        {"s0:c6", 2, 0, 0, 0},            // s0 does not allow c6
        {"s1:c6", 2, 1, 1, 1},
        {"s2-s1", 2, 1, 0, 0},            // high below low
        {"s1:c1-s2", 2, 1, 0, 0},         // high lacks a low category
        {"s1-s2:c1", 2, 1, 1, 1},
        {"s0-s3:c0.c9", 2, 1, 1, 1},
        {"s0-s3:c0.c9", 1, 1, 1, 1},      // object_r: no user check
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        struct context ctx;
        ASSERT_EQ(pol.parse(c.text, &ctx), 0);
        ctx.user = 1;
        ctx.role = c.role;
        EXPECT_EQ(mls_level_isvalid(&pol.p, &ctx.range.level[0]), c.level_ok);
        EXPECT_EQ(mls_range_isvalid(&pol.p, &ctx.range), c.range_ok);
        EXPECT_EQ(mls_context_isvalid(&pol.p, &ctx), c.context_ok);
        context_destroy(&ctx);
    }
    // Values the policy does not have.
    struct mls_level l;
    mls_level_init(&l);
    for (u32 sens : {0u, 5u}) {
        l.sens = sens;
        EXPECT_EQ(mls_level_isvalid(&pol.p, &l), 0);
    }
    l.sens = 2;
    ebitmap_set_bit(&l.cat, 10, 1);   // category value 11 of 10
    EXPECT_EQ(mls_level_isvalid(&pol.p, &l), 0);
    mls_level_destroy(&l);

    // The user's range bounds other roles' contexts; user 0 and 2 do not exist.
    struct context ctx;
    ASSERT_EQ(pol.parse("s1", &ctx), 0);
    ctx.role = 2;
    for (u32 user : {0u, 2u}) {
        ctx.user = user;
        EXPECT_EQ(mls_context_isvalid(&pol.p, &ctx), 0);
    }
    ctx.user = 1;
    mls_level_destroy(&pol.user.range.level[1]);
    pol.user.range.level[1].sens = 1;
    EXPECT_EQ(mls_context_isvalid(&pol.p, &ctx), 0);
    pol.p.mls_enabled = 0;
    EXPECT_EQ(mls_context_isvalid(&pol.p, &ctx), 1);
    context_destroy(&ctx);
}

u32 rt_hash(struct hashtab *h, const void *k)
{
    auto *r = static_cast<const struct range_trans *>(k);
    return (r->source_type + (r->target_type << 3) + (r->target_class << 5)) & (h->size - 1);
}
int rt_cmp(struct hashtab *, const void *a, const void *b)
{
    return memcmp(a, b, sizeof(struct range_trans));
}

TEST_F(SsdataTest, MlsRangeOfNewContexts)
{
    MlsPolicy pol;
    struct context src, tgt, rtr;
    ASSERT_EQ(pol.parse("s1:c1-s3:c1,c2", &src), 0);
    ASSERT_EQ(pol.parse("s0:c0-s2:c0.c4", &tgt), 0);
    ASSERT_EQ(pol.parse("s2", &rtr), 0);
    src.type = 5;
    tgt.type = 6;
    pol.p.range_tr = hashtab_create(rt_hash, rt_cmp, 256);
    struct range_trans key = {5, 6, 3};
    ASSERT_EQ(hashtab_insert(pol.p.range_tr, &key, &rtr.range), 0);
    struct Case {
        const char *name;
        u32 specified;
        u16 tclass;
        bool sock;
        u8 default_range;
        const char *want;   // printed range; null: -EINVAL
    } cases[] = {
        {"process transition keeps the source range", AVTAB_TRANSITION, 1, false, 0, ":s1:c1-s3:c1,c2"},
        {"file transition takes the source low", AVTAB_TRANSITION, 2, false, 0, ":s1:c1"},
        {"socket transition", AVTAB_TRANSITION, 2, true, 0, ":s1:c1-s3:c1,c2"},
        {"range transition rule", AVTAB_TRANSITION, 3, false, 4, ":s2"},
        {"source low", AVTAB_TRANSITION, 2, false, DEFAULT_SOURCE_LOW, ":s1:c1"},
        {"source high", AVTAB_TRANSITION, 2, false, DEFAULT_SOURCE_HIGH, ":s3:c1,c2"},
        {"source range", AVTAB_TRANSITION, 2, false, DEFAULT_SOURCE_LOW_HIGH, ":s1:c1-s3:c1,c2"},
        {"target low", AVTAB_TRANSITION, 2, false, DEFAULT_TARGET_LOW, ":s0:c0"},
        {"target high", AVTAB_TRANSITION, 1, false, DEFAULT_TARGET_HIGH, ":s2:c0.c4"},
        {"target range", AVTAB_TRANSITION, 2, false, DEFAULT_TARGET_LOW_HIGH, ":s0:c0-s2:c0.c4"},
        {"class defaults apply to transitions only", AVTAB_CHANGE, 2, false, DEFAULT_TARGET_HIGH, ":s1:c1"},
        {"process change", AVTAB_CHANGE, 1, false, 0, ":s1:c1-s3:c1,c2"},
        {"member", AVTAB_MEMBER, 1, true, 0, ":s1:c1"},
        {"class past the table", AVTAB_TRANSITION, 9, false, 0, ":s1:c1"},
        {"other kind", AVTAB_ALLOWED, 1, false, 0, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (auto &cl : pol.classes)
            cl.default_range = c.default_range;
        struct context out;
        context_init(&out);
        int rc = mls_compute_sid(&pol.p, &src, &tgt, c.tclass, c.specified, &out, c.sock);
        if (!c.want) {
            EXPECT_EQ(rc, -EINVAL);
        } else {
            ASSERT_EQ(rc, 0);
            int len = mls_compute_context_len(&pol.p, &out);
            std::vector<char> buf(static_cast<size_t>(len) + 1);
            char *o = buf.data();
            mls_sid_to_context(&pol.p, &out, &o);
            EXPECT_STREQ(buf.data(), c.want);
        }
        context_destroy(&out);
    }
    pol.p.mls_enabled = 0;
    struct context out;
    context_init(&out);
    EXPECT_EQ(mls_compute_sid(&pol.p, &src, &tgt, 1, AVTAB_ALLOWED, &out, false), 0);
    for (auto *c : {&src, &tgt, &rtr})
        context_destroy(c);
}

TEST_F(SsdataTest, MlsUserRange)
{
    MlsPolicy pol;
    // The user: s0-s3:c0.c9, default s0.  Callers' ranges and the result.
    struct Case {
        const char *from;
        const char *dflt;
        const char *want;
    } cases[] = {
        {"s0-s2:c1", "s0", ":s0-s2:c1"},          // default within the caller's range
        {"s1-s2", "s0", ":s1-s2"},                // the caller's low lies above the default
        {"s0-s3:c0.c9", "s1", ":s1-s3:c0.c9"},
        {"s2-s3", "s3", ":s3"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.from);
        struct context from, dflt, out;
        ASSERT_EQ(pol.parse(c.from, &from), 0);
        ASSERT_EQ(pol.parse(c.dflt, &dflt), 0);
        mls_level_destroy(&pol.user.dfltlevel);
        ASSERT_EQ(mls_level_cpy(&pol.user.dfltlevel, &dflt.range.level[0]), 0);
        context_init(&out);
        ASSERT_EQ(mls_setup_user_range(&pol.p, &from, &pol.user, &out), 0);
        int len = mls_compute_context_len(&pol.p, &out);
        std::vector<char> buf(static_cast<size_t>(len) + 1);
        char *o = buf.data();
        mls_sid_to_context(&pol.p, &out, &o);
        EXPECT_STREQ(buf.data(), c.want);
        for (auto *x : {&from, &dflt, &out})
            context_destroy(x);
    }
    // Nothing in common: the user's high below the caller's low.
    mls_level_destroy(&pol.user.range.level[1]);
    pol.user.range.level[1].sens = 1;
    mls_level_destroy(&pol.user.dfltlevel);
    pol.user.dfltlevel.sens = 1;
    struct context from, out;
    ASSERT_EQ(pol.parse("s2:c7", &from), 0);
    context_init(&out);
    EXPECT_EQ(mls_setup_user_range(&pol.p, &from, &pol.user, &out), -EINVAL);
    context_destroy(&from);
    context_destroy(&out);
}

TEST_F(SsdataTest, MlsConvertByName)
{
    MlsPolicy oldp;
    // The new policy orders the same names differently and lacks c9.
    MlsPolicy newp({"s3", "s2", "s1", "s0"}, {"c8", "c7", "c6", "c5", "c4", "c3", "c2", "c1", "c0"});
    struct context c;
    ASSERT_EQ(oldp.parse("s0:c0,c1-s3:c0.c3,c8", &c), 0);
    ASSERT_EQ(mls_convert_context(&oldp.p, &newp.p, &c), 0);
    EXPECT_EQ(c.range.level[0].sens, 4u);
    EXPECT_EQ(c.range.level[1].sens, 1u);
    EXPECT_EQ(bits_of(c.range.level[0].cat), (std::vector<unsigned>{7, 8}));
    int len = mls_compute_context_len(&newp.p, &c);
    std::vector<char> buf(static_cast<size_t>(len) + 1);
    char *o = buf.data();
    mls_sid_to_context(&newp.p, &c, &o);
    EXPECT_STREQ(buf.data(), ":s0:c1,c0-s3:c8,c3.c0");   // printed in the new policy's value order
    context_destroy(&c);

    ASSERT_EQ(oldp.parse("s1:c9", &c), 0);
    EXPECT_EQ(mls_convert_context(&oldp.p, &newp.p, &c), -EINVAL);
    context_destroy(&c);
    MlsPolicy nos1({"s0", "s2", "s3"});
    ASSERT_EQ(oldp.parse("s1", &c), 0);
    EXPECT_EQ(mls_convert_context(&oldp.p, &nos1.p, &c), -EINVAL);
    context_destroy(&c);
}

TEST_F(SsdataTest, ContextCompareAndCopy)
{
    MlsPolicy pol;
    struct context a, b, copy;
    ASSERT_EQ(pol.parse("s0-s1:c1", &a), 0);
    ASSERT_EQ(pol.parse("s0-s1:c1", &b), 0);
    a.user = b.user = 1;
    a.role = b.role = 2;
    a.type = b.type = 3;
    EXPECT_EQ(context_cmp(&a, &b), 1);
    b.type = 4;
    EXPECT_EQ(context_cmp(&a, &b), 0);
    b.type = 3;
    ebitmap_set_bit(&b.range.level[1].cat, 2, 1);
    EXPECT_EQ(context_cmp(&a, &b), 0);
    ASSERT_EQ(context_cpy(&copy, &a), 0);
    EXPECT_EQ(context_cmp(&copy, &a), 1);
    context_destroy(&copy);

    struct context u1 = unmapped("x:y:z"), u2 = unmapped("x:y:z"), u3 = unmapped("x:y:w");
    EXPECT_EQ(context_cmp(&u1, &u2), 1);
    EXPECT_EQ(context_cmp(&u1, &u3), 0);
    EXPECT_EQ(context_cmp(&u1, &a), 0);
    ASSERT_EQ(context_cpy(&copy, &u1), 0);
    EXPECT_NE(copy.str, u1.str);
    EXPECT_EQ(context_cmp(&copy, &u1), 1);
    context_destroy(&copy);
    // A failed copy leaves nothing to free.
    struct context two;
    ASSERT_EQ(pol.parse("s1:c1-s2:c1", &two), 0);   // a bitmap node per level
    struct {
        struct context *src;
        int budget;
    } fails[] = {{&u1, 0}, {&two, 0}, {&two, 1}};
    for (auto &f : fails) {
        host_fail_allocs_after(f.budget);
        EXPECT_EQ(context_cpy(&copy, f.src), -ENOMEM);
        host_fail_allocs_after(-1);
        EXPECT_EQ(copy.str, nullptr);
        EXPECT_EQ(copy.range.level[0].cat.node, nullptr);
        EXPECT_EQ(copy.range.level[1].cat.node, nullptr);
    }
    context_destroy(&two);
    context_destroy(&a);
    context_destroy(&b);
}

// ---------------------------------------------------------------- MLS on a compiled policy

// An MLS policy from the compiler: aliases, a sensitivity allowing only
// some categories, a user range, a range transition, class defaults.
const char MLS_POLICY[] = R"(
    mls on;
    sensitivity s0;
    sensitivity s1 alias { secret };
    sensitivity s2;
    category c0;
    category c1 alias { finance };
    category c2;
    category c3;
    category c4;
    level s0 : c0.c1;
    type kernel_t;
    type file_t;
    type exec_t;
    role system_r types { kernel_t };
    user system_u roles { system_r object_r } level s0 range s0-s2:c0.c4;
    user staff_u roles { system_r } level s0 range s0-s1:c0.c3;
    allow kernel_t self : process *;
    allow kernel_t file_t : { file dir } *;
    range_transition kernel_t exec_t s1:c2-s2:c2.c4;
    default_range dir target high;
    sid kernel system_u:system_r:kernel_t:s0-s2:c0.c4;
    sid security system_u:object_r:file_t:s0;
    sid unlabeled system_u:object_r:file_t:s0;
    sid file system_u:object_r:file_t:s0;
    sid any_socket system_u:system_r:kernel_t:s0;
    sid devnull system_u:object_r:file_t:s0;
    fs_use trans tmpfs system_u:object_r:file_t:s0;
    genfs proc "/" system_u:object_r:file_t:s0;
)";

class CompiledMls : public SsdataTest {
protected:
    void SetUp() override
    {
        SsdataTest::SetUp();
        setovix_polc::Result r = setovix_polc::compile(MLS_POLICY);
        ASSERT_TRUE(r.ok) << r.error();
        image.assign(r.image.begin(), r.image.end());
        struct policy_file fp{image.data(), image.size()};
        ASSERT_EQ(policydb_read(&p, &fp), 0) << host_printk_text();
        loaded = true;
    }
    void TearDown() override
    {
        if (loaded)
            policydb_destroy(&p);
        SsdataTest::TearDown();
    }
    u32 value(unsigned sym, const char *name)
    {
        void *d = hashtab_search(p.symtab[sym].table, name);
        if (!d)
            return 0;
        return *static_cast<u32 *>(d);   // every datum starts with its value
    }
    // The MLS text of a context, as the context printer appends it.
    std::string text(struct context *c)
    {
        std::vector<char> buf(static_cast<size_t>(mls_compute_context_len(&p, c)) + 1);
        char *o = buf.data();
        mls_sid_to_context(&p, c, &o);
        return buf.data();
    }
    int parse(const char *t, struct context *c)
    {
        context_init(c);
        std::vector<char> w(t, t + strlen(t) + 1);
        char *pos = w.data();
        return mls_context_to_sid(&p, ':', &pos, c, nullptr, 0);
    }
    std::vector<char> image;
    struct policydb p;
    bool loaded = false;
};

TEST_F(CompiledMls, TextThroughTheLoadedTables)
{
    ASSERT_EQ(p.mls_enabled, 1);
    struct Case {
        const char *in;
        const char *out;      // null: refused
        const char *user;
        int valid;            // mls_context_isvalid for role system_r
    } cases[] = {
        {"s0", ":s0", "staff_u", 1},
        {"secret", ":s1", "staff_u", 1},                              // aliases print as their sensitivity
        {"s0-secret:finance,c2.c3", ":s0-s1:c1.c3", "staff_u", 1},
        {"s0:c0,finance", ":s0:c0,c1", "staff_u", 1},
        {"s0:c2", ":s0:c2", "staff_u", 0},                             // s0 allows c0 and c1 only
        {"s0-s1:c4", ":s0-s1:c4", "staff_u", 0},                       // above the user's range
        {"s0-s1:c4", ":s0-s1:c4", "system_u", 1},
        {"s0-s2:c0.c4", ":s0-s2:c0.c4", "staff_u", 0},
        {"s1-s0", ":s1-s0", "system_u", 0},                            // high below low
        {"s3", nullptr, "staff_u", 0},
        {"s0:c5", nullptr, "staff_u", 0},
        {"s0:finance.c0", nullptr, "staff_u", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        struct context ctx;
        int rc = parse(c.in, &ctx);
        if (!c.out) {
            EXPECT_EQ(rc, -EINVAL);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(text(&ctx), c.out);
            ctx.user = value(SYM_USERS, c.user);
            ctx.role = value(SYM_ROLES, "system_r");
            ctx.type = value(SYM_TYPES, "kernel_t");
            EXPECT_EQ(mls_context_isvalid(&p, &ctx), c.valid);
            EXPECT_EQ(policydb_context_isvalid(&p, &ctx), c.valid);
        }
        context_destroy(&ctx);
    }
}

TEST_F(CompiledMls, NewContextsTakeRuleClassDefaultOrSource)
{
    struct context src, tgt;
    ASSERT_EQ(parse("s0-s2:c0.c4", &src), 0);
    ASSERT_EQ(parse("s1:c1-s2:c1,c3", &tgt), 0);
    src.type = value(SYM_TYPES, "kernel_t");
    tgt.type = value(SYM_TYPES, "exec_t");
    struct Case {
        const char *cls;
        u32 specified;
        const char *want;
    } cases[] = {
        {"process", AVTAB_TRANSITION, ":s1:c2-s2:c2.c4"},   // the range transition
        {"file", AVTAB_TRANSITION, ":s0"},                   // source low
        {"dir", AVTAB_TRANSITION, ":s2:c1,c3"},              // the class default: target high
        {"process", AVTAB_CHANGE, ":s0-s2:c0.c4"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.cls);
        u16 tclass = string_to_security_class(&p, c.cls);
        ASSERT_NE(tclass, 0);
        struct context out;
        context_init(&out);
        ASSERT_EQ(mls_compute_sid(&p, &src, &tgt, tclass, c.specified, &out, false), 0);
        EXPECT_EQ(text(&out), c.want);
        context_destroy(&out);
    }
    context_destroy(&src);
    context_destroy(&tgt);
}

}  // namespace
