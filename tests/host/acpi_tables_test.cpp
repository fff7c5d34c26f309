// The ACPI table manager on fabricated firmware images shaped like QEMU's
// two PC machines: "pc" (revision-0 root pointer, RSDT only, a 116-byte
// revision-1 FADT) and "q35" (revision-2 root pointer with an XSDT, a
// revision-3 FADT, an MCFG).
//
// Physical memory is acpi_fake_memory.h's: exact-size regions, every
// mapping checked and given back.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acpi_fake_memory.h"

#include <tovix/acpi/acpi_tables.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace acpi_tables_testing {

namespace {

using namespace acpi_fake_memory;

constexpr acpi_physical_address BDA = 0x400;
constexpr acpi_physical_address EBDA = 0x9FC00;
constexpr acpi_physical_address BIOS = 0xE0000;
constexpr acpi_physical_address TABLES = 0x07FE0000;
constexpr u32 TABLES_SIZE = 0x4000;
constexpr acpi_physical_address RSDP_AT = 0xF5A10;

void fix_checksum(std::vector<u8> &t)
{
    t[9] = 0;
    t[9] = (u8)(0 - acpi_tb_checksum(t.data(), (u32)t.size()));
}

std::vector<u8> table(const char *sig, u8 revision, u32 length, const char *oem_table_id = "BXPCTEST")
{
    std::vector<u8> t(length);
    acpi_table_header h{};
    memcpy(h.signature, sig, 4);
    h.length = length;
    h.revision = revision;
    memcpy(h.oem_id, "BOCHS ", 6);
    memcpy(h.oem_table_id, oem_table_id, 8);
    h.oem_revision = 1;
    memcpy(h.asl_compiler_id, "BXPC", 4);
    h.asl_compiler_revision = 1;
    memcpy(t.data(), &h, sizeof(h) < length ? sizeof(h) : length);
    return t;
}

template <typename T> void put(std::vector<u8> &t, size_t off, T v) { memcpy(&t[off], &v, sizeof(v)); }

// One machine's firmware image, built table by table.
class image {
public:
    image()
    {
        g_regions.clear();
        g_regions.push_back(std::make_unique<region>(region{BDA, std::vector<u8>(0x100)}));
        g_regions.push_back(std::make_unique<region>(region{EBDA, std::vector<u8>(1024)}));
        g_regions.push_back(std::make_unique<region>(region{BIOS, std::vector<u8>(0x20000)}));
        g_regions.push_back(std::make_unique<region>(region{TABLES, std::vector<u8>(TABLES_SIZE)}));
        put<u16>(g_regions[0]->bytes, 0x0E, (u16)(EBDA >> 4));
    }
    // Places bytes in the table region (64-byte steps) and gives their address.
    acpi_physical_address add(const std::vector<u8> &t)
    {
        acpi_physical_address at = TABLES + next_;
        memcpy(&g_regions[3]->bytes[next_], t.data(), t.size());
        next_ += (u32)((t.size() + 63) & ~63u);
        return at;
    }
    // Places a table at the very end of the table region, with `length`
    // in its header regardless of how many bytes fit.
    acpi_physical_address add_at_end(std::vector<u8> t, u32 length)
    {
        put<u32>(t, 4, length);
        fix_checksum(t);
        acpi_physical_address at = TABLES + TABLES_SIZE - (u32)t.size();
        memcpy(&g_regions[3]->bytes[TABLES_SIZE - t.size()], t.data(), t.size());
        return at;
    }
    void rsdp(u8 revision, acpi_physical_address rsdt, u64 xsdt, acpi_physical_address where = RSDP_AT)
    {
        acpi_table_rsdp r{};
        memcpy(r.signature, ACPI_SIG_RSDP, 8);
        memcpy(r.oem_id, "BOCHS ", 6);
        r.revision = revision;
        r.rsdt_physical_address = rsdt;
        r.length = 36;
        r.xsdt_physical_address = xsdt;
        u8 *b = reinterpret_cast<u8 *>(&r);
        r.checksum = (u8)(0 - acpi_tb_checksum(b, 20));
        r.extended_checksum = (u8)(0 - acpi_tb_checksum(b, 36));
        memcpy(phys(where), &r, revision >= 2 ? 36 : 20);
        rsdp_at = where;
    }
    acpi_physical_address root(const char *sig, const std::vector<u64> &entries)
    {
        bool x = !strcmp(sig, ACPI_SIG_XSDT);
        u32 esz = x ? 8 : 4;
        auto t = table(sig, 1, 36 + esz * (u32)entries.size(), "BXPCRSDT");
        for (size_t i = 0; i < entries.size(); i++) {
            if (x)
                put<u64>(t, 36 + 8 * i, entries[i]);
            else
                put<u32>(t, 36 + 4 * i, (u32)entries[i]);
        }
        fix_checksum(t);
        return add(t);
    }
    std::map<std::string, acpi_physical_address> where; // signature -> address
    acpi_physical_address rsdp_at = 0;
    acpi_physical_address rsdt = 0, xsdt = 0;

private:
    u32 next_ = 0;
};

std::vector<u8> facs()
{
    std::vector<u8> t(64);
    memcpy(t.data(), "FACS", 4);
    put<u32>(t, 4, 64);
    return t;
}

std::vector<u8> simple(const char *sig, u8 rev, u32 len, const char *id = "BXPCTEST")
{
    auto t = table(sig, rev, len, id);
    for (u32 i = 36; i < len; i++)
        t[i] = (u8)(i * 7);
    fix_checksum(t);
    return t;
}

// QEMU's legacy power-management blocks: PM1 event 0x600 (4), PM1 control
// 0x604 (2), PM timer 0x608 (4), GPE0 0xAFE0 (4), SCI on 9.
std::vector<u8> fadt(u8 revision, u32 length, acpi_physical_address facs_at, acpi_physical_address dsdt_at)
{
    auto t = table(ACPI_SIG_FADT, revision, length, "BXPCFACP");
    put<u32>(t, 36, facs_at);
    put<u32>(t, 40, dsdt_at);
    put<u16>(t, 46, 9);
    put<u32>(t, 48, 0xB2);
    put<u32>(t, 56, 0x600);
    put<u32>(t, 64, 0x604);
    put<u32>(t, 76, 0x608);
    put<u32>(t, 80, 0xAFE0);
    t[88] = 4;
    t[89] = 2;
    t[91] = 4;
    t[92] = 4;
    t[108] = 0x32;
    if (length >= ACPI_FADT_V3_SIZE) {
        put<u64>(t, 140, dsdt_at);
        // The wide PM timer block as a firmware gives it: 32-bit I/O with
        // a dword access width that a synthesis would lose.
        acpi_generic_address g{ACPI_ADR_SPACE_SYSTEM_IO, 32, 0, 3, 0x608};
        put(t, 208, g);
    }
    fix_checksum(t);
    return t;
}

// The pc machine: RSDP revision 0 -> RSDT -> FACP (v1, 116 bytes), APIC,
// HPET, WAET; the FACP names the FACS and DSDT.
image pc_image()
{
    image im;
    im.where["FACS"] = im.add(facs());
    im.where["DSDT"] = im.add(simple(ACPI_SIG_DSDT, 1, 100, "BXPCDSDT"));
    im.where["FACP"] = im.add(fadt(1, ACPI_FADT_V1_SIZE, im.where["FACS"], im.where["DSDT"]));
    im.where["APIC"] = im.add(simple(ACPI_SIG_MADT, 1, 120, "BXPCAPIC"));
    im.where["HPET"] = im.add(simple(ACPI_SIG_HPET, 1, 56, "BXPCHPET"));
    im.where["WAET"] = im.add(simple("WAET", 1, 40, "BXPCWAET"));
    im.rsdt = im.root(ACPI_SIG_RSDT, {im.where["FACP"], im.where["APIC"], im.where["HPET"], im.where["WAET"]});
    im.rsdp(0, im.rsdt, 0);
    return im;
}

// The q35 machine: RSDP revision 2 -> XSDT -> FACP (v3), APIC, HPET, MCFG,
// WAET.  Its RSDT leaves the MCFG out, so finding the MCFG shows the XSDT
// was the one walked.
image q35_image(std::vector<u64> extra_xsdt = {})
{
    image im;
    im.where["FACS"] = im.add(facs());
    im.where["DSDT"] = im.add(simple(ACPI_SIG_DSDT, 1, 100, "BXPCDSDT"));
    im.where["FACP"] = im.add(fadt(3, ACPI_FADT_V3_SIZE, im.where["FACS"], im.where["DSDT"]));
    im.where["APIC"] = im.add(simple(ACPI_SIG_MADT, 1, 120, "BXPCAPIC"));
    im.where["HPET"] = im.add(simple(ACPI_SIG_HPET, 1, 56, "BXPCHPET"));
    im.where["MCFG"] = im.add(simple(ACPI_SIG_MCFG, 1, 60, "BXPCMCFG"));
    im.where["WAET"] = im.add(simple("WAET", 1, 40, "BXPCWAET"));
    im.rsdt = im.root(ACPI_SIG_RSDT, {im.where["FACP"], im.where["APIC"], im.where["HPET"], im.where["WAET"]});
    std::vector<u64> x = {im.where["FACP"], im.where["APIC"], im.where["HPET"], im.where["MCFG"],
                          im.where["WAET"]};
    x.insert(x.end(), extra_xsdt.begin(), extra_xsdt.end());
    im.xsdt = im.root(ACPI_SIG_XSDT, x);
    im.rsdp(2, im.rsdt, im.xsdt);
    return im;
}

class AcpiTables : public fake_memory_test {};

struct machine_case {
    const char *name;
    image (*build)();
    bool rsdp_in_ebda;
    std::vector<std::string> sigs;
};

image q35_plain() { return q35_image(); }

TEST_F(AcpiTables, EveryTableOfEachMachineIsFoundWithOneLogLine)
{
    const machine_case cases[] = {
        {"pc", pc_image, false, {"FACP", "FACS", "DSDT", "APIC", "HPET", "WAET"}},
        {"q35", q35_plain, false, {"FACP", "FACS", "DSDT", "APIC", "HPET", "MCFG", "WAET"}},
        {"q35, root pointer in the EBDA", q35_plain, true,
         {"FACP", "FACS", "DSDT", "APIC", "HPET", "MCFG", "WAET"}},
    };
    for (const machine_case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        image im = c.build();
        if (c.rsdp_in_ebda) {
            memset(phys(im.rsdp_at), 0, 36);
            im.rsdp(2, im.rsdt, im.xsdt, EBDA + 0x40);
        }
        ASSERT_EQ(init(), AE_OK) << log();
        EXPECT_TRUE(logged("ACPI: RSDP " + hex8(im.rsdp_at))) << log();
        for (const std::string &s : c.sigs) {
            EXPECT_EQ(found(s.c_str()), im.where[s]) << s;
            std::string line = "ACPI: " + s + " " + hex8(im.where[s]);
            std::string l = log();
            size_t first = l.find(line);
            EXPECT_NE(first, std::string::npos) << line << "\n" << l;
            EXPECT_EQ(l.find(line, first + 1), std::string::npos) << "twice: " << line;
        }
        EXPECT_EQ(found("SSDT"), 0u);
        TearDown();
    }
}

TEST_F(AcpiTables, EbdaIsScannedBeforeTheBiosArea)
{
    // A second root pointer in the EBDA naming the same RSDT: taken when
    // valid; when its checksum is bad the scan goes on to the BIOS area.
    for (bool bad : {false, true}) {
        SCOPED_TRACE(bad ? "bad EBDA copy" : "good EBDA copy");
        SetUp();
        image im = pc_image();
        im.rsdp(0, im.rsdt, 0, EBDA + 0x3E0);
        if (bad)
            phys(EBDA + 0x3E0)[17] ^= 1;
        acpi_physical_address at = 0;
        ASSERT_EQ(acpi_find_root_pointer(&at), AE_OK);
        EXPECT_EQ(at, bad ? RSDP_AT : EBDA + 0x3E0);
        EXPECT_EQ(logged("ACPI: RSD PTR at " + hex8(EBDA + 0x3E0) + " refused: checksum"), bad) << log();
        TearDown();
    }
}

// Flips one byte of a table and checks that exactly that table is refused,
// with its stored checksum and the one it should have had in the log.
struct flip_case {
    const char *machine;
    const char *sig;
    u32 offset;
};

TEST_F(AcpiTables, OneFlippedByteRefusesThatTableOnly)
{
    const flip_case cases[] = {
        {"pc", "FACP", 76}, {"pc", "APIC", 40}, {"pc", "HPET", 50}, {"pc", "WAET", 36},
        {"pc", "DSDT", 99}, {"q35", "FACP", 210}, {"q35", "MCFG", 44}, {"q35", "APIC", 10},
    };
    for (const flip_case &c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " " + c.sig + " byte " + std::to_string(c.offset));
        SetUp();
        bool pc = !strcmp(c.machine, "pc");
        image im = pc ? pc_image() : q35_image();
        u8 *t = phys(im.where[c.sig]);
        u8 stored = t[9];
        t[c.offset] ^= 0x40;
        u8 should = (u8)(stored - acpi_tb_checksum(t, (u32)reinterpret_cast<acpi_table_header *>(t)->length));
        ASSERT_EQ(init(), AE_OK);
        EXPECT_EQ(found(c.sig), 0u);
        char line[128];
        snprintf(line, sizeof(line), "ACPI: [%s] at %s refused: checksum 0x%02X, should be 0x%02X", c.sig,
                 hex8(im.where[c.sig]).c_str(), stored, should);
        EXPECT_TRUE(logged(line)) << line << "\n" << log();
        for (const auto &[sig, at] : im.where) {
            if (sig == c.sig)
                continue;
            // The FACS and DSDT are reached through the FACP only.
            bool behind_fadt = !strcmp(c.sig, "FACP") && (sig == "FACS" || sig == "DSDT");
            EXPECT_EQ(found(sig.c_str()), behind_fadt ? 0u : at) << sig;
        }
        if (!strcmp(c.sig, "FACP")) {
            EXPECT_EQ(acpi_gbl_FADT.sci_interrupt, 0) << "a refused FADT was used";
            EXPECT_EQ(acpi_gbl_FADT.xpm_timer_block.address, 0u);
        }
        TearDown();
    }
}

