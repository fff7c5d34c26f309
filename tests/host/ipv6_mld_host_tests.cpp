// Listener-report arithmetic on the host: the query codes' exponential
// forms at their boundaries, the room test, which sources each record
// type carries, and the packing of records into packets (which records
// are cut short and which continue in a new packet) over fake groups and
// a fake packet with a fixed buffer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <tovix/mld_pack.h>

namespace {

struct in6_addr src_n(unsigned n)
{
    struct in6_addr a {};
    a.s6_addr[0] = 0x20;
    a.s6_addr[1] = 0x01;
    a.s6_addr[14] = (uint8_t)(n >> 8);
    a.s6_addr[15] = (uint8_t)n;
    return a;
}

struct in6_addr group_n(unsigned n)
{
    struct in6_addr a {};
    a.s6_addr[0] = 0xff;
    a.s6_addr[1] = 0x0e;
    a.s6_addr[14] = (uint8_t)(n >> 8);
    a.s6_addr[15] = (uint8_t)n;
    return a;
}

uint16_t be16(uint16_t wire) { return (uint16_t)((wire >> 8) | (wire << 8)); }

// ---- query codes

TEST(MldCodes, MaximumResponseCode)
{
    struct Row {
        uint16_t code;
        unsigned long msecs;
    } rows[] = {
        {0, 0},
        {1, 1},
        {10000, 10000},
        {0x7fff, 32767},           // the largest plain value
        {0x8000, 0x1000ul << 3},   // exponent 0, mantissa 0: 32768
        {0x8001, 0x1001ul << 3},
        {0x8fff, 0x1fffull << 3},  // 65528
        {0x9000, 0x1000ul << 4},   // exponent 1: 65536
        {0xf000, 0x1000ul << 10},
        {0xffff, 0x1fffull << 10}, // the largest: 8387584
    };
    for (const Row &r : rows)
        EXPECT_EQ(mld_mrc_msecs(r.code), r.msecs) << "code " << r.code;
}

TEST(MldCodes, QueryIntervalCode)
{
    struct Row {
        uint8_t code;
        unsigned long secs;
    } rows[] = {
        {0, 0}, {125, 125}, {127, 127}, {0x80, 128}, {0x8f, 0x1f << 3}, {0x90, 0x10 << 4}, {0xf0, 0x10 << 10},
        {0xff, 0x1f << 10}, // 31744
    };
    for (const Row &r : rows)
        EXPECT_EQ(mld_qqic_secs(r.code), r.secs) << "code " << (int)r.code;
}

TEST(MldPack, RoomTest)
{
    struct Row {
        bool has_dev;
        unsigned mtu, len, tail, room;
    } rows[] = {
        {true, 1500, 56, 4000, 1444}, // the MTU is the limit
        {true, 9000, 56, 3848, 3848}, // the buffer is
        {true, 1500, 1500, 100, 0},   // full to the MTU
        {true, 1280, 1300, 50, 0},    // past it: none, not a wrapped count
        {false, 1500, 56, 77, 77},    // no device: the buffer alone
    };
    for (const Row &r : rows)
        EXPECT_EQ(mld_room(r.has_dev, r.mtu, r.len, r.tail), r.room) << r.mtu << "/" << r.len << "/" << r.tail;
}

// ---- which sources a record takes

TEST(MldPack, SourceSelectionPerRecordType)
{
    // A group with one exclude and one include listener (mode exclude),
    // and sources: X excluded by the exclude listener, I named by the
    // include listener, N named by neither.
    struct mld_group_state g {};
    g.mca_sfmode = MLD_EXCLUDE;
    g.mca_sfcount[MLD_EXCLUDE] = 1;
    g.mca_sfcount[MLD_INCLUDE] = 1;
    struct ip6_sf_list x {}, i {}, n {};
    x.sf_count[MLD_EXCLUDE] = 1;
    i.sf_count[MLD_INCLUDE] = 1;
    x.sf_crcount = i.sf_crcount = 1;

    struct Row {
        const char *what;
        const ip6_sf_list *psf;
        int type;
        bool gdel, sdel, in;
    } rows[] = {
        {"excluded in MODE_IS_EXCLUDE", &x, MLD2_MODE_IS_EXCLUDE, false, false, true},
        {"included only as MODE_IS_INCLUDE", &i, MLD2_MODE_IS_INCLUDE, false, false, true},
        {"included not in MODE_IS_EXCLUDE", &i, MLD2_MODE_IS_EXCLUDE, false, false, false},
        {"neither in MODE_IS_EXCLUDE", &n, MLD2_MODE_IS_EXCLUDE, false, false, false},
        {"deleted group answers nothing", &x, MLD2_MODE_IS_EXCLUDE, true, false, false},
        {"TO_EXCLUDE takes the excluded", &x, MLD2_CHANGE_TO_EXCLUDE, false, false, true},
        {"TO_EXCLUDE skips the included", &i, MLD2_CHANGE_TO_EXCLUDE, false, false, false},
        {"TO_INCLUDE takes the included", &i, MLD2_CHANGE_TO_INCLUDE, false, false, true},
        {"TO_INCLUDE skips the excluded", &x, MLD2_CHANGE_TO_INCLUDE, false, false, false},
        {"exclude mode blocks active changed sources", &x, MLD2_BLOCK_OLD_SOURCES, false, false, true},
        {"exclude mode allows deleted changed sources", &x, MLD2_ALLOW_NEW_SOURCES, false, true, true},
        {"exclude mode allows no active source", &x, MLD2_ALLOW_NEW_SOURCES, false, false, false},
        {"no change count: no change record", &n, MLD2_BLOCK_OLD_SOURCES, false, false, false},
    };
    for (const Row &r : rows)
        EXPECT_EQ(mld_is_in(&g, r.psf, r.type, r.gdel, r.sdel), r.in) << r.what;

    // Include mode: a deleted group blocks all its sources; a pending
    // group-and-source query answers only the marked ones.
    struct mld_group_state inc {};
    inc.mca_sfmode = MLD_INCLUDE;
    inc.mca_sfcount[MLD_INCLUDE] = 1;
    EXPECT_TRUE(mld_is_in(&inc, &n, MLD2_BLOCK_OLD_SOURCES, true, false));
    EXPECT_TRUE(mld_is_in(&inc, &i, MLD2_ALLOW_NEW_SOURCES, false, false));
    EXPECT_FALSE(mld_is_in(&inc, &i, MLD2_ALLOW_NEW_SOURCES, false, true));
    inc.mca_flags = MCA_GSQUERY;
    struct ip6_sf_list marked = i, unmarked = i;
    marked.sf_gsresp = 1;
    EXPECT_TRUE(mld_is_in(&inc, &marked, MLD2_MODE_IS_INCLUDE, false, false));
    EXPECT_FALSE(mld_is_in(&inc, &unmarked, MLD2_MODE_IS_INCLUDE, false, false));
}

// ---- packing

// A report packet: IPv6 (40), hop-by-hop (8) and report (8) headers
// counted in its length, the report header and records in a fixed buffer.
constexpr unsigned HEADERS = 40 + 8;

struct FakePacket {
    unsigned mtu;
    unsigned cap; // bytes the buffer holds after the link-layer reserve
    unsigned used = 0;
    uint8_t buf[4096] = {};
    unsigned len() const { return HEADERS + used; }
};

struct Sent {
    int records = 0;
    unsigned len = 0;
    std::vector<int> types;
    std::vector<unsigned> nsrcs;
};

struct Fixture {
    unsigned mtu = 1500;
    unsigned cap = 4000;
    bool fail_alloc = false;
    std::vector<std::unique_ptr<FakePacket>> live;
    std::vector<Sent> sent;
    int freed = 0;
    struct mld_packer pk {};
};

void *f_newpack(void *ctx)
{
    auto *f = static_cast<Fixture *>(ctx);
    if (f->fail_alloc)
        return nullptr;
    auto p = std::make_unique<FakePacket>();
    p->mtu = f->mtu;
    p->cap = f->cap;
    for (int k = 0; k < 8; k++)
        p->buf[k] = 0;
    p->buf[0] = 143;
    p->used = 8;
    f->live.push_back(std::move(p));
    return f->live.back().get();
}

unsigned f_room(void *, void *pkt)
{
    auto *p = static_cast<FakePacket *>(pkt);
    return mld_room(true, p->mtu, p->len(), p->cap - p->len());
}

uint8_t *f_put(void *, void *pkt, unsigned len)
{
    auto *p = static_cast<FakePacket *>(pkt);
    EXPECT_LE(p->len() + len, p->cap) << "written past the buffer";
    uint8_t *at = p->buf + p->used;
    p->used += len;
    return at;
}

struct mld2_report *f_report(void *, void *pkt) { return reinterpret_cast<struct mld2_report *>(static_cast<FakePacket *>(pkt)->buf); }

void f_send(void *ctx, void *pkt)
{
    auto *f = static_cast<Fixture *>(ctx);
    auto *p = static_cast<FakePacket *>(pkt);
    Sent s;
    s.len = p->len();
    s.records = be16(f_report(ctx, pkt)->mld2r_ngrec);
    unsigned at = 8;
    for (int r = 0; r < s.records; r++) {
        const auto *g = reinterpret_cast<const struct mld2_grec *>(p->buf + at);
        s.types.push_back(g->grec_type);
        s.nsrcs.push_back(be16(g->grec_nsrcs));
        at += 20 + 16 * be16(g->grec_nsrcs);
    }
    EXPECT_EQ(at, p->used) << "records fill the packet exactly";
    f->sent.push_back(s);
}

void f_free(void *ctx, struct ip6_sf_list *psf)
{
    static_cast<Fixture *>(ctx)->freed++;
    delete psf;
}

constexpr struct mld_pack_ops fake_ops = {f_newpack, f_room, f_put, f_report, f_send, f_free};

struct Group {
    struct mld_group_state g {};
    ~Group()
    {
        for (auto *l : {g.mca_sources, g.mca_tomb})
            while (l) {
                auto *next = l->sf_next;
                delete l;
                l = next;
            }
    }
    // n sources appended to the active (or deleted) list.
    void sources(unsigned n, unsigned mode, uint8_t crcount, bool deleted = false)
    {
        struct ip6_sf_list **tail = deleted ? &g.mca_tomb : &g.mca_sources;
        while (*tail)
            tail = &(*tail)->sf_next;
        for (unsigned k = 0; k < n; k++) {
            auto *psf = new ip6_sf_list{};
            psf->sf_addr = src_n(k);
            psf->sf_count[mode] = 1;
            psf->sf_crcount = crcount;
            *tail = psf;
            tail = &psf->sf_next;
        }
    }
};

void *pack(Fixture &f, void *pkt, Group &grp, int type, bool gdel = false, bool sdel = false, bool crsend = false)
{
    f.pk = {&fake_ops, &f};
    return mld_add_grec(&f.pk, pkt, &grp.g, type, gdel, sdel, crsend);
}

void flush(Fixture &f, void *pkt)
{
    if (pkt)
        f_send(&f, pkt);
}

// (1500 - 56 - 20) / 16 sources fit in the first record of a packet.
constexpr unsigned FIT_1500 = (1500 - HEADERS - 8 - 20) / 16; // 89

TEST(MldPack, ExcludeChangeIsTruncatedNotContinued)
{
    Fixture f;
    Group grp;
    grp.g.mca_addr = group_n(1);
    grp.g.mca_sfmode = MLD_EXCLUDE;
    grp.g.mca_sfcount[MLD_EXCLUDE] = 1;
    grp.sources(100, MLD_EXCLUDE, 0);
    flush(f, pack(f, nullptr, grp, MLD2_CHANGE_TO_EXCLUDE));
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].records, 1);
    EXPECT_EQ(f.sent[0].nsrcs[0], FIT_1500);
    EXPECT_EQ(f.sent[0].len, 1500u - (1500 - HEADERS - 8 - 20) % 16);

    // The same for a current-state answer in exclude mode.
    Fixture q;
    flush(q, pack(q, nullptr, grp, MLD2_MODE_IS_EXCLUDE));
    ASSERT_EQ(q.sent.size(), 1u);
    EXPECT_EQ(q.sent[0].nsrcs[0], FIT_1500);
}

