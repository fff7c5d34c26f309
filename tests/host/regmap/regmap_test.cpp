// Register maps over a bus that logs every transfer as a byte string and
// keeps a big-endian register file behind it: wire formats, paging splits,
// the caches' merges, sync and drop, the compressed cache, asynchronous
// errors and the debugfs texts' offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../../../drivers/base/regmap/internal.h"
#include "host_support.h"
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/regmap.h>
#include <tovix/slab.h>
#include <tovix/vsprintf.h>
#include <tovix/seq_file.h>

// Named, not anonymous: the host program compiles test files in batches.
namespace regmap_host_test {

std::string hex(const u8 *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), i ? " %02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

// The device end: "W <bytes>" per write, "R <header> #<value bytes>" per
// read, "A <bytes>" per asynchronous write.  Values live in regs, read and
// written big-endian at reg_bytes/pad_bytes/val_bytes of the layout.
struct FakeDev {
    std::vector<std::string> log;
    std::map<unsigned int, unsigned int> regs;
    size_t reg_bytes = 1, pad_bytes = 0, val_bytes = 1;
    u8 addr_mask = 0xff; // strips flag bits from the first header byte
    std::set<unsigned int> fail_read;
    bool gather = false;
    std::vector<regmap_async *> pending;
    int alloc_count = 0;

    unsigned int get_be(const u8 *p, size_t n)
    {
        unsigned int v = 0;
        for (size_t i = 0; i < n; i++)
            v = v << 8 | p[i];
        return v;
    }
    unsigned int header_reg(const u8 *p)
    {
        u8 tmp[4] = {};
        memcpy(tmp, p, reg_bytes);
        tmp[0] &= addr_mask;
        return get_be(tmp, reg_bytes);
    }
    void store(const u8 *data, size_t count)
    {
        size_t hdr = reg_bytes + pad_bytes;
        if (count < hdr)
            return;
        unsigned int reg = header_reg(data);
        for (size_t off = hdr, i = 0; off + val_bytes <= count; off += val_bytes, i++)
            regs[reg + (unsigned int)i] = get_be(data + off, val_bytes);
    }
    std::vector<std::string> take()
    {
        std::vector<std::string> l;
        l.swap(log);
        return l;
    }
};

int fake_write(void *ctx, const void *data, size_t count)
{
    FakeDev *d = (FakeDev *)ctx;
    d->log.push_back("W " + hex((const u8 *)data, count));
    d->store((const u8 *)data, count);
    return 0;
}

int fake_gather(void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len)
{
    FakeDev *d = (FakeDev *)ctx;
    if (!d->gather)
        return -ENOTSUPP;
    std::vector<u8> all((const u8 *)reg, (const u8 *)reg + reg_len);
    all.insert(all.end(), (const u8 *)val, (const u8 *)val + val_len);
    d->log.push_back("W " + hex(all.data(), all.size()));
    d->store(all.data(), all.size());
    return 0;
}

int fake_read(void *ctx, const void *reg_buf, size_t reg_size, void *val_buf, size_t val_size)
{
    FakeDev *d = (FakeDev *)ctx;
    d->log.push_back("R " + hex((const u8 *)reg_buf, reg_size) + " #" + std::to_string(val_size));
    unsigned int reg = d->header_reg((const u8 *)reg_buf);
    u8 *out = (u8 *)val_buf;
    for (size_t i = 0; i * d->val_bytes < val_size; i++) {
        if (d->fail_read.count(reg + (unsigned int)i))
            return -EIO;
        unsigned int v = d->regs[reg + (unsigned int)i];
        for (size_t b = 0; b < d->val_bytes; b++)
            out[i * d->val_bytes + b] = (u8)(v >> (8 * (d->val_bytes - 1 - b)));
    }
    return 0;
}

int fake_async_write(void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len,
                     struct regmap_async *async)
{
    FakeDev *d = (FakeDev *)ctx;
    std::vector<u8> all((const u8 *)reg, (const u8 *)reg + reg_len);
    all.insert(all.end(), (const u8 *)val, (const u8 *)val + val_len);
    d->log.push_back("A " + hex(all.data(), all.size()));
    d->store(all.data(), all.size());
    d->pending.push_back(async);
    return 0;
}

struct regmap_async *fake_async_alloc()
{
    return (struct regmap_async *)kzalloc(sizeof(struct regmap_async), GFP_KERNEL_CTX);
}

const regmap_bus fake_bus = {
    .fast_io = false,
    .write = fake_write,
    .gather_write = fake_gather,
    .async_write = nullptr,
    .reg_write = nullptr,
    .read = fake_read,
    .reg_read = nullptr,
    .free_context = nullptr,
    .async_alloc = nullptr,
    .read_flag_mask = 0,
    .reg_format_endian_default = REGMAP_ENDIAN_DEFAULT,
    .val_format_endian_default = REGMAP_ENDIAN_DEFAULT,
};

regmap_bus async_bus()
{
    regmap_bus b = fake_bus;
    b.async_write = fake_async_write;
    b.async_alloc = fake_async_alloc;
    return b;
}

regmap_config cfg8(unsigned int max_register = 0, regcache_type cache = REGCACHE_NONE)
{
    regmap_config c{};
    c.reg_bits = 8;
    c.val_bits = 8;
    c.max_register = max_register;
    c.cache_type = cache;
    return c;
}

// A map that is exited with the test.
struct Map {
    struct regmap *map = nullptr;
    Map(const regmap_bus *bus, FakeDev *dev, const regmap_config &c) : map(regmap_init(nullptr, bus, dev, &c)) {}
    ~Map()
    {
        if (map && !IS_ERR(map))
            regmap_exit(map);
    }
    bool ok() const { return map && !IS_ERR(map); }
    long err() const { return IS_ERR(map) ? PTR_ERR(map) : 0; }
};

std::string rbtree_text(struct regmap *map)
{
    std::vector<char> mem(4096);
    seq_file m{};
    m.buf = mem.data();
    m.size = mem.size();
    regcache_rbtree_show(&m, map);
    std::string s(m.buf, m.count);
    // The byte count depends on the host's record sizes: keep the shape.
    size_t used = s.rfind(", used ");
    return used == std::string::npos ? s : s.substr(0, used);
}

using Log = std::vector<std::string>;

int list_count_nodes_host(struct list_head *head)
{
    int n = 0;
    for (struct list_head *p = head->next; p != head; p = p->next)
        n++;
    return n;
}

// ------------------------------------------------------------ wire formats

struct FormatCase {
    const char *what;
    int reg_bits, pad_bits, val_bits;
    regmap_endian reg_endian, val_endian;
    unsigned int reg, val;
    const char *bytes;
};

TEST(RegmapWire, WritesEachFormatAsItsBytes)
{
    const FormatCase cases[] = {
        {"2+6 in one byte", 2, 0, 6, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x2, 0x15, "W 95"},
        {"4+12 big-endian word", 4, 0, 12, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x3, 0xabc, "W 3a bc"},
        {"7+9 big-endian word", 7, 0, 9, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x12, 0x1ab, "W 25 ab"},
        {"10+14 three bytes", 10, 0, 14, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x2a5, 0x1234, "W a9 52 34"},
        {"16 reg, pad byte, 16 big", 16, 8, 16, REGMAP_ENDIAN_BIG, REGMAP_ENDIAN_BIG, 0x0102, 0x1234,
         "W 01 02 00 12 34"},
        {"4 reg shifted by 4 pad bits", 4, 4, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x3, 0x7f, "W 30 7f"},
        {"8 reg, 16 little", 8, 0, 16, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_LITTLE, 0x05, 0x1234, "W 05 34 12"},
        {"8 reg, 16 native", 8, 0, 16, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_NATIVE, 0x05, 0x1234, "W 05 34 12"},
        {"16 native reg", 16, 0, 8, REGMAP_ENDIAN_NATIVE, REGMAP_ENDIAN_DEFAULT, 0x0102, 0x99, "W 02 01 99"},
        {"24 reg, 24 val", 24, 0, 24, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x123456, 0xabcdef,
         "W 12 34 56 ab cd ef"},
        {"32 big reg, 32 little val", 32, 0, 32, REGMAP_ENDIAN_BIG, REGMAP_ENDIAN_LITTLE, 0x01020304, 0xa1b2c3d4,
         "W 01 02 03 04 d4 c3 b2 a1"},
        {"32 native reg, 32 big val", 32, 0, 32, REGMAP_ENDIAN_NATIVE, REGMAP_ENDIAN_BIG, 0x01020304, 0xa1b2c3d4,
         "W 04 03 02 01 a1 b2 c3 d4"},
    };
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDev dev;
        regmap_config cfg{};
        cfg.reg_bits = c.reg_bits;
        cfg.pad_bits = c.pad_bits;
        cfg.val_bits = c.val_bits;
        cfg.reg_format_endian = c.reg_endian;
        cfg.val_format_endian = c.val_endian;
        Map m(&fake_bus, &dev, cfg);
        ASSERT_TRUE(m.ok()) << m.err();
        EXPECT_EQ(0, regmap_write(m.map, c.reg, c.val));
        EXPECT_EQ(Log{c.bytes}, dev.take());
    }
}