TEST_F(AcpiTables, UncheckedTablesAreCheckedWhenVerificationComesOn)
{
    image im = pc_image();
    phys(im.where["HPET"])[40] ^= 1;
    acpi_gbl_verify_table_checksum = 0;
    ASSERT_EQ(init(), AE_OK);
    EXPECT_EQ(found("HPET"), im.where["HPET"]) << "verification off: the table is installed";
    acpi_gbl_verify_table_checksum = 1;
    // The boot array is no longer the manager's after the move.
    ASSERT_EQ(acpi_reallocate_root_table(), AE_OK);
    memset(initial_, 0xAA, sizeof(initial_));
    EXPECT_TRUE(logged("ACPI: [HPET] at " + hex8(im.where["HPET"]) + " refused: checksum")) << log();
    EXPECT_EQ(found("HPET"), 0u);
    EXPECT_EQ(found("APIC"), im.where["APIC"]);
    EXPECT_EQ(found("FACP"), im.where["FACP"]);
}

// The root pointer and the root table are checked even with verification off.
struct root_flip_case {
    const char *name;
    bool q35;
    int what; // 0 RSDP, 1 RSDT, 2 XSDT
    u32 offset;
};

TEST_F(AcpiTables, BadRootPointerOrRootTableIsRefusedAlways)
{
    const root_flip_case cases[] = {
        {"pc RSDP, first 20 bytes", false, 0, 10},
        {"q35 RSDP, first 20 bytes", true, 0, 9},
        {"q35 RSDP, extended part only", true, 0, 24},
        {"pc RSDT", false, 1, 40},
        {"q35 XSDT", true, 2, 44},
    };
    for (const root_flip_case &c : cases) {
        for (u8 verify : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (verify ? ", verification on" : ", verification off"));
            SetUp();
            acpi_gbl_verify_table_checksum = verify;
            image im = c.q35 ? q35_image() : pc_image();
            acpi_physical_address a = c.what == 0 ? im.rsdp_at : c.what == 1 ? im.rsdt : im.xsdt;
            u8 *b = phys(a);
            b[c.offset] ^= 0x10;
            std::string expect;
            if (c.what == 0) {
                char line[160];
                u8 want = (u8)(b[8] - acpi_tb_checksum(b, 20));
                if (c.q35)
                    snprintf(line, sizeof(line),
                             "checksum 0x%02X, should be 0x%02X; extended checksum 0x%02X, should be 0x%02X",
                             b[8], want, b[32], (u8)(b[32] - acpi_tb_checksum(b, 36)));
                else
                    snprintf(line, sizeof(line), "checksum 0x%02X, should be 0x%02X", b[8], want);
                expect = "ACPI: RSD PTR at " + hex8(a) + " refused: " + line;
            } else {
                expect = std::string("ACPI: [") + (c.what == 1 ? "RSDT" : "XSDT") + "] at " + hex8(a) +
                         " refused: checksum";
            }
            EXPECT_NE(init(), AE_OK);
            EXPECT_TRUE(logged(expect)) << expect << "\n" << log();
            EXPECT_EQ(found("FACP"), 0u);
            EXPECT_EQ(found("APIC"), 0u);
            TearDown();
        }
    }
}

