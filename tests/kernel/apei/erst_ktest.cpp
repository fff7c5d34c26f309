// The error record store on QEMU's acpi-erst device, whose storage is a
// file: "apei_erst_write" stores a record (and checks the record API's
// answers within one boot, and the persistent store's backend on top of
// it); "apei_erst_read", in a later boot on the same file, finds it by
// walking the identifiers and reads it back whole.
#include <tovix/acpi/apei.h>
#include <tovix/acpi/cper.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/pstore.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "../../../fs/pstore/internal.h"

extern "C" void (*erst_ktest_read_hook)(void *window, u64 size);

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


// One pass of the persistent store's read-out over the backend: how many
// records it hands out, each checked against the one the case wrote.
int backend_read_out(ktest *t, u64 id, const char *text, size_t len)
{
    KT_EXPECT_EQ(t, psinfo->open(psinfo), 0);
    int found = 0;
    for (int guard = 0; guard < 16; guard++) {
        u64 rid = 0;
        enum pstore_type_id type = PSTORE_TYPE_UNKNOWN;
        int count = 0;
        struct timespec time = {};
        char *buf = nullptr;
        bool compressed = true;
        const ssize_t size = psinfo->read(&rid, &type, &count, &time, &buf, &compressed, psinfo);
        if (size <= 0)
            break;
        found++;
        KT_EXPECT_EQ(t, rid, id);
        KT_EXPECT_EQ(t, type, PSTORE_TYPE_DMESG);
        KT_EXPECT(t, !compressed);
        KT_EXPECT_EQ(t, size, len);
        KT_EXPECT(t, time.tv_sec != 0);
        if (buf && size == (ssize_t)len)
            KT_EXPECT_EQ(t, memcmp(buf, text, len), 0);
        kfree(buf);
    }
    psinfo->close(psinfo);
    return found;
}

// The store registered as the persistent store's backend, with the
// headers built in front of its buffer: acpi-erst's 8192-byte window
// leaves 7992 bytes of data, and a staging buffer of 7992 * 100 / 45.
void pstore_backend_on_the_store(ktest *t)
{
    KT_EXPECT(t, psinfo != nullptr);
    if (!psinfo)
        return;
    KT_EXPECT_STREQ(t, psinfo->name, "erst");
    KT_EXPECT_EQ(t, psinfo->bufsize, 7992);
    KT_EXPECT_EQ(t, big_oops_buf_sz, 17760);
    const ssize_t before = erst_get_record_count();

    // Only kernel-log and machine-check records have a section type.
    u64 id = 0;
    memcpy(psinfo->buf, "console", 7);
    KT_EXPECT_EQ(t, psinfo->write(PSTORE_TYPE_CONSOLE, KMSG_DUMP_OOPS, &id, 1, 1, false, 7, psinfo), -EINVAL);
    KT_EXPECT_EQ(t, psinfo->write(PSTORE_TYPE_FTRACE, KMSG_DUMP_OOPS, &id, 1, 1, false, 7, psinfo), -EINVAL);
    KT_EXPECT_EQ(t, erst_get_record_count(), before);

    static const char text[] = "Oops#9 Part1\npstore backend record\n";
    const size_t len = sizeof(text) - 1;
    memcpy(psinfo->buf, text, len);
    KT_EXPECT_EQ(t, psinfo->write(PSTORE_TYPE_DMESG, KMSG_DUMP_OOPS, &id, 1, 9, false, len, psinfo), 0);
    KT_EXPECT_EQ(t, erst_get_record_count(), before + 1);

    // The walk meets this suite's own record too (another creator): the
    // backend passes over it and hands out its own alone.
    KT_EXPECT_EQ(t, backend_read_out(t, id, text, len), 1);

    struct timespec none = {};
    KT_EXPECT_EQ(t, psinfo->erase(PSTORE_TYPE_DMESG, id, 9, none, psinfo), 0);
    KT_EXPECT_EQ(t, erst_get_record_count(), before);
}

// Firmware that leaves a record length above the window in it: the
// read refuses the record and copies nothing, and the backend's read-out
// hands out nothing of it.
void window_longer_by_one(void *window, u64 size)
{
    static_cast<cper_record_header *>(window)->record_length = (u32)size + 1;
}

void record_longer_than_the_window_is_corrupt(ktest *t)
{
    KT_EXPECT_EQ(t, erst_disable, 0);
    if (erst_disable || !psinfo)
        return;
    static const char text[] = "Oops#10 Part1\nfirmware garbles this one\n";
    const size_t len = sizeof(text) - 1;
    memcpy(psinfo->buf, text, len);
    u64 id = 0;
    KT_EXPECT_EQ(t, psinfo->write(PSTORE_TYPE_DMESG, KMSG_DUMP_OOPS, &id, 1, 10, false, len, psinfo), 0);

    // Room for far more than the window: only the length check stops a copy.
    constexpr size_t big = 0x6000;
    u8 *buf = static_cast<u8 *>(kmalloc(big, GFP_KERNEL_CTX));
    if (buf) {
        memset(buf, 0xee, big);
        erst_ktest_read_hook = window_longer_by_one;
        KT_EXPECT_EQ(t, erst_read(id, reinterpret_cast<cper_record_header *>(buf), big), -EIO);
        erst_ktest_read_hook = nullptr;
        u32 touched = 0;
        for (size_t i = 0; i < big; i++)
            touched += buf[i] != 0xee;
        KT_EXPECT_EQ(t, touched, 0);
        kfree(buf);
    }

    erst_ktest_read_hook = window_longer_by_one;
    KT_EXPECT_EQ(t, backend_read_out(t, id, text, len), 0);
    erst_ktest_read_hook = nullptr;

    struct timespec none = {};
    KT_EXPECT_EQ(t, psinfo->erase(PSTORE_TYPE_DMESG, id, 10, none, psinfo), 0);
}

} // namespace

KTEST_SUITE(apei_erst_write, KTEST_CASE(write_then_read_in_one_boot), KTEST_CASE(pstore_backend_on_the_store),
            KTEST_CASE(record_longer_than_the_window_is_corrupt));
KTEST_SUITE(apei_erst_read, KTEST_CASE(record_of_the_earlier_boot_reads_back));