TEST(MldPack, AllowContinuesInANewPacket)
{
    Fixture f;
    Group grp;
    grp.g.mca_addr = group_n(2);
    grp.g.mca_sfmode = MLD_INCLUDE;
    grp.g.mca_sfcount[MLD_INCLUDE] = 1;
    grp.sources(100, MLD_INCLUDE, 2);
    flush(f, pack(f, nullptr, grp, MLD2_ALLOW_NEW_SOURCES));
    ASSERT_EQ(f.sent.size(), 2u);
    EXPECT_EQ(f.sent[0].nsrcs, std::vector<unsigned>{FIT_1500});
    EXPECT_EQ(f.sent[1].nsrcs, std::vector<unsigned>{100 - FIT_1500});
    // Each source's change count went down once, and none was freed.
    for (auto *psf = grp.g.mca_sources; psf; psf = psf->sf_next)
        EXPECT_EQ(psf->sf_crcount, 1);
    EXPECT_EQ(f.freed, 0);
}

TEST(MldPack, TruncatingRecordStartsItsOwnPacket)
{
    // A first group's record leaves less room than the second's whole
    // exclude record needs: the packet goes and the record starts afresh.
    Fixture f;
    Group a, b;
    a.g.mca_addr = group_n(3);
    a.g.mca_sfmode = MLD_INCLUDE;
    a.g.mca_sfcount[MLD_INCLUDE] = 1;
    a.sources(50, MLD_INCLUDE, 0);
    b.g.mca_addr = group_n(4);
    b.g.mca_sfmode = MLD_EXCLUDE;
    b.g.mca_sfcount[MLD_EXCLUDE] = 1;
    b.sources(60, MLD_EXCLUDE, 0);
    void *pkt = pack(f, nullptr, a, MLD2_MODE_IS_INCLUDE);
    pkt = pack(f, pkt, b, MLD2_MODE_IS_EXCLUDE);
    flush(f, pkt);
    ASSERT_EQ(f.sent.size(), 2u);
    EXPECT_EQ(f.sent[0].nsrcs, std::vector<unsigned>{50});
    EXPECT_EQ(f.sent[1].nsrcs, std::vector<unsigned>{60});

    // A non-truncating record instead fills the first packet's rest.
    Fixture g;
    Group c;
    c.g.mca_addr = group_n(5);
    c.g.mca_sfmode = MLD_INCLUDE;
    c.g.mca_sfcount[MLD_INCLUDE] = 1;
    c.sources(60, MLD_INCLUDE, 0);
    pkt = pack(g, nullptr, a, MLD2_MODE_IS_INCLUDE);
    pkt = pack(g, pkt, c, MLD2_MODE_IS_INCLUDE);
    flush(g, pkt);
    ASSERT_EQ(g.sent.size(), 2u);
    EXPECT_EQ(g.sent[0].nsrcs, (std::vector<unsigned>{50, (1500 - HEADERS - 8 - 20 - 50 * 16 - 20) / 16}));
}