// Lengths are checked whether or not checksums are.
TEST_F(AcpiTables, ShortAndOverlongTablesAreRefused)
{
    for (u8 verify : {0, 1}) {
        SCOPED_TRACE(verify ? "verification on" : "verification off");
        SetUp();
        acpi_gbl_verify_table_checksum = verify;
        image im;
        auto shortt = simple("SSDT", 1, 36, "SHORTONE");
        put<u32>(shortt, 4, 20);
        fix_checksum(shortt);
        acpi_physical_address short_at = im.add(shortt);
        acpi_physical_address good_at = im.add(simple(ACPI_SIG_HPET, 1, 56));
        // 40 bytes lie before the region's end; the header claims 200.
        acpi_physical_address long_at = im.add_at_end(simple(ACPI_SIG_MCFG, 1, 40), 200);
        acpi_physical_address rsdt = im.root(ACPI_SIG_RSDT, {short_at, good_at, long_at});
        im.rsdp(0, rsdt, 0);
        ASSERT_EQ(init(), AE_OK);
        EXPECT_EQ(found("SSDT"), 0u);
        EXPECT_EQ(found("MCFG"), 0u);
        EXPECT_EQ(found("HPET"), good_at);
        EXPECT_TRUE(logged("ACPI: [SSDT] at " + hex8(short_at) + " refused: length 20 is below the header's 36"))
            << log();
        EXPECT_TRUE(logged("ACPI: [MCFG] at " + hex8(long_at) + " refused: length 200 runs past its container"))
            << log();
        TearDown();
    }
}

