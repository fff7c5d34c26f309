// Machine-check records in the error-record store, across a reboot, on
// QEMU's acpi-erst device over a file.  "xcpu_mce_apei_write" stores one
// machine-check record and one 288-byte record of the persistent store
// (same creator, another section type); "xcpu_mce_apei_read", booted next
// on the same file, must get the machine-check record back first, erase
// it, and leave the other record where it was.
#include <tovix/acpi/apei.h>
#include <tovix/acpi/cper.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/mce.h>

namespace {

const guid_le CREATOR = GUID_LE(0x75A574E3, 0x5052, 0x4B29, 0x8A, 0x8E, 0xBE, 0x2C, 0x64, 0x90, 0xB8, 0x9D);
const guid_le SECTION_DMESG = GUID_LE(0xC197E04E, 0xD545, 0x4A70, 0x9C, 0x17, 0xA5, 0x54, 0x94, 0x19, 0xEB, 0x12);
constexpr u64 STATUS = 0xb200000000000000ULL;
constexpr u64 ADDR = 0x1234000ULL;

struct __attribute__((packed)) foreign_record {
    cper_record_header hdr;
    cper_section_descriptor sec;
    u8 text[88];
};
static_assert(sizeof(foreign_record) == 288);

void fill_mce(mce *m)
{
    memset(m, 0, sizeof(*m));
    m->status = STATUS;
    m->addr = ADDR;
    m->mcgstatus = 0x5;
    m->bank = 4;
    m->cpu = 1;
    m->extcpu = 1;
}

u64 foreign_id;

// A persistent-store record that happens to be 288 bytes long.
int store_foreign(u64 *id)
{
    foreign_record r;
    memset(&r, 0, sizeof(r));
    memcpy(r.hdr.signature, CPER_SIG_RECORD, CPER_SIG_SIZE);
    r.hdr.revision = 0x0100;
    r.hdr.signature_end = CPER_SIG_END;
    r.hdr.section_count = 1;
    r.hdr.error_severity = CPER_SEV_FATAL;
    r.hdr.record_length = sizeof(r);
    r.hdr.creator_id = CREATOR;
    r.hdr.record_id = cper_next_record_id();
    r.sec.section_offset = 200;
    r.sec.section_length = 88;
    r.sec.flags = CPER_SEC_PRIMARY;
    r.sec.section_type = SECTION_DMESG;
    memset(r.text, 'k', sizeof(r.text));
    *id = r.hdr.record_id;
    return erst_write(&r.hdr);
}

void store_records(ktest *t)
{
    // The foreign record goes first, so a reader that took any 288-byte
    // record with this creator would hand it out before ours.
    KT_EXPECT_EQ(t, store_foreign(&foreign_id), 0);
    mce m;
    fill_mce(&m);
    KT_EXPECT_EQ(t, apei_write_mce(&m), 0);
    KT_EXPECT_EQ(t, apei_check_mce(), 2);
    pr_info("mce_apei: stored records, foreign 0x%llx\n", (unsigned long long)foreign_id);
}

bool find_record(u64 want)
{
    int pos;
    if (erst_get_record_id_begin(&pos))
        return false;
    bool found = false;
    for (;;) {
        u64 id;
        if (erst_get_record_id_next(&pos, &id) || id == APEI_ERST_INVALID_RECORD_ID)
            break;
        if (id == want)
            found = true;
    }
    erst_get_record_id_end();
    return found;
}

void read_back_and_erase(ktest *t)
{
    mce m;
    memset(&m, 0xee, sizeof(m));
    u64 id = 0;
    KT_EXPECT_EQ(t, apei_read_mce(&m, &id), (ssize_t)sizeof(mce));
    KT_EXPECT_EQ(t, m.status, STATUS);
    KT_EXPECT_EQ(t, m.addr, ADDR);
    KT_EXPECT_EQ(t, m.bank, 4);
    KT_EXPECT_EQ(t, m.extcpu, 1);
    KT_EXPECT_EQ(t, apei_clear_mce(id), 0);

    // Nothing of ours is left; the foreign record stays, whole.
    u64 id2 = 0;
    KT_EXPECT_EQ(t, apei_read_mce(&m, &id2), 0);
    KT_EXPECT_EQ(t, apei_check_mce(), 1);
    int pos;
    KT_EXPECT_EQ(t, erst_get_record_id_begin(&pos), 0);
    u64 left = APEI_ERST_INVALID_RECORD_ID;
    KT_EXPECT_EQ(t, erst_get_record_id_next(&pos, &left), 0);
    erst_get_record_id_end();
    foreign_record r;
    KT_EXPECT_EQ(t, erst_read(left, &r.hdr, sizeof(r)), (ssize_t)sizeof(r));
    KT_EXPECT(t, guid_le_equal(r.sec.section_type.b, SECTION_DMESG));
    KT_EXPECT_EQ(t, r.text[87], 'k');
    KT_EXPECT(t, !find_record(id));
    pr_info("mce_apei: read back 0x%llx, left 0x%llx\n", (unsigned long long)id, (unsigned long long)left);
    KT_EXPECT_EQ(t, apei_clear_mce(left), 0);
}

// With the store switched off, reading says so and /dev/mcelog's reader
// takes that as an empty store.
void disabled_store(ktest *t)
{
    int saved = erst_disable;
    erst_disable = 1;
    mce m;
    u64 id;
    KT_EXPECT_EQ(t, apei_read_mce(&m, &id), -ENODEV);
    erst_disable = saved;
}

} // namespace

KTEST_SUITE(xcpu_mce_apei_write, KTEST_CASE(store_records));
KTEST_SUITE(xcpu_mce_apei_read, KTEST_CASE(read_back_and_erase), KTEST_CASE(disabled_store));