TEST(RegmapWire, RefusesFormatsWithoutALayout)
{
    struct {
        const char *what;
        int reg_bits, val_bits;
        regmap_endian reg_endian, val_endian;
    } cases[] = {
        {"little-endian 16-bit register", 16, 8, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_DEFAULT},
        {"little-endian 24-bit register", 24, 8, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_DEFAULT},
        {"little-endian 32-bit register", 32, 8, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_DEFAULT},
        {"little-endian 24-bit value", 8, 24, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_LITTLE},
        {"7+9 with a little-endian value", 7, 9, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_LITTLE},
        {"12-bit register", 12, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT},
        {"12-bit value", 8, 12, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDev dev;
        regmap_config cfg{};
        cfg.reg_bits = c.reg_bits;
        cfg.val_bits = c.val_bits;
        cfg.reg_format_endian = c.reg_endian;
        cfg.val_format_endian = c.val_endian;
        Map m(&fake_bus, &dev, cfg);
        EXPECT_EQ(-EINVAL, m.err());
    }
}

TEST(RegmapWire, FlagMasksMarkReadAndWriteHeaders)
{
    FakeDev dev;
    dev.addr_mask = 0x3f;
    dev.regs[0x05] = 0x5a;
    regmap_config cfg = cfg8();
    cfg.read_flag_mask = 0x80;
    cfg.write_flag_mask = 0x40;
    Map m(&fake_bus, &dev, cfg);
    ASSERT_TRUE(m.ok());
    unsigned int v = 0;
    EXPECT_EQ(0, regmap_read(m.map, 0x05, &v));
    EXPECT_EQ(0x5au, v);
    EXPECT_EQ(0, regmap_write(m.map, 0x05, 0x11));
    u8 two[2] = {0x21, 0x22};
    EXPECT_EQ(0, regmap_raw_read(m.map, 0x05, two, 2));
    EXPECT_EQ((Log{"R 85 #1", "W 45 11", "R 85 #2"}), dev.take());

    // Without a mask of the config's own, the bus's read mask applies.
    FakeDev dev2;
    regmap_bus bus = fake_bus;
    bus.read_flag_mask = 0x80;
    dev2.addr_mask = 0x7f;
    Map m2(&bus, &dev2, cfg8());
    ASSERT_TRUE(m2.ok());
    EXPECT_EQ(0, regmap_read(m2.map, 0x07, &v));
    EXPECT_EQ(0, regmap_write(m2.map, 0x07, 0x01));
    EXPECT_EQ((Log{"R 87 #1", "W 07 01"}), dev2.take());
}

TEST(RegmapWire, ValuesParseFromEachByteOrder)
{
    struct {
        regmap_endian e;
        int val_bits;
        unsigned int expect;
    } cases[] = {
        {REGMAP_ENDIAN_BIG, 16, 0x1234},       {REGMAP_ENDIAN_LITTLE, 16, 0x3412},
        {REGMAP_ENDIAN_NATIVE, 16, 0x3412},    {REGMAP_ENDIAN_BIG, 32, 0x12345678},
        {REGMAP_ENDIAN_LITTLE, 32, 0x78563412}, {REGMAP_ENDIAN_BIG, 24, 0x123456},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.val_bits * 10 + c.e);
        FakeDev dev;
        dev.val_bytes = (size_t)c.val_bits / 8;
        // The device file gives the bytes 12 34 56 78 ... in wire order.
        dev.regs[1] = c.val_bits == 16 ? 0x1234 : c.val_bits == 24 ? 0x123456 : 0x12345678;
        regmap_config cfg{};
        cfg.reg_bits = 8;
        cfg.val_bits = c.val_bits;
        cfg.val_format_endian = c.e;
        Map m(&fake_bus, &dev, cfg);
        ASSERT_TRUE(m.ok());
        unsigned int v = 0;
        EXPECT_EQ(0, regmap_read(m.map, 1, &v));
        EXPECT_EQ(c.expect, v);
        unsigned int pv = 0;
        u8 bytes[4] = {0x12, 0x34, 0x56, 0x78};
        EXPECT_EQ(0, regmap_parse_val(m.map, bytes, &pv));
        EXPECT_EQ(c.expect, pv);
    }
}

// ------------------------------------------------------------ access paths

TEST(RegmapAccess, UpdateBitsWritesOnlyAChange)
{
    FakeDev dev;
    dev.regs[3] = 0xf0;
    Map m(&fake_bus, &dev, cfg8());
    ASSERT_TRUE(m.ok());
    bool change = true;
    EXPECT_EQ(0, regmap_update_bits_check(m.map, 3, 0x30, 0x30, &change));
    EXPECT_FALSE(change);
    EXPECT_EQ(Log{"R 03 #1"}, dev.take());
    EXPECT_EQ(0, regmap_update_bits_check(m.map, 3, 0x0f, 0x05, &change));
    EXPECT_TRUE(change);
    EXPECT_EQ((Log{"R 03 #1", "W 03 f5"}), dev.take());
}