TEST_F(AcpiTables, RootTableRunningPastItsContainerIsRefused)
{
    image im;
    acpi_physical_address hpet = im.add(simple(ACPI_SIG_HPET, 1, 56));
    auto rsdt = table(ACPI_SIG_RSDT, 1, 40);
    put<u32>(rsdt, 36, hpet);
    acpi_physical_address at = im.add_at_end(rsdt, 44);
    im.rsdp(0, at, 0);
    EXPECT_NE(init(), AE_OK);
    EXPECT_TRUE(logged("ACPI: [RSDT] at " + hex8(at) + " refused: length 44 runs past its container")) << log();
    EXPECT_EQ(found("HPET"), 0u);
}

TEST_F(AcpiTables, XsdtEntryAbove4GiBIsSkipped)
{
    // An SSDT placed low but named only by an XSDT entry 4 GiB higher: a
    // walk that cut the address to 32 bits would install it.
    acpi_physical_address ssdt_low = TABLES + 0x3000;
    u64 high = (1ull << 32) | ssdt_low;
    image im = q35_image({high});
    auto ssdt = simple("SSDT", 1, 48);
    memcpy(phys(ssdt_low), ssdt.data(), ssdt.size());
    ASSERT_EQ(init(), AE_OK);
    EXPECT_EQ(found("SSDT"), 0u);
    EXPECT_TRUE(logged("ACPI: [XSDT] entry 5 at 0x00000001" + hex8(ssdt_low).substr(2) + " is above 4 GiB, skipped"))
        << log();
    EXPECT_EQ(found("MCFG"), im.where["MCFG"]);
}