TEST(MldPack, EmptyRecordsAndSuppressedGroups)
{
    struct Row {
        const char *what;
        int type;
        uint8_t crcount;
        bool crsend;
        uint32_t flags;
        int records; // in the one packet, or 0: no packet
    } rows[] = {
        {"query answer without sources", MLD2_MODE_IS_EXCLUDE, 0, false, 0, 1},
        {"pending mode change without sources", MLD2_CHANGE_TO_INCLUDE, 1, false, 0, 1},
        {"forced full state", MLD2_CHANGE_TO_EXCLUDE, 0, true, 0, 1},
        {"nothing pending", MLD2_CHANGE_TO_EXCLUDE, 0, false, 0, 0},
        {"source changes without sources", MLD2_ALLOW_NEW_SOURCES, 1, true, 0, 0},
        {"never-reported group", MLD2_MODE_IS_EXCLUDE, 1, true, MCA_NOREPORT, 0},
    };
    for (const Row &r : rows) {
        Fixture f;
        Group grp;
        grp.g.mca_addr = group_n(6);
        grp.g.mca_sfcount[MLD_EXCLUDE] = 1;
        grp.g.mca_crcount = r.crcount;
        grp.g.mca_flags = r.flags | MCA_GSQUERY;
        flush(f, pack(f, nullptr, grp, r.type, false, false, r.crsend));
        if (!r.records) {
            EXPECT_TRUE(f.sent.empty()) << r.what;
            continue;
        }
        ASSERT_EQ(f.sent.size(), 1u) << r.what;
        EXPECT_EQ(f.sent[0].types, std::vector<int>{r.type}) << r.what;
        EXPECT_EQ(f.sent[0].nsrcs, std::vector<unsigned>{0}) << r.what;
        // An answer ends the pending source query.
        EXPECT_EQ((grp.g.mca_flags & MCA_GSQUERY) == 0, r.type == MLD2_MODE_IS_EXCLUDE) << r.what;
    }
}