TEST(RegmapAccess, RefusalsBeforeTheBus)
{
    FakeDev dev;
    regmap_config cfg = cfg8(0x10);
    cfg.reg_stride = 2;
    static const regmap_range no_write[] = {{0x04, 0x05}};
    static const regmap_access_table wr = {nullptr, 0, no_write, 1};
    cfg.wr_table = &wr;
    Map m(&fake_bus, &dev, cfg);
    ASSERT_TRUE(m.ok());
    unsigned int v;
    u8 buf[4] = {};
    EXPECT_EQ(-EINVAL, regmap_write(m.map, 3, 1)) << "misaligned";
    EXPECT_EQ(-EINVAL, regmap_read(m.map, 3, &v)) << "misaligned";
    EXPECT_EQ(-EIO, regmap_write(m.map, 0x04, 1)) << "not writeable";
    EXPECT_EQ(-EIO, regmap_write(m.map, 0x12, 1)) << "past max_register";
    EXPECT_EQ(-EIO, regmap_read(m.map, 0x12, &v)) << "past max_register";
    EXPECT_EQ(-EINVAL, regmap_bulk_write(m.map, 0, buf, 0)) << "count 0";
    EXPECT_TRUE(dev.take().empty());
}

TEST(RegmapAccess, BulkAndRawTransfersAreOneWrite)
{
    FakeDev dev;
    dev.val_bytes = 2;
    regmap_config cfg{};
    cfg.reg_bits = 8;
    cfg.val_bits = 16;
    Map m(&fake_bus, &dev, cfg);
    ASSERT_TRUE(m.ok());
    const u16 vals[3] = {0x0102, 0x0304, 0x0506};
    EXPECT_EQ(0, regmap_bulk_write(m.map, 0x10, vals, 3));
    u16 back[3] = {};
    EXPECT_EQ(0, regmap_bulk_read(m.map, 0x10, back, 3));
    EXPECT_EQ(0x0304, back[1]);
    // Without a gather operation the header and the caller's data are
    // sent as one built buffer; with one, in two pieces the bus joins.
    const u8 raw[4] = {0xaa, 0xbb, 0xcc, 0xdd};
    EXPECT_EQ(0, regmap_raw_write(m.map, 0x20, raw, 4));
    dev.gather = true;
    EXPECT_EQ(0, regmap_raw_write(m.map, 0x22, raw, 4));
    EXPECT_EQ(-EINVAL, regmap_raw_write(m.map, 0x21, raw, 1)) << "half a value";
    EXPECT_EQ((Log{"W 10 01 02 03 04 05 06", "R 10 #6", "W 20 aa bb cc dd", "W 22 aa bb cc dd"}), dev.take());
}

TEST(RegmapAccess, MultiRegWriteSendsPairsBackToBack)
{
    FakeDev dev;
    regmap_config cfg = cfg8();
    cfg.can_multi_write = true;
    cfg.write_flag_mask = 0x80;
    Map m(&fake_bus, &dev, cfg);
    ASSERT_TRUE(m.ok());
    const reg_default regs[] = {{0x01, 0x11}, {0x05, 0x55}, {0x02, 0x22}};
    EXPECT_EQ(0, regmap_multi_reg_write(m.map, regs, 3));
    // The write flag marks the first byte of the whole buffer only.
    EXPECT_EQ(Log{"W 81 11 05 55 02 22"}, dev.take());

    FakeDev dev2;
    Map single(&fake_bus, &dev2, cfg8());
    EXPECT_EQ(0, regmap_multi_reg_write(single.map, regs, 3));
    EXPECT_EQ((Log{"W 01 11", "W 05 55", "W 02 22"}), dev2.take());
}

TEST(RegmapAccess, FieldsMaskAndShift)
{
    FakeDev dev;
    dev.regs[0x08] = 0xff;
    Map m(&fake_bus, &dev, cfg8());
    ASSERT_TRUE(m.ok());
    reg_field rf = REG_FIELD(0x08, 2, 4);
    rf.id_size = 2;
    rf.id_offset = 4;
    regmap_field *f = regmap_field_alloc(m.map, rf);
    ASSERT_FALSE(IS_ERR(f));
    unsigned int v = 0;
    EXPECT_EQ(0, regmap_field_read(f, &v));
    EXPECT_EQ(7u, v);
    EXPECT_EQ(0, regmap_field_write(f, 0x2));
    EXPECT_EQ(0xebu, dev.regs[0x08]);
    EXPECT_EQ(0, regmap_field_update_bits(f, 0x1, 0x1));
    EXPECT_EQ(0xefu, dev.regs[0x08]);
    EXPECT_EQ(0, regmap_fields_write(f, 1, 0x5));
    EXPECT_EQ(0x14u, dev.regs[0x0c]);
    EXPECT_EQ(-EINVAL, regmap_fields_read(f, 2, &v));
    regmap_field_free(f);

    reg_field whole = REG_FIELD(0x08, 0, 31);
    f = regmap_field_alloc(m.map, whole);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(0, regmap_field_read(f, &v));
    EXPECT_EQ(0xefu, v);
    regmap_field_free(f);
    EXPECT_EQ(-EINVAL, PTR_ERR(regmap_field_alloc(m.map, REG_FIELD(0x08, 4, 2)))) << "msb below lsb";
    EXPECT_EQ(-EINVAL, PTR_ERR(regmap_field_alloc(m.map, REG_FIELD(0x08, 30, 32)))) << "past the word";
}

// A map without a bus calls the config's own functions with the caller's
// context; a bus without the formatted operations is used register by
// register.  Both with either lock.
struct RegFile {
    std::map<unsigned int, unsigned int> regs;
    Log log;
};

int ctx_read(void *ctx, unsigned int reg, unsigned int *val)
{
    RegFile *f = (RegFile *)ctx;
    f->log.push_back("r " + std::to_string(reg));
    *val = f->regs[reg];
    return 0;
}

int ctx_write(void *ctx, unsigned int reg, unsigned int val)
{
    RegFile *f = (RegFile *)ctx;
    f->log.push_back("w " + std::to_string(reg) + "=" + std::to_string(val));
    f->regs[reg] = val;
    return 0;
}

TEST(RegmapAccess, WithoutFormattedBusRegistersGoOneByOne)
{
    regmap_bus reg_bus{};
    reg_bus.reg_read = ctx_read;
    reg_bus.reg_write = ctx_write;
    for (bool fast : {false, true}) {
        for (bool with_bus : {false, true}) {
            SCOPED_TRACE(std::string(with_bus ? "register bus" : "no bus") + (fast ? ", spinlock" : ", mutex"));
            RegFile f;
            f.regs[7] = 0x70;
            regmap_config cfg{};
            cfg.reg_bits = 32;
            cfg.val_bits = 32;
            cfg.fast_io = fast;
            if (!with_bus) {
                cfg.reg_read = ctx_read;
                cfg.reg_write = ctx_write;
            }
            struct regmap *map = regmap_init(nullptr, with_bus ? &reg_bus : nullptr, &f, &cfg);
            ASSERT_FALSE(IS_ERR(map));
            unsigned int v = 0;
            EXPECT_EQ(0, regmap_update_bits(map, 7, 0x0f, 0x05));
            EXPECT_EQ(0, regmap_read(map, 7, &v));
            EXPECT_EQ(0x75u, v);
            const u32 vals[2] = {0x100, 0x200};
            EXPECT_EQ(with_bus ? -EINVAL : 0, regmap_bulk_write(map, 9, vals, 2))
                << "a bus needs the in-place parser; without one, value by value";
            u8 raw[4];
            EXPECT_EQ(-EINVAL, regmap_raw_write(map, 9, raw, 4));
            EXPECT_EQ(-EINVAL, regmap_raw_read(map, 9, raw, 4));
            Log expect = {"r 7", "w 7=117", "r 7"};
            if (!with_bus) {
                expect.push_back("w 9=256");
                expect.push_back("w 10=512");
            }
            EXPECT_EQ(expect, f.log);
            regmap_exit(map);
        }
    }
}