TEST_F(AcpiTables, RevisionOneFadtGetsItsRegisterBlocksFromTheLegacyFields)
{
    image im = pc_image();
    ASSERT_EQ(init(), AE_OK);
    const acpi_table_fadt &f = acpi_gbl_FADT;
    EXPECT_EQ(f.header.revision, 1);
    EXPECT_EQ(f.sci_interrupt, 9);
    EXPECT_EQ(f.century, 0x32);
    EXPECT_EQ(f.Xdsdt, im.where["DSDT"]);
    EXPECT_EQ(f.Xfacs, im.where["FACS"]);
    expect_qemu_legacy_blocks(f);
    // Nothing from past the table's 116 bytes: the reset register and the
    // sleep registers stay empty.
    EXPECT_EQ(f.reset_register.address, 0u);
    EXPECT_EQ(f.sleep_control.address, 0u);
}

TEST_F(AcpiTables, RevisionThreeFadtKeepsTheFirmwaresWideBlocks)
{
    image im = q35_image();
    // Bytes past the table's 244 must not be read into the global.
    ASSERT_EQ(init(), AE_OK);
    const acpi_table_fadt &f = acpi_gbl_FADT;
    EXPECT_EQ(f.header.revision, 3);
    EXPECT_EQ(f.xpm_timer_block.address, 0x608u);
    EXPECT_EQ(f.xpm_timer_block.access_width, 3) << "the firmware's block was replaced";
    // Left empty by the firmware: filled from the legacy field.
    EXPECT_EQ(f.xpm1a_event_block.address, 0x600u);
    EXPECT_EQ(f.sleep_control.address, 0u);
    EXPECT_EQ(f.hypervisor_id, 0u);
    (void)im;
}

