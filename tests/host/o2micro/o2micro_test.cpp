// The O2 Micro SD host set-up over a made-up function: its configuration
// space is an array whose accesses are logged, with reads or writes of a
// chosen register made to fail, and its register window is plain memory.
// A program of its own: it supplies the configuration accessors that the
// PCI tests of the main host program supply differently.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include <tovix/pci.h>

#include "support/pci_cfg_bytes.h"

#include "../../../drivers/mmc/host/sdhci-pci-o2micro.h"

namespace {

constexpr int FAIL = PCIBIOS_DEVICE_NOT_FOUND;

struct access {
    bool write;
    int where, size;
    u32 val;
    bool operator==(const access &) const = default;
};

struct fake {
    struct pci_bus bus {};
    struct pci_dev dev {};
    u8 cfg[4096] {};
    std::vector<access> log;
    // Register -> reads that still succeed before every further one fails.
    std::map<int, int> read_ok_before_fail;
    std::map<int, bool> write_fails;
} *g_fake;

} // namespace

int cfg_read(struct pci_bus *, unsigned int, int where, int size, u32 *val)
{
    g_fake->log.push_back({false, where, size, 0});
    auto it = g_fake->read_ok_before_fail.find(where);
    if (it != g_fake->read_ok_before_fail.end() && it->second-- <= 0) {
        // What the core leaves in the value of a failed read.
        *val = size == 4 ? ~0u : (1u << (8 * size)) - 1;
        return FAIL;
    }
    return cfg_bytes_read(g_fake->cfg, where, size, val);
}

int cfg_write(struct pci_bus *, unsigned int, int where, int size, u32 val)
{
    g_fake->log.push_back({true, where, size, val});
    if (g_fake->write_fails.count(where))
        return FAIL;
    return cfg_bytes_write(g_fake->cfg, where, size, val);
}

#include "support/pci_bus_accessors.h"

namespace {

class O2Micro : public ::testing::Test {
protected:
    fake f;
    struct sdhci_pci_chip chip {};
    u32 window[0x200 / 4] {};
    struct sdhci_host host {};
    struct sdhci_pci_slot slot {};

