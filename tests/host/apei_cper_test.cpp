// Hardware error records: the status-block checks, record identifiers, the
// bit-name printer's line breaking, and the decoding of whole blocks into
// log lines, as one table of blocks and the text they must print.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/acpi/cper.h>
#include <tovix/errno.h>
#include <tovix/string.h>

namespace apei_cper_testing {

namespace {

// A status block with its data entries, built up in a byte vector.
struct block {
    std::vector<u8> bytes = std::vector<u8>(sizeof(acpi_generic_status), 0);

    acpi_generic_status *status() { return reinterpret_cast<acpi_generic_status *>(bytes.data()); }

    block &severity(u32 sev)
    {
        status()->block_status = 1;
        status()->error_severity = sev;
        return *this;
    }
    // One entry of section type `type` whose body is `body`.
    template <typename Body>
    block &entry(const guid_le &type, u32 sev, const Body &body, u32 len = sizeof(Body), u8 valid = 0,
                 const char *fru = nullptr)
    {
        acpi_generic_data gdata{};
        memcpy(gdata.section_type, type.b, 16);
        gdata.error_severity = sev;
        gdata.error_data_length = len;
        gdata.validation_bits = valid;
        for (int i = 0; i < 16; i++)
            gdata.fru_id[i] = (u8)(0x10 + i);
        if (fru)
            memcpy(gdata.fru_text, fru, strnlen(fru, 20));
        const u8 *g = reinterpret_cast<const u8 *>(&gdata);
        bytes.insert(bytes.end(), g, g + sizeof(gdata));
        const u8 *b = reinterpret_cast<const u8 *>(&body);
        std::vector<u8> padded(len, 0);
        memcpy(padded.data(), b, std::min<size_t>(len, sizeof(Body)));
        bytes.insert(bytes.end(), padded.begin(), padded.end());
        status()->data_length = (u32)(bytes.size() - sizeof(acpi_generic_status));
        return *this;
    }
};

const guid_le UNKNOWN_SECTION = GUID_LE(0x01234567, 0x89AB, 0xCDEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF);

cper_sec_proc_generic proc_body()
{
    cper_sec_proc_generic p{};
    p.validation_bits = 0x1fff;
    p.proc_type = 0;
    p.proc_isa = 2;
    p.proc_error_type = 0x05; // cache, bus
    p.operation = 1;
    p.flags = 0x0a; // precise IP, corrected
    p.level = 2;
    p.cpu_version = 0x306a9;
    p.proc_id = 3;
    p.target_addr = 0x1000;
    p.requestor_id = 0x11;
    p.responder_id = 0x22;
    p.ip = 0xc0100000;
    return p;
}

cper_sec_mem_err mem_body(u8 type)
{
    cper_sec_mem_err m{};
    m.validation_bits = CPER_MEM_VALID_ERROR_STATUS | CPER_MEM_VALID_PA | CPER_MEM_VALID_PA_MASK |
                        CPER_MEM_VALID_NODE | CPER_MEM_VALID_ERROR_TYPE;
    m.error_status = 0x400;
    m.physical_addr = 0x12345000;
    m.physical_addr_mask = 0xfffffffffffff000ull;
    m.node = 1;
    m.error_type = type;
    return m;
}

cper_sec_pcie pcie_body(u32 port_type)
{
    cper_sec_pcie p{};
    p.validation_bits = 0x3f;
    p.port_type = port_type;
    p.version.major = 2;
    p.version.minor = 1;
    p.command = 0x0547;
    p.status = 0x0010;
    p.device_id.vendor_id = 0x8086;
    p.device_id.device_id = 0x29c0;
    p.device_id.class_code[0] = 0x06;
    p.device_id.class_code[1] = 0x04;
    p.device_id.class_code[2] = 0x00;
    p.device_id.function = 1;
    p.device_id.device = 0x1c;
    p.device_id.segment = 0;
    p.device_id.bus = 0;
    p.device_id.secondary_bus = 2;
    p.device_id.slot = 5 << 3;
    p.serial_number.lower = 0xabcd;
    p.serial_number.upper = 0x1234;
    p.bridge.secondary_status = 0x2000;
    p.bridge.control = 0x0003;
    return p;
}

struct print_case {
    const char *name;
    block blk;
    std::vector<std::string> lines; // in order, each whole
    std::vector<std::string> absent;
};

std::vector<print_case> print_cases()
{
    std::vector<print_case> cases;
    cases.push_back({"processor, every field",
                     block().severity(CPER_SEV_RECOVERABLE).entry(CPER_SEC_PROC_GENERIC, CPER_SEV_RECOVERABLE,
                                                                  proc_body()),
                     {"P:event severity: recoverable\n", "P: Error 0, type: recoverable\n",
                      "P: section_type: general processor error\n", "P:  processor_type: 0, IA32/X64\n",
                      "P:  processor_isa: 2, X64\n", "P:  error_type: 0x05\n", "P:  cache error, bus error\n",
                      "P:  operation: 1, data read\n", "P:  flags: 0x0a\n", "P:  precise IP, corrected\n",
                      "P:  level: 2\n", "P:  version_info: 0x00000000000306a9\n",
                      "P:  processor_id: 0x0000000000000003\n", "P:  target_address: 0x0000000000001000\n",
                      "P:  requestor_id: 0x0000000000000011\n", "P:  responder_id: 0x0000000000000022\n",
                      "P:  IP: 0x00000000c0100000\n"},
                     {"corrected by h/w"}});
    cases.push_back({"corrected memory error, debug fields stay quiet",
                     block().severity(CPER_SEV_CORRECTED).entry(CPER_SEC_PLATFORM_MEM, CPER_SEV_CORRECTED,
                                                                mem_body(2)),
                     {"P:It has been corrected by h/w and requires no further action\n",
                      "P:event severity: corrected\n", "P: Error 0, type: corrected\n",
                      "P: section_type: memory error\n", "P:  error_status: 0x0000000000000400\n",
                      "P:  physical_address: 0x0000000012345000\n",
                      "P:  physical_address_mask: 0xfffffffffffff000\n", "P:  error_type: 2, single-bit ECC\n"},
                     {"node: "}});
    cases.push_back({"memory error type 16 and severity 7 are unknown",
                     block().severity(7).entry(CPER_SEC_PLATFORM_MEM, 7, mem_body(16)),
                     {"P:event severity: unknown\n", "P: Error 0, type: unknown\n", "P:  error_type: 16, unknown\n"},
                     {}});
    cases.push_back({"memory body of 79 bytes is too short",
                     block().severity(CPER_SEV_FATAL).entry(CPER_SEC_PLATFORM_MEM, CPER_SEV_FATAL, mem_body(3), 79),
                     {"P: section_type: memory error\n", "[Firmware Warn]: error section length is too small\n"},
                     {"physical_address"}});
    cases.push_back({"PCI Express, port type 2 unknown",
                     block().severity(CPER_SEV_FATAL).entry(CPER_SEC_PCIE, CPER_SEV_FATAL, pcie_body(2)),
                     {"P: section_type: PCIe error\n", "P:  port_type: 2, unknown\n", "P:  version: 2.1\n",
                      "P:  command: 0x0547, status: 0x0010\n", "P:  device_id: 0000:00:1c.1\n", "P:  slot: 5\n",
                      "P:  secondary_bus: 0x02\n", "P:  vendor_id: 0x8086, device_id: 0x29c0\n",
                      "P:  class_code: 060400\n", "P:  serial number: 0xabcd, 0x1234\n",
                      "P:  bridge: secondary_status: 0x2000, control: 0x0003\n"},
                     {}});
    cases.push_back({"PCI Express root port",
                     block().severity(CPER_SEV_FATAL).entry(CPER_SEC_PCIE, CPER_SEV_FATAL, pcie_body(4)),
                     {"P:  port_type: 4, root port\n"},
                     {}});
    cases.push_back({"unknown section with FRU id and text, two entries numbered",
                     block()
                         .severity(CPER_SEV_INFORMATIONAL)
                         .entry(UNKNOWN_SECTION, CPER_SEV_INFORMATIONAL, u64{7}, 8,
                                ACPI_HEST_GEN_VALID_FRU_ID | ACPI_HEST_GEN_VALID_FRU_STRING,
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ")
                         .entry(CPER_SEC_PROC_GENERIC, CPER_SEV_CORRECTED, u64{0}, 8),
                     // The host's printk formats with the C library, which
                     // knows no %pUl: the GUID text itself is checked in
                     // the kernel suite.
                     {"P:event severity: info\n", "P: Error 0, type: info\n", "P: fru_id: ",
                      "P: fru_text: ABCDEFGHIJKLMNOPQRST\n", "P: section type: unknown, ",
                      "P: Error 1, type: corrected\n", "P: section_type: general processor error\n",
                      "[Firmware Warn]: error section length is too small\n"},
                     {"UVWXYZ"}});
    return cases;
}

TEST(ApeiCper, BlocksPrintTheirLines)
{
    for (print_case &c : print_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(cper_estatus_check(c.blk.status()), 0);
        host_printk_log().clear();
        cper_estatus_print("P:", c.blk.status());
        const std::string text = host_printk_text();
        size_t at = 0;
        for (const std::string &line : c.lines) {
            const size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "in:\n" << text;
            if (found != std::string::npos)
                at = found + line.size();
        }
        for (const std::string &s : c.absent)
            EXPECT_EQ(text.find(s), std::string::npos) << s;
    }
}

struct check_case {
    const char *name;
    u32 data_length;
    u32 raw_offset;
    u32 raw_length;
    std::vector<u32> entry_lengths; // error_data_length of each entry
    int header;
    int full;
};

TEST(ApeiCper, StatusBlockChecks)
{
    const check_case cases[] = {
        {"empty, no raw data", 0, 0, 0, {}, 0, 0},
        {"data length 63", 63, 0, 0, {}, -EINVAL, -EINVAL},
        {"one entry whose body is 1 byte past the data", 64, 0, 0, {1}, 0, -EINVAL},
        {"one entry exactly", 64 + 16, 0, 0, {16}, 0, 0},
        {"10 bytes over at the end", 64 + 16 + 10, 0, 0, {16}, 0, -EINVAL},
        {"two entries", 2 * 64 + 8 + 4, 0, 0, {8, 4}, 0, 0},
        {"raw data overlapping the entries", 64, 20 + 63, 4, {0}, -EINVAL, -EINVAL},
        {"raw data after the entries", 64, 20 + 64, 4, {0}, 0, 0},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> bytes(sizeof(acpi_generic_status) + 512, 0);
        auto *st = reinterpret_cast<acpi_generic_status *>(bytes.data());
        st->data_length = c.data_length;
        st->raw_data_offset = c.raw_offset;
        st->raw_data_length = c.raw_length;
        size_t off = sizeof(acpi_generic_status);
        for (u32 len : c.entry_lengths) {
            reinterpret_cast<acpi_generic_data *>(bytes.data() + off)->error_data_length = len;
            off += sizeof(acpi_generic_data) + len;
        }
        EXPECT_EQ(cper_estatus_check_header(st), c.header);
        EXPECT_EQ(cper_estatus_check(st), c.full);
    }
}

// An unchecked block whose entry claims more than the data holds prints
// no section past its end.
TEST(ApeiCper, PrintStopsAtAnEntryThatOverruns)
{
    block b;
    b.severity(CPER_SEV_FATAL).entry(UNKNOWN_SECTION, CPER_SEV_FATAL, u64{0}, 8);
    reinterpret_cast<acpi_generic_data *>(b.bytes.data() + sizeof(acpi_generic_status))->error_data_length =
        0x10000;
    host_printk_log().clear();
    cper_estatus_print("P:", b.status());
    EXPECT_TRUE(host_printk_logged("P:event severity: fatal\n"));
    EXPECT_FALSE(host_printk_logged("Error 0"));
}

TEST(ApeiCper, BitNamesWrapAt80Columns)
{
    static const char *const names[] = {
        "first name that is rather long indeed", "", "second name, also long enough", "third one",
        "fourth",
    };
    host_printk_log().clear();
    cper_print_bits("PFX ", 0x1f, names, 5);
    EXPECT_EQ(host_printk_text(), "PFX first name that is rather long indeed, second name, also long enough\n"
                                  "PFX third one, fourth\n");
    host_printk_log().clear();
    // Bits beyond the table are not named.
    cper_print_bits("", 0x40 | 0x8, names, 5);
    EXPECT_EQ(host_printk_text(), "third one\n");
    host_printk_log().clear();
    cper_print_bits("", 0x2, names, 5);
    EXPECT_EQ(host_printk_text(), "");
}

TEST(ApeiCper, RecordIdsCountUpUnderOneSeed)
{
    const u64 a = cper_next_record_id();
    const u64 b = cper_next_record_id();
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(a >> 32, b >> 32);
}

} // namespace

} // namespace apei_cper_testing