TEST_F(AcpiTables, InstanceZeroAndOneBothNameTheFirstTable)
{
    image im;
    acpi_physical_address a = im.add(simple(ACPI_SIG_MADT, 1, 60, "FIRSTONE"));
    acpi_physical_address b = im.add(simple(ACPI_SIG_MADT, 1, 60, "SECONDON"));
    acpi_physical_address h = im.add(simple(ACPI_SIG_HPET, 1, 56));
    // The first MADT is listed twice: still one table.
    acpi_physical_address rsdt = im.root(ACPI_SIG_RSDT, {a, h, a, b});
    im.rsdp(0, rsdt, 0);
    ASSERT_EQ(init(), AE_OK);
    const struct {
        u32 instance;
        acpi_physical_address want;
    } cases[] = {{0, a}, {1, a}, {2, b}, {3, 0}};
    for (auto c : cases) {
        SCOPED_TRACE(c.instance);
        EXPECT_EQ(found(ACPI_SIG_MADT, c.instance), c.want);
        acpi_table_header hdr;
        acpi_status st = acpi_get_table_header(ACPI_SIG_MADT, c.instance, &hdr);
        EXPECT_EQ(st, c.want ? AE_OK : AE_NOT_FOUND);
        if (c.want) {
            EXPECT_EQ(memcmp(hdr.oem_table_id, c.want == a ? "FIRSTONE" : "SECONDON", 8), 0);
        }
    }
    // A refused first table moves the second up: instance numbers count
    // only tables that may be used.
    phys(a)[50] ^= 1;
    acpi_gbl_verify_table_checksum = 0;
    ASSERT_EQ(init(), AE_OK);
    acpi_gbl_verify_table_checksum = 1;
    ASSERT_EQ(acpi_reallocate_root_table(), AE_OK);
    EXPECT_EQ(found(ACPI_SIG_MADT, 0), b);
    EXPECT_EQ(found(ACPI_SIG_MADT, 2), 0u);
}

