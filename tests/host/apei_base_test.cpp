// The APEI interpreter on action tables built here, run against a fake
// register file (this file's apei_read/apei_write); the generic-address
// checks; the range lists' merge and subtraction; the error source
// table's walk and the error record store's table check on hostile
// tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "host_support.h"

#include <tovix/acpi/apei.h>
#include <tovix/errno.h>
#include <tovix/string.h>

// Registers by address; reads of an unknown one give 0.  The widths the
// checks chose are recorded so that a test can see them.
namespace {
std::map<u64, u64> regs;
std::vector<u32> read_widths;
int fail_reads_at = -1; // address whose read fails
} // namespace

extern "C" int apei_read(u64 *val, struct acpi_generic_address *reg)
{
    u64 paddr;
    u32 width;
    int rc = apei_check_gar(reg, &paddr, &width);
    if (rc)
        return rc;
    if ((int)paddr == fail_reads_at)
        return -EIO;
    read_widths.push_back(width);
    *val = regs[paddr];
    return 0;
}

extern "C" int apei_write(u64 val, struct acpi_generic_address *reg)
{
    u64 paddr;
    u32 width;
    int rc = apei_check_gar(reg, &paddr, &width);
    if (rc)
        return rc;
    regs[paddr] = val;
    return 0;
}