TEST(RegmapCache, WordsWithoutAValueFormatAreNativeSizes)
{
    struct {
        int val_bits;
        regcache_type cache;
        long err;
    } cases[] = {
        {8, REGCACHE_RBTREE, 0},       {16, REGCACHE_FLAT, 0},   {32, REGCACHE_RBTREE, 0},
        {24, REGCACHE_RBTREE, -EINVAL}, {24, REGCACHE_NONE, 0}, {0, REGCACHE_FLAT, -EINVAL},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.val_bits * 10 + c.cache);
        RegFile f;
        regmap_config cfg{};
        cfg.reg_bits = 8;
        cfg.val_bits = c.val_bits;
        cfg.max_register = 0x0f;
        cfg.cache_type = c.cache;
        cfg.reg_read = ctx_read;
        cfg.reg_write = ctx_write;
        struct regmap *map = regmap_init(nullptr, nullptr, &f, &cfg);
        EXPECT_EQ(c.err, IS_ERR(map) ? PTR_ERR(map) : 0);
        if (!IS_ERR(map)) {
            unsigned int v = 0;
            EXPECT_EQ(0, regmap_write(map, 3, 0x5a));
            EXPECT_EQ(0, regmap_read(map, 3, &v));
            EXPECT_EQ(0x5au, v);
            regmap_exit(map);
        }
    }
}

TEST(RegmapAccess, RawReadOfACachedBlockComesFromTheCache)
{
    FakeDev dev;
    dev.val_bytes = 2;
    regmap_config cfg{};
    cfg.reg_bits = 8;
    cfg.val_bits = 16;
    cfg.max_register = 0x1f;
    cfg.cache_type = REGCACHE_RBTREE;
    static const reg_default defs[] = {{0x04, 0x1234}, {0x05, 0xabcd}};
    cfg.reg_defaults = defs;
    cfg.num_reg_defaults = 2;
    Map m(&fake_bus, &dev, cfg);
    ASSERT_TRUE(m.ok());
    dev.regs[0x06] = 0x0102;
    u8 buf[6] = {};
    EXPECT_EQ(0, regmap_raw_read(m.map, 0x04, buf, 6));
    // Two from the cache, the third from the device, all in bus order.
    EXPECT_EQ("12 34 ab cd 01 02", hex(buf, 6));
    EXPECT_EQ(Log{"R 06 #2"}, dev.take());
    u16 vals[2] = {};
    EXPECT_EQ(0, regmap_bulk_read(m.map, 0x05, vals, 2));
    EXPECT_EQ(0xabcd, vals[0]);
    EXPECT_EQ(0x0102, vals[1]);
    EXPECT_TRUE(dev.take().empty());
}

TEST(RegmapAccess, BypassedMultiWriteLeavesTheCacheAlone)
{
    FakeDev dev;
    regmap_config cfg = cfg8(0x1f, REGCACHE_RBTREE);
    cfg.can_multi_write = true;
    Map m(&fake_bus, &dev, cfg);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(0, regmap_write(m.map, 0x02, 0x22));
    const reg_default regs[] = {{0x02, 0x99}};
    EXPECT_EQ(0, regmap_multi_reg_write_bypassed(m.map, regs, 1));
    unsigned int v = 0;
    EXPECT_EQ(0, regmap_read(m.map, 0x02, &v));
    EXPECT_EQ(0x22u, v) << "the cache kept the value it had";
    EXPECT_EQ(0x99u, dev.regs[0x02]);
    EXPECT_FALSE(m.map->cache_bypass) << "bypass restored";
    EXPECT_EQ((Log{"W 02 22", "W 02 99"}), dev.take());
}

// ------------------------------------------------------------ paging

regmap_config paged_cfg(regmap_range_cfg *range)
{
    regmap_config c = cfg8(0x1ff);
    c.reg_bits = 16;
    range->name = "page";
    range->range_min = 0x100;
    range->range_max = 0x1ff;
    range->selector_reg = 0x01;
    range->selector_mask = 0xff;
    range->selector_shift = 0;
    range->window_start = 0x10;
    range->window_len = 0x10;
    c.ranges = range;
    c.num_ranges = 1;
    return c;
}

TEST(RegmapPaging, BulkWriteSplitsAtTheWindowEnd)
{
    FakeDev dev;
    dev.reg_bytes = 2;
    regmap_range_cfg range;
    regmap_config cfg = paged_cfg(&range);
    Map m(&fake_bus, &dev, cfg);
    ASSERT_TRUE(m.ok()) << m.err();
    u8 vals[20];
    for (int i = 0; i < 20; i++)
        vals[i] = (u8)(0xa0 + i);
    EXPECT_EQ(0, regmap_bulk_write(m.map, 0x10c, vals, 20));
    // Four registers to the end of page 0's window, then page 1 from its
    // window's start.  The selector already reads page 0: left alone.
    EXPECT_EQ((Log{"R 00 01 #1", "W 00 1c a0 a1 a2 a3", "R 00 01 #1", "W 00 01 01",
                   "W 00 10 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af b0 b1 b2 b3"}),
              dev.take());
    unsigned int v = 0;
    EXPECT_EQ(0, regmap_read(m.map, 0x125, &v));
    EXPECT_EQ((Log{"R 00 01 #1", "W 00 01 02", "R 00 15 #1"}), dev.take());
    // A block read may not cross the window.
    EXPECT_EQ(-EINVAL, regmap_raw_read(m.map, 0x11e, vals, 4));
}

TEST(RegmapPaging, MultiRegWriteFlushesAtEachPageChange)
{
    FakeDev dev;
    dev.reg_bytes = 2;
    regmap_range_cfg range;
    regmap_config cfg = paged_cfg(&range);
    cfg.can_multi_write = true;
    Map m(&fake_bus, &dev, cfg);
    ASSERT_TRUE(m.ok());
    dev.regs[0x01] = 0x05; // some other page selected
    const reg_default regs[] = {{0x102, 0x11}, {0x103, 0x12}, {0x08, 0x77}, {0x121, 0x13}};
    EXPECT_EQ(0, regmap_multi_reg_write(m.map, regs, 4));
    EXPECT_EQ((Log{"R 00 01 #1", "W 00 01 00", "R 00 01 #1", "W 00 12 11 00 13 12 00 08 77",
                   "R 00 01 #1", "W 00 01 02", "W 00 11 13"}),
              dev.take());
}

