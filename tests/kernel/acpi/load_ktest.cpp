// Definition blocks the AML loads at run time (the SSDT from
// gen_load_ssdt beside the machine's tables): the loaded objects join the
// namespace, the table is among the kit's tables as the next SSDT and
// shows in /sys/firmware/acpi/tables/dynamic byte for byte; a block with a
// bad checksum is refused and leaves no trace.
#include <tovix/acpi.h>
#include <tovix/acpi_bus.h>
#include <tovix/ktest.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "../fs/sysfs_mount.h"

namespace {

constexpr size_t BUF = 4096;

// SSDTs installed now.
u32 ssdt_count()
{
    u32 n = 0;
    acpi_table_header h;
    while (acpi_get_table_header("SSDT", n + 1, &h) == AE_OK)
        n++;
    return n;
}

void dynamic_path(char *buf, size_t size, u32 instance)
{
    snprintf(buf, size, "firmware/acpi/tables/dynamic/SSDT%u", instance);
}

u32 boot_ssdts;

void load_from_buffer(ktest *t)
{
    boot_ssdts = ssdt_count();
    KT_EXPECT(t, boot_ssdts >= 1);
    acpi_handle h = nullptr;
    KT_EXPECT(t, ACPI_FAILURE(acpi_get_handle(nullptr, "\\TLDX", &h)));

    unsigned long long ddb = ~0ull;
    KT_EXPECT_EQ(t, acpi_evaluate_integer(nullptr, const_cast<char *>("\\TLDM"), nullptr, &ddb), AE_OK);
    unsigned long long v = 0;
    KT_EXPECT_EQ(t, acpi_evaluate_integer(nullptr, const_cast<char *>("\\TLDX"), nullptr, &v), AE_OK);
    KT_EXPECT_EQ(t, v, 0x4F4Bull);
    KT_EXPECT_EQ(t, acpi_evaluate_integer(nullptr, const_cast<char *>("\\TLDF"), nullptr, &v), AE_OK);
    KT_EXPECT_EQ(t, v, 7ull);

    // The next SSDT instance is the loaded block.
    KT_EXPECT_EQ(t, ssdt_count(), boot_ssdts + 1);
    acpi_table_header *table = nullptr;
    KT_EXPECT_EQ(t, acpi_get_table("SSDT", boot_ssdts + 1, &table), AE_OK);
    if (!table)
        return;
    KT_EXPECT(t, !memcmp(table->oem_table_id, "TLDINNER", 8));

    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL_CTX));
    if (sys.mnt && buf) {
        char path[64];
        dynamic_path(path, sizeof(path), boot_ssdts + 1);
        umode_t mode = 0;
        ssize_t n = sys.read(path, buf, BUF, &mode);
        KT_EXPECT_EQ(t, n, (ssize_t)table->length);
        KT_EXPECT_EQ(t, mode, (umode_t)0400);
        if (n == (ssize_t)table->length && memcmp(buf, table, table->length))
            ktest_fail(t, __FILE__, __LINE__, "%s differs from the loaded table", path);
        // The boot tables stay where they were.
        KT_EXPECT(t, sys.exists(boot_ssdts > 1 ? "firmware/acpi/tables/SSDT1" : "firmware/acpi/tables/SSDT"));
        dynamic_path(path, sizeof(path), boot_ssdts);
        KT_EXPECT(t, !sys.exists(path));
    }
    kfree(buf);
    acpi_put_table(table);
}

void bad_checksum_refused(ktest *t)
{
    u32 before = ssdt_count();
    unsigned long long ddb = 0;
    KT_EXPECT_EQ(t, acpi_evaluate_integer(nullptr, const_cast<char *>("\\TLDC"), nullptr, &ddb), AE_BAD_CHECKSUM);
    KT_EXPECT_EQ(t, ssdt_count(), before);
    sysfs_mount sys;
    char path[64];
    dynamic_path(path, sizeof(path), before + 1);
    KT_EXPECT(t, sys.mnt && !sys.exists(path));
}

} // namespace

KTEST_SUITE(acpi_load, KTEST_CASE(load_from_buffer), KTEST_CASE(bad_checksum_refused));