namespace apei_base_testing {

namespace {

enum : u8 { INS_READ, INS_READ_VALUE, INS_WRITE, INS_WRITE_VALUE, INS_NOOP, INS_GOTO, INS_COUNT_RUN, INS_EMPTY, INS_N };

int runs;
int count_run(apei_exec_context *, acpi_whea_header *)
{
    runs++;
    return 0;
}
int goto_value(apei_exec_context *ctx, acpi_whea_header *entry)
{
    // Jump back while the counter register is below the entry's value.
    ctx->ip = regs[0x2000] < entry->value ? (u32)entry->mask : ctx->ip + 1;
    return APEI_EXEC_SET_IP;
}

apei_exec_ins_type ins_table[INS_N] = {
    {APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_read_register},
    {APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_read_register_value},
    {APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_write_register},
    {APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_write_register_value},
    {0, apei_exec_noop},
    {0, goto_value},
    {0, count_run},
    {0, nullptr},
};

acpi_generic_address mem_reg(u64 addr, u8 bit_width = 64, u8 access = 4, u8 offset = 0)
{
    acpi_generic_address g{};
    g.space_id = ACPI_ADR_SPACE_SYSTEM_MEMORY;
    g.bit_width = bit_width;
    g.bit_offset = offset;
    g.access_width = access;
    g.address = addr;
    return g;
}

acpi_whea_header ins(u8 action, u8 instruction, acpi_generic_address reg = mem_reg(0x1000), u64 value = 0,
                     u64 mask = ~0ull, u8 flags = 0)
{
    acpi_whea_header e{};
    e.action = action;
    e.instruction = instruction;
    e.flags = flags;
    e.register_region = reg;
    e.value = value;
    e.mask = mask;
    return e;
}

class ApeiExec : public ::testing::Test {
protected:
    void SetUp() override
    {
        regs.clear();
        read_widths.clear();
        fail_reads_at = -1;
        runs = 0;
        host_printk_log().clear();
    }
    int run(std::vector<acpi_whea_header> &table, u8 action, bool optional = false)
    {
        apei_exec_ctx_init(&ctx, ins_table, INS_N, table.data(), (u32)table.size());
        return __apei_exec_run(&ctx, action, optional);
    }
    apei_exec_context ctx{};
};

TEST_F(ApeiExec, ActionsRunOnlyTheirOwnEntriesInOrder)
{
    std::vector<acpi_whea_header> t = {
        ins(1, INS_WRITE_VALUE, mem_reg(0x1000), 5),
        ins(2, INS_WRITE_VALUE, mem_reg(0x1008), 9),
        ins(1, INS_READ, mem_reg(0x1000)),
    };
    EXPECT_EQ(run(t, 1), 0);
    EXPECT_EQ(regs[0x1000], 5u);
    EXPECT_EQ(ctx.value, 5u);
    EXPECT_EQ(regs.count(0x1008), 0u);
}

TEST_F(ApeiExec, MissingActionIsNoentUnlessOptional)
{
    std::vector<acpi_whea_header> t = {ins(1, INS_NOOP)};
    EXPECT_EQ(run(t, 7), -ENOENT);
    EXPECT_EQ(run(t, 7, true), 0);
}

TEST_F(ApeiExec, BackwardJumpRunsFromTheTargetAgain)
{
    // Count up a register: [0] count, [1] increment-by-write, [2] goto 0 while below 3.
    std::vector<acpi_whea_header> t = {
        ins(3, INS_COUNT_RUN),
        ins(4, INS_NOOP), // another action's entry in between
        ins(3, INS_READ, mem_reg(0x2000)),
        ins(3, INS_GOTO, mem_reg(0x2000), 3, 0),
    };
    // goto_value reads the counter directly; bump it on every pass.
    ins_table[INS_COUNT_RUN].run = [](apei_exec_context *, acpi_whea_header *) {
        runs++;
        regs[0x2000]++;
        return 0;
    };
    EXPECT_EQ(run(t, 3), 0);
    EXPECT_EQ(runs, 3);
    ins_table[INS_COUNT_RUN].run = count_run;
}

TEST_F(ApeiExec, UnknownInstructionFailsTheAction)
{
    for (u8 bad : {(u8)INS_N, (u8)INS_EMPTY}) {
        host_printk_log().clear();
        std::vector<acpi_whea_header> t = {ins(1, INS_COUNT_RUN), ins(1, bad), ins(1, INS_COUNT_RUN)};
        runs = 0;
        EXPECT_EQ(run(t, 1), -EINVAL);
        EXPECT_EQ(runs, 1);
        EXPECT_TRUE(host_printk_logged("[Firmware Warn]: APEI: Invalid action table, unknown instruction type: " +
                                       std::to_string(bad) + "\n"));
    }
}

TEST_F(ApeiExec, RegisterFieldsShiftMaskAndPreserve)
{
    regs[0x1000] = 0xffff0000ffff0000ull;
    // Read: bits 8.. masked to a byte.
    std::vector<acpi_whea_header> t = {ins(1, INS_READ, mem_reg(0x1000, 16, 4, 8), 0, 0xff)};
    regs[0x1000] = 0xab00;
    EXPECT_EQ(run(t, 1), 0);
    EXPECT_EQ(ctx.value, 0xabu);
    // Write with preserve: only the field changes.
    regs[0x1000] = 0x1111111111111111ull;
    t = {ins(2, INS_WRITE_VALUE, mem_reg(0x1000, 16, 4, 8), 0x1ff, 0xff, APEI_EXEC_PRESERVE_REGISTER)};
    EXPECT_EQ(run(t, 2), 0);
    EXPECT_EQ(regs[0x1000], 0x111111111111ff11ull);
    // Without preserve the rest is cleared.
    t = {ins(2, INS_WRITE_VALUE, mem_reg(0x1000, 16, 4, 8), 0x12, 0xff)};
    EXPECT_EQ(run(t, 2), 0);
    EXPECT_EQ(regs[0x1000], 0x1200u);
    // Read-value compares with the entry's value.
    t = {ins(1, INS_READ_VALUE, mem_reg(0x1000), 0x1200)};
    EXPECT_EQ(run(t, 1), 0);
    EXPECT_EQ(ctx.value, 1u);
    // A failed read ends the action with its error.
    fail_reads_at = 0x1000;
    EXPECT_EQ(run(t, 1), -EIO);
}

struct gar_case {
    const char *name;
    acpi_generic_address reg;
    int rc;
    u32 width;
    const char *warning;
};

TEST(ApeiGar, Checks)
{
    acpi_generic_address io = mem_reg(0xb2, 8, 1);
    io.space_id = ACPI_ADR_SPACE_SYSTEM_IO;
    acpi_generic_address pci = mem_reg(0x1000, 32, 3);
    pci.space_id = 2;
    const gar_case cases[] = {
        {"64-bit memory", mem_reg(0x1000), 0, 64, nullptr},
        {"byte port", io, 0, 8, nullptr},
        {"aligned 32-bit register asked as bytes", mem_reg(0x1004, 32, 1), 0, 32, nullptr},
        {"aligned 64-bit register asked as dwords", mem_reg(0x1008, 64, 3), 0, 64, nullptr},
        {"unaligned 32-bit register keeps its code", mem_reg(0x1002, 16, 2), 0, 16, nullptr},
        {"address 0", mem_reg(0), -EINVAL, 0, "Invalid physical address in GAR [0x0/64/0/4/0]"},
        {"access code 0", mem_reg(0x1000, 8, 0), -EINVAL, 0, "Invalid access size code in GAR [0x1000/8/0/0/0]"},
        {"access code 5", mem_reg(0x1000, 8, 5), -EINVAL, 0, "Invalid access size code"},
        {"width past the access", mem_reg(0x1001, 16, 1), -EINVAL, 0,
         "Invalid bit width + offset in GAR [0x1001/16/0/1/0]"},
        {"offset past the access", mem_reg(0x1000, 8, 1, 4), -EINVAL, 0, "Invalid bit width + offset"},
        {"PCI configuration space", pci, -EINVAL, 0, "Invalid address space type in GAR [0x1000/32/0/3/2]"},
    };
    for (const gar_case &c : cases) {
        SCOPED_TRACE(c.name);
        host_printk_log().clear();
        acpi_generic_address reg = c.reg;
        u64 paddr = 0;
        u32 width = 0;
        EXPECT_EQ(apei_check_gar(&reg, &paddr, &width), c.rc);
        if (!c.rc) {
            EXPECT_EQ(width, c.width);
        }
        if (c.warning) {
            EXPECT_TRUE(host_printk_logged(std::string("[Firmware Bug]: APEI: ") + c.warning)) << host_printk_text();
        } else {
            EXPECT_EQ(host_printk_text(), "");
        }
    }
}

std::vector<std::pair<unsigned long, unsigned long>> ranges(const list_head *head)
{
    std::vector<std::pair<unsigned long, unsigned long>> out;
    for (const list_head *p = head->next; p != head; p = p->next) {
        const apei_res *r = list_entry(p, apei_res, list);
        out.push_back({r->start, r->end});
    }
    std::stable_sort(out.begin(), out.end());
    return out;
}

using span = std::pair<unsigned long, unsigned long>;

TEST(ApeiResources, AddMergesTouchingAndOverlappingRanges)
{
    apei_resources r;
    apei_resources_init(&r);
    ASSERT_EQ(apei_resources_add(&r, 0x1000, 0x1000, true), 0);
    ASSERT_EQ(apei_resources_add(&r, 0x2000, 0x1000, true), 0);
    EXPECT_EQ(ranges(&r.iomem), (std::vector<span>{{0x1000, 0x3000}}));
    ASSERT_EQ(apei_resources_add(&r, 0x5000, 0x10, true), 0);
    ASSERT_EQ(apei_resources_add(&r, 0x1800, 0x10, true), 0); // inside
    ASSERT_EQ(apei_resources_add(&r, 0x4000, 0, true), 0);    // empty
    EXPECT_EQ(ranges(&r.iomem), (std::vector<span>{{0x1000, 0x3000}, {0x5000, 0x5010}}));
    // One range bridging both swallows them.
    ASSERT_EQ(apei_resources_add(&r, 0x2800, 0x2800, true), 0);
    EXPECT_EQ(ranges(&r.iomem), (std::vector<span>{{0x1000, 0x5010}}));
    ASSERT_EQ(apei_resources_add(&r, 0xb2, 2, false), 0);
    EXPECT_EQ(ranges(&r.ioport), (std::vector<span>{{0xb2, 0xb4}}));
    apei_resources_fini(&r);
    EXPECT_TRUE(list_empty(&r.iomem));
    EXPECT_TRUE(list_empty(&r.ioport));
}

TEST(ApeiResources, SubtractSplitsTrimsAndDeletes)
{
    apei_resources a, b;
    apei_resources_init(&a);
    apei_resources_init(&b);
    apei_resources_add(&a, 0x1000, 0x2000, true); // [0x1000, 0x3000)
    apei_resources_add(&a, 0x8000, 0x100, true);  // gone entirely
    apei_resources_add(&a, 0x10, 0x10, false);
    apei_resources_add(&b, 0x1800, 0x100, true);  // splits
    apei_resources_add(&b, 0x2f00, 0x200, true);  // trims the end
    apei_resources_add(&b, 0x7f00, 0x400, true);  // covers
    apei_resources_add(&b, 0x8, 0x10, false);     // trims the start
    ASSERT_EQ(apei_resources_sub(&a, &b), 0);
    EXPECT_EQ(ranges(&a.iomem), (std::vector<span>{{0x1000, 0x1800}, {0x1900, 0x2f00}}));
    EXPECT_EQ(ranges(&a.ioport), (std::vector<span>{{0x18, 0x20}}));
    apei_resources_fini(&a);
    apei_resources_fini(&b);
}

// Two users whose registers share a range: the second keeps only what the
// first does not hold.
TEST(ApeiResources, CollectedRegistersLessAnotherUsersRanges)
{
    std::vector<acpi_whea_header> t = {
        ins(1, INS_READ, mem_reg(0x1000)),
        ins(1, INS_WRITE, mem_reg(0x1008)),
        ins(1, INS_NOOP, mem_reg(0x9000)), // no register access: not collected
    };
    apei_exec_context ctx;
    apei_exec_ctx_init(&ctx, ins_table, INS_N, t.data(), (u32)t.size());
    apei_resources mine, held;
    apei_resources_init(&mine);
    apei_resources_init(&held);
    ASSERT_EQ(apei_exec_collect_resources(&ctx, &mine), 0);
    EXPECT_EQ(ranges(&mine.iomem), (std::vector<span>{{0x1000, 0x1010}}));
    apei_resources_add(&held, 0x1000, 8, true);
    ASSERT_EQ(apei_resources_sub(&mine, &held), 0);
    EXPECT_EQ(ranges(&mine.iomem), (std::vector<span>{{0x1008, 0x1010}}));
    apei_resources_fini(&mine);
    apei_resources_fini(&held);
}

// ---- table walks ------------------------------------------------------------

struct hest_builder {
    std::vector<u8> bytes = std::vector<u8>(sizeof(acpi_table_hest), 0);
    acpi_table_hest *table() { return reinterpret_cast<acpi_table_hest *>(bytes.data()); }
    hest_builder &entry(u16 type, u16 source_id, u32 length, u8 banks_at = 0, u8 banks = 0)
    {
        std::vector<u8> e(length, 0);
        memcpy(e.data(), &type, 2);
        memcpy(e.data() + 2, &source_id, 2);
        if (banks_at)
            e[banks_at] = banks;
        bytes.insert(bytes.end(), e.begin(), e.end());
        table()->error_source_count++;
        table()->header.length = (u32)bytes.size();
        return *this;
    }
};

std::vector<u16> walk_ids(acpi_table_hest *t, int *rc)
{
    std::vector<u16> ids;
    *rc = apei_hest_walk(
        t,
        [](acpi_hest_header *h, void *d) {
            static_cast<std::vector<u16> *>(d)->push_back(h->source_id);
            return 0;
        },
        &ids);
    return ids;
}

TEST(ApeiHest, WalkVisitsEveryKnownEntryByItsLength)
{
    hest_builder b;
    b.entry(ACPI_HEST_TYPE_IA32_CHECK, 1, 40 + 2 * 28, 32, 2)
        .entry(ACPI_HEST_TYPE_IA32_CORRECTED_CHECK, 2, 48 + 28, 44, 1)
        .entry(ACPI_HEST_TYPE_IA32_NMI, 3, 20)
        .entry(ACPI_HEST_TYPE_AER_ROOT_PORT, 4, 48)
        .entry(ACPI_HEST_TYPE_AER_ENDPOINT, 5, 44)
        .entry(ACPI_HEST_TYPE_AER_BRIDGE, 6, 56)
        .entry(ACPI_HEST_TYPE_GENERIC_ERROR, 7, 64);
    int rc;
    EXPECT_EQ(walk_ids(b.table(), &rc), (std::vector<u16>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(rc, 0);
}

struct hostile_case {
    const char *name;
    hest_builder b;
    std::vector<u16> visited;
    const char *warning;
};

TEST(ApeiHest, HostileTablesStopTheWalk)
{
    std::vector<hostile_case> cases;
    cases.push_back({"second entry of unused type 4",
                     hest_builder().entry(ACPI_HEST_TYPE_IA32_NMI, 1, 20).entry(4, 9, 20),
                     {1},
                     "[Firmware Warn]: HEST: Unknown or unused hardware error source type: 4 for hardware error "
                     "source: 9.\n"});
    cases.push_back({"reserved type 10", hest_builder().entry(10, 3, 20), {},
                     "Unknown or unused hardware error source type: 10"});
    {
        hest_builder b;
        b.entry(ACPI_HEST_TYPE_IA32_NMI, 1, 20).entry(ACPI_HEST_TYPE_GENERIC_ERROR, 2, 64);
        b.bytes.resize(b.bytes.size() - 10);
        b.table()->header.length = (u32)b.bytes.size();
        cases.push_back({"generic entry ending past the table", b, {1},
                         "[Firmware Bug]: HEST: Table contents overflow for hardware error source: 2.\n"});
    }
    {
        hest_builder b;
        b.entry(ACPI_HEST_TYPE_IA32_NMI, 1, 20);
        b.table()->error_source_count = 1000; // more than the table holds
        cases.push_back({"count beyond the table", b, {1}, "Table contents overflow"});
    }
    cases.push_back({"bank count making the entry overflow",
                     hest_builder().entry(ACPI_HEST_TYPE_IA32_CORRECTED_CHECK, 5, 48, 44, 200), {},
                     "Table contents overflow for hardware error source: 5."});
    for (hostile_case &c : cases) {
        SCOPED_TRACE(c.name);
        host_printk_log().clear();
        int rc;
        EXPECT_EQ(walk_ids(c.b.table(), &rc), c.visited);
        EXPECT_EQ(rc, -EINVAL);
        EXPECT_TRUE(host_printk_logged(c.warning)) << host_printk_text();
    }
}

TEST(ApeiHest, CallbackResultEndsTheWalk)
{
    hest_builder b;
    b.entry(ACPI_HEST_TYPE_IA32_NMI, 1, 20).entry(ACPI_HEST_TYPE_IA32_NMI, 2, 20);
    int seen = 0;
    EXPECT_EQ(apei_hest_walk(
                  b.table(),
                  [](acpi_hest_header *, void *d) {
                      ++*static_cast<int *>(d);
                      return 42;
                  },
                  &seen),
              42);
    EXPECT_EQ(seen, 1);
}

TEST(ApeiErst, TableCheck)
{
    struct row {
        const char *name;
        u32 header_length;
        u32 length;
        u32 entries;
        int rc;
    };
    const row rows[] = {
        {"QEMU-like, 48-byte header", 48, 48 + 3 * 32, 3, 0},
        {"12-byte header length", 12, 48 + 32, 1, 0},
        {"no entries", 48, 48, 0, 0},
        {"odd header length", 36, 48 + 32, 1, -EINVAL},
        {"entries claimed past the table", 48, 48 + 32, 2, -EINVAL},
        {"shorter than its header", 48, 40, 0, -EINVAL},
        {"trailing bytes still count whole entries only", 48, 48 + 32 + 16, 1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        acpi_table_erst t{};
        t.header.length = r.length;
        t.header_length = r.header_length;
        t.entries = r.entries;
        EXPECT_EQ(erst_check_table(&t), r.rc);
    }
}

} // namespace

} // namespace apei_base_testing