TEST(RegmapPaging, InvalidRangesAreRefused)
{
    struct {
        const char *what;
        regmap_range_cfg r[2];
        unsigned int n;
    } cases[] = {
        {"max below min", {{"a", 0x120, 0x110, 0x01, 0xff, 0, 0x10, 0x10}}, 1},
        {"past max_register", {{"a", 0x100, 0x2ff, 0x01, 0xff, 0, 0x10, 0x10}}, 1},
        {"selector out of map", {{"a", 0x100, 0x1ff, 0x300, 0xff, 0, 0x10, 0x10}}, 1},
        {"empty window", {{"a", 0x100, 0x1ff, 0x01, 0xff, 0, 0x10, 0}}, 1},
        {"own selector inside", {{"a", 0x100, 0x1ff, 0x105, 0xff, 0, 0x10, 0x10}}, 1},
        {"other selector inside",
         {{"a", 0x100, 0x17f, 0x01, 0xff, 0, 0x10, 0x10}, {"b", 0x180, 0x1ff, 0x110, 0xff, 0, 0x20, 0x10}},
         2},
        {"other window inside",
         {{"a", 0x100, 0x17f, 0x01, 0xff, 0, 0x10, 0x10}, {"b", 0x180, 0x1ff, 0x02, 0xff, 0, 0x150, 0x10}},
         2},
        {"overlapping ranges",
         {{"a", 0x100, 0x17f, 0x01, 0xff, 0, 0x10, 0x10}, {"b", 0x170, 0x1ff, 0x02, 0xff, 0, 0x20, 0x10}},
         2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDev dev;
        regmap_config cfg = cfg8(0x1ff);
        cfg.reg_bits = 16;
        cfg.ranges = c.r;
        cfg.num_ranges = c.n;
        Map m(&fake_bus, &dev, cfg);
        EXPECT_EQ(-EINVAL, m.err());
    }
}

// ------------------------------------------------------------ async

TEST(RegmapAsync, CompleteReturnsTheFirstErrorOnce)
{
    FakeDev dev;
    regmap_bus bus = async_bus();
    Map m(&bus, &dev, cfg8());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(0, regmap_write_async(m.map, 0x01, 0x11));
    EXPECT_EQ(0, regmap_write_async(m.map, 0x02, 0x22));
    EXPECT_EQ(0, regmap_write_async(m.map, 0x03, 0x33));
    EXPECT_EQ(0, regmap_write(m.map, 0x04, 0x44)) << "a plain write stays synchronous";
    EXPECT_EQ((Log{"A 01 11", "A 02 22", "A 03 33", "W 04 44"}), dev.take());
    ASSERT_EQ(3u, dev.pending.size());
    std::vector<regmap_async *> first = dev.pending;
    regmap_async_complete_cb(dev.pending[0], 0);
    regmap_async_complete_cb(dev.pending[1], -ETIMEDOUT);
    regmap_async_complete_cb(dev.pending[2], -EIO);
    dev.pending.clear();
    EXPECT_EQ(-ETIMEDOUT, regmap_async_complete(m.map));
    EXPECT_EQ(0, regmap_async_complete(m.map)) << "the error is cleared";
    // Completed records are reused, not allocated again.
    EXPECT_EQ(0, regmap_write_async(m.map, 0x05, 0x55));
    ASSERT_EQ(1u, dev.pending.size());
    EXPECT_NE(first.end(), std::find(first.begin(), first.end(), dev.pending[0]));
    regmap_async_complete_cb(dev.pending[0], 0);
    EXPECT_EQ(0, regmap_async_complete(m.map));
    EXPECT_EQ(3, list_count_nodes_host(&m.map->async_free));
}

int refusing_async_write(void *, const void *, size_t, const void *, size_t, struct regmap_async *)
{
    return -EBUSY;
}

TEST(RegmapAsync, ARefusedWriteIsReportedAndItsRecordKept)
{
    FakeDev dev;
    regmap_bus bus = async_bus();
    bus.async_write = refusing_async_write;
    Map m(&bus, &dev, cfg8());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(-EBUSY, regmap_write_async(m.map, 0x01, 0x11));
    EXPECT_EQ(-EBUSY, regmap_write_async(m.map, 0x01, 0x11));
    EXPECT_EQ(0, regmap_async_complete(m.map)) << "nothing in flight";
    EXPECT_TRUE(list_empty(&m.map->async_list));
    EXPECT_FALSE(list_empty(&m.map->async_free));
}

// ------------------------------------------------------------ caches

TEST(RegmapRbtree, NearbyWritesMergeInEitherOrder)
{
    for (bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "0x10 then 0x12" : "0x12 then 0x10");
        FakeDev dev;
        dev.regs[0x11] = 0x99;
        Map m(&fake_bus, &dev, cfg8(0xff, REGCACHE_RBTREE));
        ASSERT_TRUE(m.ok());
        if (ascending) {
            EXPECT_EQ(0, regmap_write(m.map, 0x10, 0xa0));
            EXPECT_EQ(0, regmap_write(m.map, 0x12, 0xa2));
        } else {
            EXPECT_EQ(0, regmap_write(m.map, 0x12, 0xa2));
            EXPECT_EQ(0, regmap_write(m.map, 0x10, 0xa0));
        }
        EXPECT_EQ("10-12 (3)\n1 nodes, 3 registers, average 3 registers", rbtree_text(m.map));
        dev.take();
        unsigned int v10 = 0, v11 = 0, v12 = 0;
        EXPECT_EQ(0, regmap_read(m.map, 0x10, &v10));
        EXPECT_EQ(0, regmap_read(m.map, 0x12, &v12));
        EXPECT_EQ(0, regmap_read(m.map, 0x11, &v11));
        EXPECT_EQ(0xa0u, v10);
        EXPECT_EQ(0xa2u, v12);
        EXPECT_EQ(0x99u, v11);
        // Only the absent middle entry went to the device.
        EXPECT_EQ(Log{"R 11 #1"}, dev.take());
    }
}