TEST_F(AcpiTables, NoRootPointerAnywhere)
{
    image im;
    // A signature without a valid checksum at the last 16-byte slot of the
    // BIOS area: 16 bytes left, short of the 20 a root pointer needs.
    memcpy(phys(0xFFFF0), ACPI_SIG_RSDP, 8);
    acpi_physical_address at = 123;
    EXPECT_EQ(acpi_find_root_pointer(&at), AE_NOT_FOUND);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(init(), AE_NOT_FOUND);
    EXPECT_TRUE(logged("ACPI: A valid RSDP was not found")) << log();
}

TEST_F(AcpiTables, PlatformRootPointerIsCheckedLikeAScannedOne)
{
    image im = pc_image();
    // The platform names a root pointer elsewhere, with a bad checksum;
    // the scan would have found the good one but must not be consulted.
    im.rsdp(0, im.rsdt, 0, EBDA + 0x100);
    phys(EBDA + 0x100)[12] ^= 1;
    memset(phys(RSDP_AT), 0, 20);
    im.rsdp(0, im.rsdt, 0, RSDP_AT);
    g_root_pointer = EBDA + 0x100;
    EXPECT_EQ(init(), AE_BAD_CHECKSUM);
    EXPECT_TRUE(logged("ACPI: RSD PTR at " + hex8(EBDA + 0x100) + " refused: checksum")) << log();
    EXPECT_EQ(found("FACP"), 0u);
}

} // namespace

} // namespace acpi_tables_testing

namespace acpi_tables_testing {
namespace {

// The platform's override hook: a replacement per signature.
std::map<std::string, acpi_physical_address> g_replacements;
int g_override_calls;

acpi_status host_override(acpi_table_header *existing, acpi_physical_address *address, u32 *length)
{
    g_override_calls++;
    *address = 0;
    *length = 0;
    auto it = g_replacements.find(std::string(existing->signature, 4));
    if (it != g_replacements.end()) {
        *address = it->second;
        *length = reinterpret_cast<acpi_table_header *>(phys(it->second))->length;
    }
    return AE_OK;
}

TEST_F(AcpiTables, AnOverrideReplacesATableOnlyWhenItsOwnChecksumHolds)
{
    image im = pc_image();
    auto madt = simple(ACPI_SIG_MADT, 1, 80, "BXPCAPIC");
    auto dsdt = simple(ACPI_SIG_DSDT, 1, 64, "BXPCDSDT");
    auto hpet = simple(ACPI_SIG_HPET, 1, 56, "BXPCHPET");
    hpet[40] ^= 1; // bad checksum
    g_replacements = {{"APIC", im.add(madt)}, {"DSDT", im.add(dsdt)}, {"HPET", im.add(hpet)}};
    g_override_calls = 0;
    g_root_pointer = im.rsdp_at;
    acpi_gbl_verify_table_checksum = 0; // a replacement is checked anyway
    acpi_tables_set_override(host_override);
    ASSERT_EQ(init(), AE_OK);
    acpi_tables_set_override(nullptr);

    EXPECT_EQ(found("APIC"), g_replacements["APIC"]);
    EXPECT_EQ(found("DSDT"), g_replacements["DSDT"]); // reached through the FADT
    EXPECT_EQ(found("HPET"), im.where["HPET"]);
    EXPECT_TRUE(logged("ACPI: APIC " + hex8(g_replacements["APIC"]) + " 000050 ")) << log();
    EXPECT_TRUE(logged("[HPET] at " + hex8(g_replacements["HPET"]) + " refused")) << log();
    // Asked once per table but the FACS (no header to compare).
    EXPECT_EQ(g_override_calls, 5);
    g_replacements.clear();
}

} // namespace
} // namespace acpi_tables_testing
