// The error record store on QEMU's acpi-erst device, whose storage is a
// file: "apei_erst_write" stores a record (and checks the record API's
// answers within one boot); "apei_erst_read", in a later boot on the same
// file, finds it by walking the identifiers and reads it back whole.
#include <tovix/acpi/apei.h>
#include <tovix/acpi/cper.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

// Records of this suite carry their own creator, so that the reading boot
// tells them from anything else in the store.
const guid_le TEST_CREATOR = GUID_LE(0x7465766F, 0x5458, 0x4552, 0x53, 0x54, 0x2D, 0x41, 0x50, 0x45, 0x49, 0x31);
constexpr u32 PAYLOAD = 300;
constexpr u32 RECORD_LEN = sizeof(cper_record_header) + sizeof(cper_section_descriptor) + PAYLOAD;

u8 payload_byte(u32 i) { return (u8)(i * 7 + 3); }

cper_record_header *build_record(u64 id)
{
    auto *rcd = static_cast<cper_record_header *>(kzalloc(RECORD_LEN, GFP_KERNEL_CTX));
    if (!rcd)
        return nullptr;
    memcpy(rcd->signature, CPER_SIG_RECORD, CPER_SIG_SIZE);
    rcd->revision = 0x0100;
    rcd->signature_end = CPER_SIG_END;
    rcd->section_count = 1;
    rcd->error_severity = CPER_SEV_INFORMATIONAL;
    rcd->record_length = RECORD_LEN;
    rcd->creator_id = TEST_CREATOR;
    rcd->record_id = id;
    auto *sec = reinterpret_cast<cper_section_descriptor *>(rcd + 1);
    sec->section_offset = sizeof(*rcd) + sizeof(*sec);
    sec->section_length = PAYLOAD;
    sec->flags = CPER_SEC_PRIMARY;
    u8 *data = reinterpret_cast<u8 *>(sec + 1);
    for (u32 i = 0; i < PAYLOAD; i++)
        data[i] = payload_byte(i);
    return rcd;
}

bool is_test_record(const cper_record_header *r) { return !memcmp(&r->creator_id, &TEST_CREATOR, 16); }

// Every identifier in the store, through the cached walk.
int collect_ids(ktest *t, u64 *ids, int max)
{
    int pos, n = 0;
    KT_EXPECT_EQ(t, erst_get_record_id_begin(&pos), 0);
    for (;;) {
        u64 id;
        int rc = erst_get_record_id_next(&pos, &id);
        KT_EXPECT_EQ(t, rc, 0);
        if (rc || id == APEI_ERST_INVALID_RECORD_ID)
            break;
        if (n < max)
            ids[n++] = id;
    }
    erst_get_record_id_end();
    return n;
}

void write_then_read_in_one_boot(ktest *t)
{
    KT_EXPECT_EQ(t, erst_disable, 0);
    if (erst_disable)
        return;
    // A fresh store file: nothing in it yet.
    KT_EXPECT_EQ(t, erst_get_record_count(), 0);

    const u64 id = cper_next_record_id();
    cper_record_header *rcd = build_record(id);
    KT_EXPECT(t, rcd != nullptr);
    if (!rcd)
        return;
    KT_EXPECT_EQ(t, erst_write(rcd), 0);
    KT_EXPECT_EQ(t, erst_get_record_count(), 1);

    // A buffer too small gets the length and nothing copied.
    u8 small[16];
    memset(small, 0xee, sizeof(small));
    KT_EXPECT_EQ(t, erst_read(id, reinterpret_cast<cper_record_header *>(small), sizeof(small)), RECORD_LEN);
    KT_EXPECT_EQ(t, small[0], 0xee);

    auto *back = static_cast<cper_record_header *>(kzalloc(RECORD_LEN, GFP_KERNEL_CTX));
    KT_EXPECT_EQ(t, erst_read(id, back, RECORD_LEN), RECORD_LEN);
    KT_EXPECT(t, is_test_record(back));
    KT_EXPECT_EQ(t, memcmp(reinterpret_cast<u8 *>(back) + sizeof(cper_record_header),
                           reinterpret_cast<u8 *>(rcd) + sizeof(cper_record_header),
                           RECORD_LEN - sizeof(cper_record_header)),
                 0);
    // The store marks what it wrote: "ER" in the persistence information.
    KT_EXPECT_EQ(t, back->persistence_information & 0xffff, 0x5245u);

    u64 ids[8];
    KT_EXPECT_EQ(t, collect_ids(t, ids, 8), 1);
    KT_EXPECT_EQ(t, ids[0], id);

    // Refusals that never reach the firmware, and a missing record.
    memcpy(rcd->signature, "CPEX", 4);
    KT_EXPECT_EQ(t, erst_write(rcd), -EINVAL);
    memcpy(rcd->signature, CPER_SIG_RECORD, 4);
    rcd->record_length = 0x7fffffff;
    KT_EXPECT_EQ(t, erst_write(rcd), -EINVAL);
    KT_EXPECT_EQ(t, erst_read(id + 1000, back, RECORD_LEN), -ENOENT);
    KT_EXPECT_EQ(t, erst_get_record_count(), 1);
    printk(KERN_INFO "apei_erst: stored record %#llx\n", (unsigned long long)id);
    kfree(back);
    kfree(rcd);
}

void record_of_the_earlier_boot_reads_back(ktest *t)
{
    KT_EXPECT_EQ(t, erst_disable, 0);
    if (erst_disable)
        return;
    u64 ids[8];
    const int n = collect_ids(t, ids, 8);
    KT_EXPECT_EQ(t, n, 1);
    KT_EXPECT_EQ(t, erst_get_record_count(), 1);
    auto *back = static_cast<cper_record_header *>(kzalloc(RECORD_LEN, GFP_KERNEL_CTX));
    if (!back || n < 1) {
        kfree(back);
        return;
    }
    KT_EXPECT_EQ(t, erst_read(ids[0], back, RECORD_LEN), RECORD_LEN);
    KT_EXPECT(t, is_test_record(back));
    KT_EXPECT_EQ(t, back->record_id, ids[0]);
    const u8 *data = reinterpret_cast<const u8 *>(back) + sizeof(cper_record_header) +
                     sizeof(cper_section_descriptor);
    u32 bad = 0;
    for (u32 i = 0; i < PAYLOAD; i++)
        bad += data[i] != payload_byte(i);
    KT_EXPECT_EQ(t, bad, 0);
    printk(KERN_INFO "apei_erst: read back record %#llx\n", (unsigned long long)ids[0]);

    // Clearing empties the store, and the walk no longer sees it.
    KT_EXPECT_EQ(t, erst_clear(ids[0]), 0);
    KT_EXPECT_EQ(t, erst_get_record_count(), 0);
    KT_EXPECT_EQ(t, collect_ids(t, ids, 8), 0);
    KT_EXPECT_EQ(t, erst_clear(ids[0]), -ENOENT);
    kfree(back);
}

} // namespace

KTEST_SUITE(apei_erst_write, KTEST_CASE(write_then_read_in_one_boot));
KTEST_SUITE(apei_erst_read, KTEST_CASE(record_of_the_earlier_boot_reads_back));