TEST(RegmapRbtree, JoinDistanceAndNeighbours)
{
    // The reach is 28 bytes of register words, in stride steps.
    struct {
        const char *what;
        int val_bits, stride;
        std::vector<unsigned int> regs;
        const char *shape;
    } cases[] = {
        {"28 apart joins", 8, 1, {0x10, 0x2c}, "10-2c (29)\n1 nodes, 29 registers, average 29 registers"},
        {"29 apart stays apart", 8, 1, {0x10, 0x2d},
         "10-10 (1)\n2d-2d (1)\n2 nodes, 2 registers, average 1 registers"},
        {"near 0 clamps", 8, 1, {0x05, 0x00}, "0-5 (6)\n1 nodes, 6 registers, average 6 registers"},
        {"16-bit words reach 14", 16, 1, {0x10, 0x1e, 0x2d},
         "10-1e (15)\n2d-2d (1)\n2 nodes, 16 registers, average 8 registers"},
        {"stride 4 reaches 112", 8, 4, {0x80, 0x10, 0x104},
         "10-80 (29)\n104-104 (1)\n2 nodes, 30 registers, average 15 registers"},
        // 0x40 lies within reach of the block at 0 as well, but only the
        // block just below it may grow: the one at 0 would swallow 0x3f.
        {"nearest block grows", 8, 1, {0x00, 0x3f, 0x1c, 0x24, 0x40},
         "0-24 (37)\n3f-40 (2)\n2 nodes, 39 registers, average 19 registers"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDev dev;
        dev.val_bytes = (size_t)c.val_bits / 8;
        regmap_config cfg = cfg8(0x1ff, REGCACHE_RBTREE);
        cfg.val_bits = c.val_bits;
        cfg.reg_stride = c.stride;
        Map m(&fake_bus, &dev, cfg);
        ASSERT_TRUE(m.ok());
        for (size_t i = 0; i < c.regs.size(); i++)
            EXPECT_EQ(0, regmap_write(m.map, c.regs[i], 0x100 * (c.val_bits > 8) + (unsigned int)i));
        EXPECT_EQ(c.shape, rbtree_text(m.map));
        dev.take();
        for (size_t i = 0; i < c.regs.size(); i++) {
            unsigned int v = 0xffff;
            EXPECT_EQ(0, regmap_read(m.map, c.regs[i], &v));
            EXPECT_EQ(0x100 * (c.val_bits > 8) + i, v);
        }
        EXPECT_TRUE(dev.take().empty()) << "every value came from the cache";
    }
}

TEST(RegmapRbtree, NewBlockFromAReadRangeStaysClearOfItsNeighbours)
{
    FakeDev dev;
    regmap_config cfg = cfg8(0xff, REGCACHE_RBTREE);
    static const regmap_range rd[] = {{0x40, 0x4f}};
    static const regmap_access_table rt = {rd, 1, nullptr, 0};
    cfg.rd_table = &rt;
    Map m(&fake_bus, &dev, cfg);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(0, regmap_write(m.map, 0x48, 1));
    EXPECT_EQ("40-4f (16)\n1 nodes, 16 registers, average 16 registers", rbtree_text(m.map));
}

regmap_config defaults_cfg(regcache_type type, const reg_default *defs, unsigned int n, unsigned int max = 0x1f)
{
    regmap_config c = cfg8(max, type);
    c.reg_defaults = defs;
    c.num_reg_defaults = n;
    return c;
}

const reg_default eight_defaults[] = {{0x00, 0x00}, {0x01, 0x11}, {0x02, 0x22}, {0x03, 0x33},
                                      {0x04, 0x44}, {0x05, 0x55}, {0x06, 0x66}, {0x07, 0x77}};

TEST(RegmapSync, CacheOnlyHoldsWritesAndSyncSendsWhatDiffers)
{
    // The rbtree syncs runs with raw writes, the flat cache register by
    // register: the same registers reach the device.
    struct {
        regcache_type type;
        Log expect;
    } cases[] = {
        {REGCACHE_RBTREE, {"W 02 a2 a3", "W 06 a6"}},
        {REGCACHE_FLAT, {"W 02 a2", "W 03 a3", "W 06 a6"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.type);
        FakeDev dev;
        regmap_config cfg = defaults_cfg(c.type, eight_defaults, 8, 0x07);
        Map m(&fake_bus, &dev, cfg);
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(0, regcache_sync(m.map)) << "clean: nothing to write";
        EXPECT_TRUE(dev.take().empty());

        regcache_cache_only(m.map, true);
        EXPECT_EQ(0, regmap_write(m.map, 0x02, 0xa2));
        EXPECT_EQ(0, regmap_write(m.map, 0x03, 0xa3));
        EXPECT_EQ(0, regmap_write(m.map, 0x04, 0x44)) << "back to its default";
        EXPECT_EQ(0, regmap_write(m.map, 0x06, 0xa6));
        unsigned int v = 0;
        EXPECT_EQ(0, regmap_read(m.map, 0x03, &v));
        EXPECT_EQ(0xa3u, v);
        EXPECT_TRUE(dev.take().empty());
        EXPECT_TRUE(m.map->cache_dirty);

        regcache_cache_only(m.map, false);
        EXPECT_EQ(0, regcache_sync(m.map));
        EXPECT_EQ(c.expect, dev.take());
        EXPECT_FALSE(m.map->cache_dirty);
    }
}

TEST(RegmapSync, DroppedRegistersAreNotSynced)
{
    FakeDev dev;
    regmap_config cfg = defaults_cfg(REGCACHE_RBTREE, eight_defaults, 8);
    Map m(&fake_bus, &dev, cfg);
    ASSERT_TRUE(m.ok());
    for (unsigned int r = 1; r <= 6; r++)
        EXPECT_EQ(0, regmap_write(m.map, r, 0xc0 + r));
    dev.take();
    EXPECT_EQ(0, regcache_drop_region(m.map, 0x02, 0x04));
    regcache_mark_dirty(m.map);
    EXPECT_EQ(0, regcache_sync(m.map));
    EXPECT_EQ((Log{"W 01 c1", "W 05 c5 c6"}), dev.take());
    // A dropped register reads from the device again.
    unsigned int v;
    EXPECT_EQ(0, regmap_read(m.map, 0x03, &v));
    EXPECT_EQ(Log{"R 03 #1"}, dev.take());
    EXPECT_EQ(0, regcache_drop_region(m.map, 0x03, 0x03));
    regcache_cache_only(m.map, true);
    EXPECT_EQ(-EBUSY, regmap_read(m.map, 0x03, &v)) << "a miss in cache-only mode";
    EXPECT_EQ(0, regmap_read(m.map, 0x05, &v));
    EXPECT_EQ(0xc5u, v);
    regcache_cache_only(m.map, false);
    EXPECT_TRUE(dev.take().empty());
    EXPECT_EQ(-EINVAL, regcache_drop_region(Map(&fake_bus, &dev, defaults_cfg(REGCACHE_FLAT, eight_defaults, 8)).map,
                                            0, 1))
        << "the flat cache cannot drop";
}

TEST(RegmapSync, PatchGoesOutAtOnceAndBeforeEverySync)
{
    FakeDev dev;
    regmap_config cfg = defaults_cfg(REGCACHE_RBTREE, eight_defaults, 8);
    Map m(&fake_bus, &dev, cfg);
    ASSERT_TRUE(m.ok());
    const reg_default patch[] = {{0x10, 0x01}, {0x11, 0x02}};
    EXPECT_EQ(0, regmap_register_patch(m.map, patch, 2));
    EXPECT_EQ((Log{"W 10 01", "W 11 02"}), dev.take());
    EXPECT_EQ(0, regmap_register_patch(m.map, patch, 0)) << "an empty patch is ignored";
    EXPECT_EQ(0, regmap_write(m.map, 0x05, 0x5f));
    dev.take();
    regcache_mark_dirty(m.map);
    EXPECT_EQ(0, regcache_sync(m.map));
    EXPECT_EQ((Log{"W 10 01", "W 11 02", "W 05 5f"}), dev.take());
    // The patch did not go through the cache.
    unsigned int v;
    EXPECT_EQ(0, regmap_read(m.map, 0x10, &v));
    EXPECT_EQ(1u, v);
    EXPECT_EQ(Log{"R 10 #1"}, dev.take());
}

TEST(RegmapSync, RegionSyncStaysInsideItAndLeavesTheCacheDirty)
{
    FakeDev dev;
    regmap_config cfg = defaults_cfg(REGCACHE_RBTREE, eight_defaults, 8);
    Map m(&fake_bus, &dev, cfg);
    ASSERT_TRUE(m.ok());
    regcache_cache_only(m.map, true);
    for (unsigned int r = 1; r <= 6; r++)
        EXPECT_EQ(0, regmap_write(m.map, r, 0xd0 + r));
    regcache_cache_only(m.map, false);
    EXPECT_EQ(0, regcache_sync_region(m.map, 0x03, 0x04));
    EXPECT_EQ(Log{"W 03 d3 d4"}, dev.take());
    EXPECT_TRUE(m.map->cache_dirty);
    EXPECT_EQ(0, regcache_sync(m.map));
    EXPECT_EQ((Log{"W 01 d1 d2 d3 d4 d5 d6"}), dev.take());
}

TEST(RegmapSync, AFailingPatchStopsTheSync)
{
    FakeDev dev;
    regmap_config cfg = defaults_cfg(REGCACHE_RBTREE, eight_defaults, 8);
    static const regmap_range ro[] = {{0x10, 0x10}};
    static const regmap_access_table wr = {nullptr, 0, ro, 1};
    cfg.wr_table = &wr;
    Map m(&fake_bus, &dev, cfg);
    ASSERT_TRUE(m.ok());
    const reg_default patch[] = {{0x10, 0x01}};
    EXPECT_EQ(-EIO, regmap_register_patch(m.map, patch, 1));
    EXPECT_EQ(0, regmap_write(m.map, 0x05, 0x5f));
    dev.take();
    regcache_mark_dirty(m.map);
    EXPECT_EQ(-EIO, regcache_sync(m.map));
    EXPECT_TRUE(dev.take().empty());
    EXPECT_TRUE(m.map->cache_dirty);
    EXPECT_FALSE(m.map->cache_bypass);
}

TEST(RegmapCache, ReinitTakesTheNewLayout)
{
    FakeDev dev;
    Map m(&fake_bus, &dev, defaults_cfg(REGCACHE_RBTREE, eight_defaults, 8));
    ASSERT_TRUE(m.ok());
    regcache_cache_only(m.map, true);
    regmap_config flat = defaults_cfg(REGCACHE_FLAT, eight_defaults + 2, 2, 0x0f);
    EXPECT_EQ(0, regmap_reinit_cache(m.map, &flat));
    EXPECT_FALSE(m.map->cache_only);
    unsigned int v = 0;
    EXPECT_EQ(0, regmap_read(m.map, 0x03, &v));
    EXPECT_EQ(0x33u, v);
    EXPECT_EQ(0, regmap_read(m.map, 0x01, &v)) << "no default now: zero in the flat array";
    EXPECT_EQ(0u, v);
    EXPECT_EQ(-EIO, regmap_write(m.map, 0x10, 1)) << "the new maximum";
    EXPECT_TRUE(dev.take().empty());
}

TEST(RegmapCache, FlatCacheNeedsAMaximumRegister)
{
    FakeDev dev;
    regmap_config cfg = cfg8(0, REGCACHE_FLAT);
    cfg.reg_defaults = eight_defaults;
    cfg.num_reg_defaults = 8;
    Map unbounded(&fake_bus, &dev, cfg);
    EXPECT_EQ(-EINVAL, unbounded.err());

    // With a raw image its size bounds the map.
    static const u8 image[4] = {1, 2, 3, 4};
    regmap_config raw = cfg8(0, REGCACHE_FLAT);
    raw.reg_defaults_raw = image;
    raw.num_reg_defaults_raw = 4;
    Map bounded(&fake_bus, &dev, raw);
    ASSERT_TRUE(bounded.ok());
    unsigned int v = 0;
    EXPECT_EQ(0, regmap_read(bounded.map, 3, &v));
    EXPECT_EQ(4u, v);
    // A raw transfer reaching past the array is refused, not cached past it.
    const u8 two[2] = {9, 9};
    EXPECT_EQ(-EINVAL, regmap_raw_write(bounded.map, 4, two, 2));
    EXPECT_TRUE(dev.take().empty());
}

TEST(RegmapCache, DefaultsReadBackFromTheDeviceOnce)
{
    FakeDev dev;
    for (unsigned int r = 0; r < 8; r++)
        dev.regs[r] = 0x80 + r;
    regmap_config cfg = cfg8(0, REGCACHE_RBTREE);
    cfg.num_reg_defaults_raw = 8;
    Map m(&fake_bus, &dev, cfg);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(Log{"R 00 #8"}, dev.take());
    unsigned int v = 0;
    EXPECT_EQ(0, regmap_read(m.map, 6, &v));
    EXPECT_EQ(0x86u, v);
    EXPECT_TRUE(dev.take().empty());
    EXPECT_EQ(8u, m.map->max_register);
}

TEST(RegmapCache, NoCacheReadsTheDeviceEveryTime)
{
    FakeDev dev;
    Map m(&fake_bus, &dev, cfg8());
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(m.map->cache_bypass);
    unsigned int v;
    EXPECT_EQ(0, regmap_write(m.map, 2, 7));
    EXPECT_EQ(0, regmap_read(m.map, 2, &v));
    EXPECT_EQ(0, regmap_read(m.map, 2, &v));
    EXPECT_EQ((Log{"W 02 07", "R 02 #1", "R 02 #1"}), dev.take());
}

TEST(RegmapLzo, CompressedBlocksKeepValuesAndSyncChanges)
{
    FakeDev dev;
    u8 image[64];
    for (unsigned int i = 0; i < sizeof(image); i++)
        image[i] = (u8)(i * 3);
    regmap_config cfg = cfg8(0, REGCACHE_COMPRESSED);
    cfg.reg_defaults_raw = image;
    cfg.num_reg_defaults_raw = sizeof(image);
    Map m(&fake_bus, &dev, cfg);
    ASSERT_TRUE(m.ok()) << m.err();
    unsigned int v = 0;
    for (unsigned int r : {0u, 7u, 8u, 33u, 63u}) {
        EXPECT_EQ(0, regmap_read(m.map, r, &v));
        EXPECT_EQ(r * 3 % 256, v);
    }
    EXPECT_TRUE(dev.take().empty());

    regcache_cache_only(m.map, true);
    EXPECT_EQ(0, regmap_write(m.map, 33, 0xee));
    EXPECT_EQ(0, regmap_write(m.map, 0, 0x00)) << "the first default, unchanged";
    EXPECT_EQ(0, regmap_write(m.map, 40, 0x01));
    EXPECT_EQ(0, regmap_write(m.map, 40, 40 * 3)) << "changed back";
    EXPECT_EQ(0, regmap_write(m.map, 0, 0x05));
    EXPECT_EQ(0, regmap_write(m.map, 0, 0x00)) << "the first default, changed back";
    EXPECT_EQ(0, regmap_read(m.map, 33, &v));
    EXPECT_EQ(0xeeu, v);
    EXPECT_EQ(0, regmap_read(m.map, 34, &v)) << "its neighbour in the block";
    EXPECT_EQ(34u * 3, v);
    regcache_cache_only(m.map, false);
    EXPECT_EQ(0, regcache_sync(m.map));
    // Register 40 went back to its default: not written; the first
    // default's register always is, once marked.
    EXPECT_EQ((Log{"W 00 00", "W 21 ee"}), dev.take());
}

TEST(RegmapLzo, SmallImagesOfWideWords)
{
    // Three 16-bit registers: an eighth of the image is less than a word.
    for (unsigned int n : {1u, 3u, 5u}) {
        SCOPED_TRACE(n);
        FakeDev dev;
        dev.val_bytes = 2;
        std::vector<u8> image(2 * n);
        for (unsigned int i = 0; i < n; i++) {
            image[2 * i] = 0x12;
            image[2 * i + 1] = (u8)(0x30 + i);
        }
        regmap_config cfg = cfg8(0, REGCACHE_COMPRESSED);
        cfg.val_bits = 16;
        cfg.reg_defaults_raw = image.data();
        cfg.num_reg_defaults_raw = n;
        Map m(&fake_bus, &dev, cfg);
        ASSERT_TRUE(m.ok()) << m.err();
        for (unsigned int r = 0; r < n; r++) {
            unsigned int v = 0;
            EXPECT_EQ(0, regmap_read(m.map, r, &v));
            EXPECT_EQ(0x1230u + r, v);
        }
        EXPECT_EQ(0, regmap_write(m.map, n - 1, 0xbeef));
        unsigned int v = 0;
        EXPECT_EQ(0, regmap_read(m.map, n - 1, &v));
        EXPECT_EQ(0xbeefu, v);
    }
}

TEST(RegmapLzo, NeedsARawImageOfBoundedSize)
{
    FakeDev dev;
    regmap_config none = cfg8(0x3f, REGCACHE_COMPRESSED);
    none.reg_defaults = eight_defaults;
    none.num_reg_defaults = 8;
    Map m1(&fake_bus, &dev, none);
    EXPECT_EQ(-EINVAL, m1.err());
    std::vector<u8> big(32769);
    regmap_config large = cfg8(0, REGCACHE_COMPRESSED);
    large.reg_defaults_raw = big.data();
    large.num_reg_defaults_raw = (unsigned int)big.size();
    Map m2(&fake_bus, &dev, large);
    EXPECT_EQ(-EINVAL, m2.err());
}

// ------------------------------------------------------------ debugfs texts

bool precious_0c(struct device *, unsigned int reg) { return reg == 0x0c; }

struct DumpMap {
    FakeDev dev;
    Map m;
    static regmap_config config()
    {
        regmap_config c = cfg8(0x3f);
        static const regmap_range holes[] = {{0x03, 0x03}, {0x30, 0x37}};
        static const regmap_access_table rd = {nullptr, 0, holes, 2};
        c.rd_table = &rd;
        c.precious_reg = precious_0c;
        return c;
    }
    DumpMap() : m(&fake_bus, &dev, config())
    {
        for (unsigned int r = 0; r <= 0x3f; r++)
            dev.regs[r] = r + 0x40;
        dev.fail_read.insert(0x1a);
    }
    std::string read(ssize_t (*fn)(struct regmap *, char *, size_t, loff_t *), loff_t *pos, size_t count)
    {
        std::vector<char> buf(count + 1, 0);
        ssize_t n = fn(m.map, buf.data(), count, pos);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf.data(), (size_t)n);
    }
};

ssize_t dump_all(struct regmap *map, char *buf, size_t count, loff_t *pos)
{
    return regmap_read_debugfs(map, 0, map->max_register, buf, count, pos);
}

TEST(RegmapDebugfs, RegistersDumpLinesAndOffsets)
{
    DumpMap d;
    ASSERT_TRUE(d.m.ok());
    loff_t pos = 0;
    std::string all = d.read(dump_all, &pos, 65536);
    // 0x40 registers less the two holes (9) and the precious one: 54 lines
    // of 7 bytes ("1a: 7f\n").
    EXPECT_EQ(54u * 7, all.size());
    EXPECT_EQ((loff_t)all.size(), pos);
    EXPECT_EQ("00: 40\n01: 41\n02: 42\n04: 44\n", all.substr(0, 28));
    EXPECT_EQ(std::string::npos, all.find("03: ")) << "not readable";
    EXPECT_EQ(std::string::npos, all.find("0c: ")) << "precious";
    EXPECT_NE(std::string::npos, all.find("\n1a: XX\n")) << "a failing read";
    EXPECT_NE(std::string::npos, all.find("\n2f: 6f\n38: 78\n"));

    struct {
        loff_t pos;
        size_t count;
        const char *text;
    } cases[] = {
        {14, 7, "02: 42\n"},         // the third printable register
        {21, 14, "04: 44\n05: 45\n"}, // past the first hole
        {17, 7, "04: 44\n"},         // mid-line: the next whole line
        {14, 13, "02: 42\n"},        // only whole lines fit
        {0, 6, ""},                  // not even one
        {54 * 7, 100, ""},           // at the end
        {54 * 7 + 50, 100, ""},      // past it
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.pos);
        loff_t p = c.pos;
        EXPECT_EQ(c.text, d.read(dump_all, &p, c.count));
    }
    loff_t bad = -1;
    EXPECT_EQ("error -22", d.read(dump_all, &bad, 10));
    pos = 0;
    std::vector<char> buf(64);
    {
        host_user_hole hole(buf.data(), buf.size());
        EXPECT_EQ(-EFAULT, regmap_read_debugfs(d.m.map, 0, 0x3f, buf.data(), buf.size(), &pos));
    }
    EXPECT_EQ(0, pos);
}