TEST(MldPack, ReportedBlocksFreeTheirDeletedSources)
{
    Fixture f;
    Group grp;
    grp.g.mca_addr = group_n(7);
    grp.g.mca_sfmode = MLD_INCLUDE;
    grp.g.mca_sfcount[MLD_INCLUDE] = 1;
    grp.sources(3, MLD_INCLUDE, 1, true); // three deleted, one report left each
    flush(f, pack(f, nullptr, grp, MLD2_BLOCK_OLD_SOURCES, false, true));
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].nsrcs, std::vector<unsigned>{3});
    EXPECT_EQ(f.freed, 3);
    EXPECT_EQ(grp.g.mca_tomb, nullptr);
}

TEST(MldPack, LargeMtuIsSplitAtTheBufferLimit)
{
    // A 9000-byte MTU but a 3904-byte buffer: 400 empty records of 20
    // bytes each need three packets, none past the buffer.
    Fixture f;
    f.mtu = 9000;
    f.cap = 3904;
    std::vector<std::unique_ptr<Group>> groups;
    void *pkt = nullptr;
    for (unsigned n = 0; n < 400; n++) {
        groups.push_back(std::make_unique<Group>());
        Group &grp = *groups.back();
        grp.g.mca_addr = group_n(100 + n);
        grp.g.mca_sfcount[MLD_EXCLUDE] = 1;
        pkt = pack(f, pkt, grp, MLD2_CHANGE_TO_EXCLUDE, false, false, true);
    }
    flush(f, pkt);
    const unsigned per_packet = (3904 - HEADERS - 8) / 20; // 192
    ASSERT_EQ(f.sent.size(), 3u);
    EXPECT_EQ(f.sent[0].records, (int)per_packet);
    EXPECT_EQ(f.sent[1].records, (int)per_packet);
    EXPECT_EQ(f.sent[2].records, (int)(400 - 2 * per_packet));
    for (const Sent &s : f.sent)
        EXPECT_LE(s.len, 3904u);
}

TEST(MldPack, NoPacketLosesOnlyThatGroup)
{
    Fixture f;
    f.fail_alloc = true;
    Group grp;
    grp.g.mca_addr = group_n(8);
    grp.g.mca_sfmode = MLD_INCLUDE;
    grp.g.mca_sfcount[MLD_INCLUDE] = 1;
    grp.sources(2, MLD_INCLUDE, 2);
    EXPECT_EQ(pack(f, nullptr, grp, MLD2_ALLOW_NEW_SOURCES), nullptr);
    EXPECT_TRUE(f.sent.empty());
    EXPECT_EQ(grp.g.mca_sources->sf_crcount, 2); // still owed
}

} // namespace
