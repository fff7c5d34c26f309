// The ACPI table manager on the firmware memory of QEMU's two PC machines,
// saved by tools/acpi-fixtures.py capture (tests/host/data/acpi/: one file
// per region, MACHINE.BASE.bin), and on the blobs the boot tests load into
// guest RAM (tools/acpi-fixtures.py gen, at build time).
//
// Physical memory is acpi_fake_memory.h's: exact-size regions, every
// mapping checked and given back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "acpi_fake_memory.h"

#include <tovix/acpi/acpi_tables.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace acpi_captured_testing {

namespace {

using namespace acpi_fake_memory;

std::vector<u8> read_file(const std::filesystem::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

// Installs a machine's saved regions as the physical memory.
void load_machine(const std::string &name)
{
    g_regions.clear();
    for (auto &e : std::filesystem::directory_iterator(ACPI_CAPTURED_DIR)) {
        std::string f = e.path().filename().string();
        if (f.rfind(name + ".", 0) != 0 || e.path().extension() != ".bin")
            continue;
        auto base = (acpi_physical_address)std::stoul(f.substr(name.size() + 1, 8), nullptr, 16);
        g_regions.push_back(std::make_unique<region>(region{base, read_file(e.path())}));
    }
    ASSERT_GE(g_regions.size(), 2u) << "no saved images of " << name << " in " << ACPI_CAPTURED_DIR;
}

template <typename T> T get(acpi_physical_address a)
{
    T v;
    memcpy(&v, phys(a), sizeof(v));
    return v;
}

u8 sum(const u8 *b, u32 n)
{
    u8 s = 0;
    for (u32 i = 0; i < n; i++)
        s = (u8)(s + b[i]);
    return s;
}

// The tables as a plain reader sees them, checks aside: the reference the
// manager's answers are compared with.
struct layout {
    acpi_physical_address rsdp = 0;
    std::map<std::string, acpi_physical_address> where; // signature -> address
};

layout walk()
{
    layout l;
    for (acpi_physical_address a = 0xE0000; a < 0x100000; a += 16)
        if (!memcmp(phys(a), "RSD PTR ", 8)) {
            l.rsdp = a;
            break;
        }
    if (!l.rsdp)
        return l;
    acpi_physical_address rsdt = get<u32>(l.rsdp + 16);
    l.where["RSDT"] = rsdt;
    u32 n = (get<u32>(rsdt + 4) - 36) / 4;
    for (u32 i = 0; i < n; i++) {
        acpi_physical_address t = get<u32>(rsdt + 36 + 4 * i);
        l.where[std::string((const char *)phys(t), 4)] = t;
        if (!memcmp(phys(t), "FACP", 4)) {
            l.where["FACS"] = get<u32>(t + 36);
            l.where["DSDT"] = get<u32>(t + 40);
        }
    }
    return l;
}

std::string hex2(u8 v)
{
    char b[8];
    snprintf(b, sizeof(b), "0x%02X", v);
    return b;
}

class AcpiCaptured : public fake_memory_test {
protected:
    // Brings up the tables of a saved machine and checks what its FADT
    // header and SCI have to be; `l` gets the tables' reference layout.
    void boot(const char *name, u8 fadt_revision, u32 fadt_length, layout &l)
    {
        load_machine(name);
        l = walk();
        ASSERT_EQ(init(), AE_OK) << log();
        EXPECT_EQ(acpi_gbl_FADT.header.revision, fadt_revision);
        EXPECT_EQ(acpi_gbl_FADT.header.length, fadt_length);
        EXPECT_EQ(acpi_gbl_FADT.sci_interrupt, 9);
    }
};

struct machine {
    const char *name;
    std::set<std::string> sigs;
};

const machine machines[] = {
    {"pc", {"RSDT", "FACS", "DSDT", "FACP", "APIC", "HPET", "WAET"}},
    {"q35", {"RSDT", "FACS", "DSDT", "FACP", "APIC", "HPET", "MCFG", "WAET"}},
};

TEST_F(AcpiCaptured, EveryTableOfBothMachinesIsFound)
{
    for (const machine &m : machines) {
        SCOPED_TRACE(m.name);
        SetUp();
        load_machine(m.name);
        layout l = walk();
        ASSERT_NE(l.rsdp, 0u);
        std::set<std::string> sigs;
        for (auto &[s, a] : l.where)
            sigs.insert(s);
        EXPECT_EQ(sigs, m.sigs) << "the saved images are not the machine the tests describe";

        ASSERT_EQ(init(), AE_OK) << log();
        EXPECT_TRUE(logged("ACPI: RSDP " + hex8(l.rsdp) + " 000014 (v00 BOCHS )")) << log();
        for (auto &[s, a] : l.where) {
            SCOPED_TRACE(s);
            EXPECT_TRUE(logged("ACPI: " + s + " " + hex8(a) + " ")) << log();
            if (s == "RSDT")
                continue;
            EXPECT_EQ(found(s.c_str()), a);
            EXPECT_EQ(found(s.c_str(), 1), a);
            EXPECT_EQ(found(s.c_str(), 2), 0u) << "one table of each kind";
        }
        EXPECT_EQ(log().find("refused"), std::string::npos) << log();
        TearDown();
    }
}

// One byte changed in the middle of one table: that table is refused
// (named, with its checksum as stored and as it should be) and every other
// table is still handed out.  Checked at installation (verification on from
// the start), and when verification comes on later and the boot array is
// moved.  The FACS carries no checksum and is kept.
TEST_F(AcpiCaptured, OneFlippedByteRefusesThatTableOnly)
{
    for (const machine &m : machines) {
        for (const std::string &victim : m.sigs) {
            for (bool early : {true, false}) {
                SCOPED_TRACE(std::string(m.name) + " " + victim + (early ? " early" : " late"));
                SetUp();
                load_machine(m.name);
                layout l = walk();
                acpi_physical_address at = l.where[victim];
                u32 len = get<u32>(at + 4);
                u8 stored = phys(at)[9];
                phys(at)[len / 2] ^= 0x01;
                u8 should = (u8)(stored - sum(phys(at), len));

                acpi_gbl_verify_table_checksum = early;
                acpi_status st = init();
                if (!early) {
                    acpi_gbl_verify_table_checksum = 1;
                    if (st == AE_OK) {
                        ASSERT_EQ(acpi_reallocate_root_table(), AE_OK);
                    }
                }
                std::string refusal = "ACPI: [" + victim + "] at " + hex8(at) + " refused: checksum " +
                                      hex2(stored) + ", should be " + hex2(should);
                if (victim == "RSDT") {
                    // Always checked: every other address comes from it.
                    EXPECT_NE(st, AE_OK);
                    EXPECT_TRUE(logged(refusal)) << log();
                    for (auto &[s, a] : l.where)
                        EXPECT_EQ(found(s.c_str()), 0u) << s;
                    TearDown();
                    continue;
                }
                ASSERT_EQ(st, AE_OK) << log();
                for (auto &[s, a] : l.where) {
                    if (s == "RSDT")
                        continue;
                    bool refused = s == victim && victim != "FACS";
                    // The FACS and DSDT are reached through the FACP alone:
                    // refused at once, it takes them along.
                    if (victim == "FACP" && early && (s == "FACS" || s == "DSDT"))
                        refused = true;
                    EXPECT_EQ(found(s.c_str()), refused ? 0u : a) << s << "\n" << log();
                }
                if (victim == "FACS")
                    EXPECT_EQ(log().find("refused"), std::string::npos) << log();
                else
                    EXPECT_TRUE(logged(refusal)) << log();
                TearDown();
            }
        }
    }
}

// A changed byte in the root pointer: the scan passes over it and finds
// no other, so there are no tables at all.
TEST_F(AcpiCaptured, FlippedRootPointerByteLeavesNoTables)
{
    for (const machine &m : machines) {
        SCOPED_TRACE(m.name);
        SetUp();
        load_machine(m.name);
        layout l = walk();
        u8 *r = phys(l.rsdp);
        u8 stored = r[8];
        r[10] ^= 0x20; // the OEM ID
        u8 should = (u8)(stored - sum(r, 20));
        EXPECT_EQ(init(), AE_NOT_FOUND);
        EXPECT_TRUE(logged("ACPI: RSD PTR at " + hex8(l.rsdp) + " refused: checksum " + hex2(stored) +
                           ", should be " + hex2(should)))
            << log();
        EXPECT_TRUE(logged("ACPI: A valid RSDP was not found")) << log();
        EXPECT_EQ(found("FACP"), 0u);
        TearDown();
    }
}

// QEMU gives even q35 a revision-0 root pointer.  A revision-2 one over
// q35's own tables (an XSDT holding the RSDT's entries, in the free space
// after them) shows both checksums at work on real tables: the XSDT is the
// one walked, and a byte changed in either part refuses the pointer.
TEST_F(AcpiCaptured, RevisionTwoRootPointerOverQ35Tables)
{
    struct flip_case {
        const char *what;
        int offset; // -1: nothing changed
        bool first_bad;
    };
    const flip_case cases[] = {
        {"intact", -1, false},
        {"first part", 10, true},
        {"extended part only", 33, false},
    };
    for (const flip_case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        load_machine("q35");
        layout l = walk();
        acpi_physical_address rsdt = l.where["RSDT"];
        u32 rsdt_len = get<u32>(rsdt + 4);
        u32 n = (rsdt_len - 36) / 4;
        acpi_physical_address xsdt = (rsdt + rsdt_len + 15) & ~15u;
        u32 xsdt_len = 36 + 8 * n;
        ASSERT_NE(phys(xsdt + xsdt_len - 1), nullptr) << "no room after the tables";
        for (u32 i = 0; i < xsdt_len; i++)
            ASSERT_EQ(phys(xsdt)[i], 0) << "the space after the tables is not free";
        memcpy(phys(xsdt), phys(rsdt), 36);
        memcpy(phys(xsdt), "XSDT", 4);
        memcpy(phys(xsdt) + 4, &xsdt_len, 4);
        for (u32 i = 0; i < n; i++) {
            u64 e = get<u32>(rsdt + 36 + 4 * i);
            memcpy(phys(xsdt) + 36 + 8 * i, &e, 8);
        }
        phys(xsdt)[9] = 0;
        phys(xsdt)[9] = (u8)(0 - sum(phys(xsdt), xsdt_len));

        constexpr acpi_physical_address RSDP2 = 0x9000;
        g_regions.push_back(std::make_unique<region>(region{RSDP2, std::vector<u8>(36)}));
        u8 *r = phys(RSDP2);
        memcpy(r, phys(l.rsdp), 20);
        r[15] = 2;
        u32 len = 36;
        u64 x = xsdt;
        memcpy(r + 20, &len, 4);
        memcpy(r + 24, &x, 8);
        r[8] = 0;
        r[8] = (u8)(0 - sum(r, 20));
        r[32] = (u8)(0 - sum(r, 36));
        if (c.offset >= 0)
            r[c.offset] ^= 0x01;
        u8 should = (u8)(r[8] - sum(r, 20));
        u8 xshould = (u8)(r[32] - sum(r, 36));
        g_root_pointer = RSDP2;

        if (c.offset < 0) {
            ASSERT_EQ(init(), AE_OK) << log();
            EXPECT_TRUE(logged("ACPI: XSDT " + hex8(xsdt) + " ")) << log();
            EXPECT_FALSE(logged("ACPI: RSDT ")) << log();
            for (auto &[s, a] : l.where) {
                if (s != "RSDT") {
                    EXPECT_EQ(found(s.c_str()), a) << s;
                }
            }
        } else {
            EXPECT_NE(init(), AE_OK);
            EXPECT_EQ(should == r[8], !c.first_bad);
            EXPECT_TRUE(logged("ACPI: RSD PTR at " + hex8(RSDP2) + " refused: checksum " + hex2(r[8]) +
                               ", should be " + hex2(should) + "; extended checksum " + hex2(r[32]) +
                               ", should be " + hex2(xshould)))
                << log();
            EXPECT_EQ(found("FACP"), 0u);
        }
        TearDown();
    }
}

// pc's FACP is revision 1, 116 bytes: its register blocks exist only as
// I/O ports and lengths, and the widened copy has them as blocks.  The
// tables that follow it in memory must not leak into the copy.
TEST_F(AcpiCaptured, PcRevisionOneFadtIsWidened)
{
    layout l;
    ASSERT_NO_FATAL_FAILURE(boot("pc", 1, ACPI_FADT_V1_SIZE, l));
    const acpi_table_fadt &f = acpi_gbl_FADT;
    expect_qemu_legacy_blocks(f);
    EXPECT_EQ(f.Xfacs, l.where["FACS"]);
    EXPECT_EQ(f.Xdsdt, l.where["DSDT"]);
    // What lies past the 116 bytes (the MADT here) stays out of the copy.
    acpi_generic_address none{};
    EXPECT_EQ(memcmp(&f.reset_register, &none, sizeof(none)), 0);
    EXPECT_EQ(f.reset_value, 0);
    EXPECT_EQ(f.minor_revision, 0);
    EXPECT_EQ(f.hypervisor_id, 0u);
}

// q35's FACP is revision 3 (244 bytes) with its own wide blocks and no
// 64-bit FACS address; the MCFG is there, pc has none.
TEST_F(AcpiCaptured, Q35FadtRevisionThreeAndMcfg)
{
    layout l;
    ASSERT_NO_FATAL_FAILURE(boot("q35", 3, ACPI_FADT_V3_SIZE, l));
    const acpi_table_fadt &f = acpi_gbl_FADT;
    EXPECT_EQ(f.pm_timer_block, 0x608u);
    EXPECT_EQ(f.xpm_timer_block.space_id, ACPI_ADR_SPACE_SYSTEM_IO);
    EXPECT_EQ(f.xpm_timer_block.address, 0x608u);
    EXPECT_EQ(f.xpm_timer_block.bit_width, 32);
    EXPECT_EQ(f.Xdsdt, l.where["DSDT"]);
    EXPECT_EQ(f.Xfacs, l.where["FACS"]) << "the 32-bit FACS address fills the empty wide one";
    EXPECT_TRUE(f.flags & ACPI_FADT_RESET_REGISTER);
    EXPECT_EQ(f.reset_register.address, 0xCF9u);

    acpi_table_header *t = nullptr;
    ASSERT_EQ(acpi_get_table(ACPI_SIG_MCFG, 0, &t), AE_OK);
    ASSERT_EQ(t->length, 60u); // the header, 8 reserved bytes, one 16-byte allocation
    const u8 *alloc = reinterpret_cast<const u8 *>(t) + 44;
    u64 base;
    u16 segment;
    memcpy(&base, alloc, 8);
    memcpy(&segment, alloc + 8, 2);
    EXPECT_EQ(base, 0xB0000000u);
    EXPECT_EQ(segment, 0);
    EXPECT_EQ(alloc[10], 0);   // first bus
    EXPECT_EQ(alloc[11], 255); // last bus
    acpi_put_table(t);
}

// ------------------------------------------------------------------ boot-test blobs

std::vector<u8> fixture(const char *name)
{
    return read_file(std::filesystem::path(ACPI_FIXTURE_DIR) / name);
}

acpi_physical_address fixture_base()
{
    std::ifstream f(std::filesystem::path(ACPI_FIXTURE_DIR) / "base.txt");
    std::string s;
    f >> s;
    return (acpi_physical_address)std::stoul(s, nullptr, 0);
}

// The subtables of a MADT image, as (offset, type, length); stops at a
// zero length.  `limit` is the table's length.
struct subtable {
    u32 offset;
    u8 type, length;
};
std::vector<subtable> subtables(const u8 *madt, u32 limit)
{
    std::vector<subtable> out;
    for (u32 off = 44; off + 2 <= limit;) {
        out.push_back({off, madt[off], madt[off + 1]});
        if (!madt[off + 1])
            break;
        off += madt[off + 1];
    }
    return out;
}

// Each blob, loaded where the loader device puts it and reached through
// the root pointer address the kernel is given, has exactly the fault its
// boot test is about, and nothing else wrong.
TEST_F(AcpiCaptured, BootBlobsCarryOneFaultEach)
{
    const acpi_physical_address base = fixture_base();
    constexpr u32 RSDT_OFF = 0x40, MADT_OFF = 0x100;
    struct blob_case {
        const char *file;
        acpi_status status;
        const char *refused; // signature in the refusal, or nullptr
        bool madt_found;
    };
    const blob_case cases[] = {
        {"good.bin", AE_OK, nullptr, true},
        {"rsdp-checksum.bin", AE_BAD_CHECKSUM, "RSD PTR", false},
        {"rsdt-checksum.bin", AE_BAD_CHECKSUM, "[RSDT]", false},
        {"madt-checksum.bin", AE_OK, "[APIC]", false},
        {"madt-zero-length.bin", AE_OK, nullptr, true},
        {"madt-past-end.bin", AE_OK, nullptr, true},
    };
    for (const blob_case &c : cases) {
        SCOPED_TRACE(c.file);
        SetUp();
        g_regions.push_back(std::make_unique<region>(region{base, fixture(c.file)}));
        ASSERT_EQ(g_regions[0]->bytes.size(), 0x400u);
        g_root_pointer = base;
        EXPECT_EQ(init(), c.status) << log();
        if (c.refused)
            EXPECT_TRUE(logged(std::string(c.refused)) && logged("refused")) << log();
        else
            EXPECT_EQ(log().find("refused"), std::string::npos) << log();
        EXPECT_EQ(found(ACPI_SIG_MADT), c.madt_found ? base + MADT_OFF : 0u);
        if (c.status == AE_OK) {
            EXPECT_TRUE(logged("ACPI: RSDT " + hex8(base + RSDT_OFF) + " 000028 ")) << log();
            EXPECT_FALSE(logged("ACPI: FACP")) << "the RSDT names the MADT only";
        }

        // The MADT's subtables: the machine's own, then what the case adds.
        const u8 *m = phys(base + MADT_OFF);
        u32 len = get<u32>(base + MADT_OFF + 4);
        std::vector<subtable> st = subtables(m, len);
        ASSERT_GE(st.size(), 8u);
        const u8 machine_types[] = {0, 1, 2, 2, 2, 2, 2, 4};
        for (size_t i = 0; i < 8; i++)
            EXPECT_EQ(st[i].type, machine_types[i]) << i;
        std::string f = c.file;
        if (f == "madt-zero-length.bin") {
            ASSERT_EQ(st.size(), 9u);
            EXPECT_EQ(st[8].length, 0);
            // Behind the zero-length one: a LAPIC no walk may reach.
            const u8 *stray = m + st[8].offset + 8;
            EXPECT_EQ(stray[0], 0);
            EXPECT_EQ(stray[3], 0x66);
            EXPECT_EQ(st[8].offset + 16, len);
        } else if (f == "madt-past-end.bin") {
            ASSERT_EQ(st.size(), 9u);
            EXPECT_EQ(st[8].type, 0);
            EXPECT_EQ(st[8].length, 8);
            EXPECT_EQ(st[8].offset + 4, len) << "half of the last LAPIC lies inside the table";
            EXPECT_EQ(m[st[8].offset + 3], 0x77);
            EXPECT_EQ(m[len], 1) << "its 'enabled' flags lie just past the end";
        } else {
            EXPECT_EQ(st.size(), 8u);
            EXPECT_EQ(st.back().offset + st.back().length, len);
        }
        TearDown();
    }
}

// The blobs' interrupt layout is QEMU's: the same subtables, byte for
// byte, as the saved machines' MADTs (one CPU), so a boot on a blob sees
// the machine it runs on.  The second MADT for -acpitable is the same
// plus one NMI source.
TEST_F(AcpiCaptured, BlobMadtMatchesTheMachines)
{
    const acpi_physical_address base = fixture_base();
    std::vector<u8> good = fixture("good.bin");
    ASSERT_EQ(good.size(), 0x400u);
    const u8 *ours = good.data() + 0x100;
    u32 ours_len;
    memcpy(&ours_len, ours + 4, 4);
    (void)base;
    for (const machine &m : machines) {
        SCOPED_TRACE(m.name);
        load_machine(m.name);
        acpi_physical_address at = walk().where["APIC"];
        u32 len = get<u32>(at + 4);
        ASSERT_EQ(len, ours_len);
        EXPECT_EQ(memcmp(phys(at) + 36, ours + 36, len - 36), 0) << "local APIC address, flags, subtables";
    }
    std::vector<u8> second = fixture("madt2-smp1.bin");
    ASSERT_EQ(second.size(), ours_len + 8);
    EXPECT_EQ(sum(second.data(), (u32)second.size()), 0);
    EXPECT_EQ(memcmp(second.data() + 36, ours + 36, ours_len - 36), 0);
    const u8 nmi_src[] = {3, 8, 5, 0, 22, 0, 0, 0};
    EXPECT_EQ(memcmp(second.data() + ours_len, nmi_src, 8), 0);
    std::vector<u8> second2 = fixture("madt2-smp2.bin");
    ASSERT_EQ(second2.size(), ours_len + 16);
    EXPECT_EQ(second2[44 + 8], 0);
    EXPECT_EQ(second2[44 + 8 + 3], 1) << "the second CPU's LAPIC";
}

} // namespace

} // namespace acpi_captured_testing