TEST(RegmapDebugfs, RangeAndAccessTexts)
{
    DumpMap d;
    ASSERT_TRUE(d.m.ok());
    loff_t pos = 0;
    EXPECT_EQ("0-2\n4-b\nd-2f\n38-3f\n", d.read(regmap_reg_ranges_read, &pos, 4096));
    pos = 4;
    EXPECT_EQ("4-b\n", d.read(regmap_reg_ranges_read, &pos, 6)) << "whole lines only";

    pos = 0;
    std::string access = d.read(regmap_access_read, &pos, 65536);
    // Every register is writeable, so all 64 are listed, 12 bytes each;
    // without a cache every readable register is volatile.
    EXPECT_EQ(64u * 12, access.size());
    EXPECT_EQ("00: y y y n\n", access.substr(0, 12));
    EXPECT_EQ("03: n y n n\n", access.substr(3 * 12, 12));
    EXPECT_EQ("0c: y y y y\n", access.substr(0x0c * 12, 12));
    pos = 12;
    EXPECT_EQ("", d.read(regmap_access_read, &pos, 13)) << "a count of reg_len + 11 gives nothing";
    EXPECT_EQ("01: y y y n\n", d.read(regmap_access_read, &pos, 14));
    EXPECT_EQ(24, pos);
}

TEST(RegmapDebugfs, RangeFileCountsFromTheRangeStart)
{
    FakeDev dev;
    dev.reg_bytes = 2;
    regmap_range_cfg range;
    regmap_config cfg = paged_cfg(&range);
    Map m(&fake_bus, &dev, cfg);
    ASSERT_TRUE(m.ok());
    dev.regs[0x12] = 0x5e;
    std::vector<char> buf(64);
    loff_t pos = 14;
    // reg_len 3 (max 0x1ff), lines of 8: offset 14 is inside the second
    // line, so the third register of the range comes first.
    ssize_t n = regmap_read_debugfs(m.map, 0x100, 0x1ff, buf.data(), 8, &pos);
    EXPECT_EQ("002: 5e\n", std::string(buf.data(), n > 0 ? (size_t)n : 0));
}

} // namespace regmap_host_test