    void use(unsigned short device)
    {
        g_fake = &f;
        f.dev.bus = &f.bus;
        f.dev.device = device;
        f.dev.vendor = 0x1217;
        chip.pdev = &f.dev;
        host.ioaddr = window;
        slot.chip = &chip;
        slot.host = &host;
        f.cfg[0xD3] = 0x80 | 0x15; // locked, other bits the chip's own
    }
    u32 d(int where) const
    {
        u32 v;
        cfg_bytes_read(f.cfg, where, 4, &v);
        return v;
    }
    u8 b(int where) const { return f.cfg[where]; }
    void set_d(int where, u32 v) { cfg_bytes_write(f.cfg, where, 4, v); }
    std::vector<access> writes() const
    {
        std::vector<access> w;
        for (const access &a : f.log)
            if (a.write)
                w.push_back(a);
        return w;
    }
    bool wrote(int where) const
    {
        for (const access &a : f.log)
            if (a.write && a.where == where)
                return true;
        return false;
    }
    bool locked() const { return f.cfg[0xD3] & 0x80; }
};

TEST_F(O2Micro, OtherDevicesAreNotTouched)
{
    for (unsigned short id : {0x0000, 0x8222, 0x8322, 0x8422, 0x8521, 0x8622, 0xffff}) {
        f.log.clear();
        use(id);
        f.cfg[0x110] = 0;
        window[0x110 / 4] = 1;
        host.quirks = 0;
        EXPECT_EQ(sdhci_pci_o2_probe(&chip), 0) << std::hex << id;
        EXPECT_EQ(sdhci_pci_o2_resume(&chip), 0) << std::hex << id;
        EXPECT_EQ(sdhci_pci_o2_probe_slot(&slot), 0) << std::hex << id;
        EXPECT_TRUE(f.log.empty()) << std::hex << id;
        EXPECT_EQ(host.quirks, 0u) << std::hex << id;
    }
}

TEST_F(O2Micro, FirstGenerationByteProgramme)
{
    for (unsigned short id : {0x8220, 0x8221, 0x8320, 0x8321}) {
        f = fake{};
        use(id);
        f.cfg[0xEC] = 0x01;
        f.cfg[0xE0] = 0x02;
        f.cfg[0xF1] = 0x10;
        ASSERT_EQ(sdhci_pci_o2_probe(&chip), 0);
        const std::vector<access> expect = {
            {true, 0xD3, 1, 0x15}, {true, 0xEE, 1, 0x08}, {true, 0xEC, 1, 0x21}, {true, 0xE0, 1, 0x03},
            {true, 0xE0, 1, 0x73}, {true, 0xE2, 1, 0x39}, {true, 0xE7, 1, 0x08}, {true, 0xF1, 1, 0x18},
            {true, 0xD3, 1, 0x95},
        };
        EXPECT_EQ(writes(), expect) << std::hex << id;
        // Every access is a byte access.
        for (const access &a : f.log)
            EXPECT_EQ(a.size, 1);
        // No per-slot quirk, whatever the window says.
        window[0x110 / 4] = 1;
        host.quirks = 0x5;
        EXPECT_EQ(sdhci_pci_o2_probe_slot(&slot), 0);
        EXPECT_EQ(host.quirks, 0x5u);
    }
}

// Registers the second generation's programme starts from, and what it
// must leave in them.
struct dword_case {
    int where;
    u32 before, after;
};

const dword_case second_generation_regs[] = {
    {0xDC, 0x10010345 | 0x2000, 0x10010345},
    {0xD4, 0x00000001, 0x00000041},
    {0x328, 0x0000ff11, 0x07e0c811},
    {0xEC, 0x00000100, 0x00000103},
    {0x304, 0xffffffff, (0xffffffff & 0xe0c0f8f1) | 0x18270106},
    {0x330, 0x000000ff, 0x0000001f},
};

const dword_case fujin2_regs[] = {
    {0x88, 0xffffffff, 0xffff8fff},
    {0x64, 0xffffffff & ~0x400u, 0xfff7f7ff},
    {0x350, 0x0, 0x2492},
    {0x68, 0xffffffff, 0xffffcfff},
    {0x334, 0xffffffff, 0xfffffecd},
    {0x35C, 0x00000003, 0x00000087},
    {0x3E0, 0x40200001, 0x30000001},
    {0xE0, 0xf0000001, 0x30000001},
    {0xFC, 0x000f0001, 0x00080001},
};

TEST_F(O2Micro, SecondGenerationDwordProgramme)
{
    for (unsigned short id : {0x8420, 0x8421}) {
        f = fake{};
        use(id);
        for (const dword_case &c : second_generation_regs)
            set_d(c.where, c.before);
        for (const dword_case &c : fujin2_regs)
            set_d(c.where, c.before);
        ASSERT_EQ(sdhci_pci_o2_probe(&chip), 0);
        for (const dword_case &c : second_generation_regs)
            EXPECT_EQ(d(c.where), c.after) << std::hex << id << " reg " << c.where;
        // Not FUJIN2: none of its own programme runs.
        for (const dword_case &c : fujin2_regs)
            EXPECT_FALSE(wrote(c.where)) << std::hex << c.where;
        EXPECT_TRUE(locked());
        EXPECT_EQ(writes().front(), (access{true, 0xD3, 1, 0x15}));
        EXPECT_EQ(writes().back(), (access{true, 0xD3, 1, 0x95}));
    }
}

TEST_F(O2Micro, Fujin2RunsBothProgrammes)
{
    use(0x8520);
    for (const dword_case &c : second_generation_regs)
        set_d(c.where, c.before);
    for (const dword_case &c : fujin2_regs)
        set_d(c.where, c.before);
    // The FUJIN2 programme's 0xD4 step follows the dword programme's.
    ASSERT_EQ(sdhci_pci_o2_probe(&chip), 0);
    for (const dword_case &c : second_generation_regs)
        if (c.where != 0xD4)
            EXPECT_EQ(d(c.where), c.after) << std::hex << c.where;
    EXPECT_EQ(d(0xD4), 0x51u);
    for (const dword_case &c : fujin2_regs)
        EXPECT_EQ(d(c.where), c.after) << std::hex << c.where;
    // 0x300 is a dword of the FUJIN2 programme: low byte 0x66.
    EXPECT_EQ(b(0x300), 0x66);
    EXPECT_TRUE(locked());
}

TEST_F(O2Micro, Fujin2EarlySteppingsOnlySetTheClockBase)
{
    for (u32 top : {0x11u, 0x12u}) {
        f = fake{};
        use(0x8520);
        set_d(0xDC, top << 24 | 0x2000);
        set_d(0x304, 0xabcd1234);
        set_d(0x3E4, 0x00000001);
        ASSERT_EQ(sdhci_pci_o2_probe(&chip), 0);
        EXPECT_EQ(d(0x304), 0x2c281234u);
        EXPECT_EQ(d(0x3E4), 0x00400001u);
        EXPECT_EQ(b(0x300), 0x44);
        // None of the other steps, and the chip locked again all the same.
        EXPECT_EQ(d(0xDC), top << 24 | 0x2000);
        for (int reg : {0xDC, 0xD4, 0x328, 0xEC, 0x330, 0x88, 0x64, 0x350, 0xFC})
            EXPECT_FALSE(wrote(reg)) << std::hex << reg;
        const std::vector<access> expect = {
            {true, 0xD3, 1, 0x15}, {true, 0x304, 4, 0x2c281234}, {true, 0x3E4, 4, 0x00400001},
            {true, 0x300, 1, 0x44}, {true, 0xD3, 1, 0x95},
        };
        EXPECT_EQ(writes(), expect) << top;
        EXPECT_TRUE(locked());
    }
}

TEST_F(O2Micro, ThirdGenerationClockBase)
{
    struct {
        unsigned short id;
        u32 r304, r3e4, expect304, expect3e4;
    } cases[] = {
        {0x8620, 0x01005678, 0x00000002, 0x1f345678, 0x00000002}, // top byte 0x01: 0x1F34, 0x3E4 alone
        {0x8621, 0x01ffffff, 0x00000000, 0x1f34ffff, 0x00000000},
        {0x8620, 0x02005678, 0x00000002, 0x2c285678, 0x00400002},
        {0x8621, 0x00000000, 0x00400000, 0x2c280000, 0x00400000},
    };
    for (auto &c : cases) {
        f = fake{};
        use(c.id);
        set_d(0x304, c.r304);
        set_d(0x3E4, c.r3e4);
        ASSERT_EQ(sdhci_pci_o2_probe(&chip), 0);
        EXPECT_EQ(d(0x304), c.expect304) << std::hex << c.r304;
        EXPECT_EQ(d(0x3E4), c.expect3e4) << std::hex << c.r304;
        EXPECT_EQ(b(0x300), 0x55);
        EXPECT_EQ(wrote(0x3E4), (c.r304 >> 24) != 0x01);
        EXPECT_TRUE(locked());
    }
}

// A failed read: what the operation answers, how far it got, and the lock.
TEST_F(O2Micro, FailedReads)
{
    struct {
        const char *what;
        unsigned short id;
        int reg, ok_reads;
        int expect;
        bool locked_after;
        std::vector<int> written, not_written;
    } cases[] = {
        {"unlock's read", 0x8220, 0xD3, 0, FAIL, true, {}, {0xD3, 0xEE}},
        {"first-generation read-modify", 0x8221, 0xE0, 0, FAIL, false, {0xEE, 0xEC}, {0xE0, 0xE2, 0xF1}},
        {"lock's read", 0x8320, 0xD3, 1, FAIL, false, {0xF1}, {}},
        {"0xDC in the dword programme", 0x8420, 0xDC, 0, 0, true, {0x328, 0xEC, 0x304, 0x330}, {0xDC, 0xD4}},
        {"0xD4 in the dword programme", 0x8421, 0xD4, 0, 0, true, {0xDC, 0x328}, {0xD4}},
        {"0x328 read-modify", 0x8420, 0x328, 0, FAIL, false, {0xDC, 0xD4}, {0x328, 0xEC, 0x304}},
        {"0x330 read-modify", 0x8421, 0x330, 0, FAIL, false, {0x304}, {0x330}},
        // FUJIN2's own programme stops, its caller goes on and locks.
        {"FUJIN2 programme read", 0x8520, 0x64, 0, 0, true, {0x330, 0x88}, {0x64, 0x350, 0xFC}},
        // FUJIN2's stepping check reads unchecked: all ones is no early
        // stepping, and the dword programme's own 0xDC read fails then too.
        {"FUJIN2 stepping read", 0x8520, 0xDC, 0, 0, true, {0x328, 0x88, 0xFC}, {0xDC}},
        // Third generation reads unchecked: the all-ones value is used.
        {"third-generation 0x304", 0x8620, 0x304, 0, 0, true, {0x304, 0x3E4, 0x300}, {}},
    };
    for (auto &c : cases) {
        f = fake{};
        use(c.id);
        f.read_ok_before_fail[c.reg] = c.ok_reads;
        EXPECT_EQ(sdhci_pci_o2_probe(&chip), c.expect) << c.what;
        EXPECT_EQ(locked(), c.locked_after) << c.what;
        for (int r : c.written)
            EXPECT_TRUE(wrote(r)) << c.what << std::hex << " reg " << r;
        for (int r : c.not_written)
            EXPECT_FALSE(wrote(r)) << c.what << std::hex << " reg " << r;
        // Resume runs the same programme and hides its failure.
        f.log.clear();
        f.read_ok_before_fail[c.reg] = c.ok_reads;
        EXPECT_EQ(sdhci_pci_o2_resume(&chip), 0) << c.what;
    }
    // The third-generation case wrote the all-ones value's low half.
    f = fake{};
    use(0x8621);
    f.read_ok_before_fail[0x304] = 0;
    sdhci_pci_o2_probe(&chip);
    EXPECT_EQ(d(0x304), 0x2c28ffffu);
}

TEST_F(O2Micro, Fujin2ProgrammeResult)
{
    use(0x8520);
    EXPECT_EQ(sdhci_pci_o2_fujin2_pci_init(&chip), 0);
    // It locks and unlocks nothing itself.
    EXPECT_FALSE(wrote(0xD3));
    // The last write's status is its result; other writes' are not looked at.
    f = fake{};
    use(0x8520);
    f.write_fails[0x88] = true;
    f.write_fails[0x350] = true;
    EXPECT_EQ(sdhci_pci_o2_fujin2_pci_init(&chip), 0);
    EXPECT_TRUE(wrote(0xFC));
    f.write_fails[0xFC] = true;
    EXPECT_EQ(sdhci_pci_o2_fujin2_pci_init(&chip), FAIL);
    // A failed read ends it with that read's status.
    f = fake{};
    use(0x8520);
    f.read_ok_before_fail[0x3E0] = 0;
    EXPECT_EQ(sdhci_pci_o2_fujin2_pci_init(&chip), FAIL);
    EXPECT_TRUE(wrote(0x35C));
    EXPECT_FALSE(wrote(0x3E0));
    EXPECT_FALSE(wrote(0xE0));
}

TEST_F(O2Micro, SlotQuirkFromTheWindow)
{
    struct {
        unsigned short id;
        u32 vendor_setting;
        bool quirk, fujin2_bit;
    } cases[] = {
        {0x8420, 0x1, true, false}, {0x8421, 0x3, true, false}, {0x8420, 0x2, false, false},
        {0x8520, 0x1, true, true},  {0x8520, 0x0, false, true}, {0x8620, 0x1, true, false},
        {0x8621, 0xfffffffe, false, false}, {0x8220, 0x1, false, false}, {0x8321, 0x1, false, false},
    };
    for (auto &c : cases) {
        f = fake{};
        use(c.id);
        for (u32 &w : window)
            w = 0;
        window[0x110 / 4] = c.vendor_setting;
        window[0x1C8 / 4] = 0x00000201;
        host.quirks = 0x00000004;
        EXPECT_EQ(sdhci_pci_o2_probe_slot(&slot), 0);
        EXPECT_EQ(host.quirks, 0x4u | (c.quirk ? 0x10000000u : 0u)) << std::hex << c.id;
        EXPECT_EQ(window[0x1C8 / 4], c.fujin2_bit ? 0x00001201u : 0x00000201u) << std::hex << c.id;
        // The window only; no configuration access.
        EXPECT_TRUE(f.log.empty());
    }
}

} // namespace
