// Generic hardware error sources against a generated HEST with one polled
// source (tools/aml/apei_tables.cpp): this suite plays firmware.  It
// writes a status block into the reserved window, points the source's
// register at it, and waits for the poll to print, de-duplicate and clear
// it; a block longer than the source allows is refused and cleared
// unprinted.  The boot gives the window with memmap= and the table with
// -acpitable.
#include <tovix/acpi/apei.h>
#include <tovix/acpi/ghes.h>
#include <tovix/io.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/string.h>
#include <tovix/timer.h>

#include "../capture.h"

namespace {

acpi_hest_generic *found;

int find_polled(acpi_hest_header *h, void *)
{
    if (h->type != ACPI_HEST_TYPE_GENERIC_ERROR)
        return 0;
    auto *g = reinterpret_cast<acpi_hest_generic *>(h);
    if (g->notify.type == ACPI_HEST_NOTIFY_POLLED)
        found = g;
    return 0;
}

// The window: register at its start, status block one page on.
struct window {
    u64 *reg = nullptr;
    u8 *block = nullptr;
    u64 block_phys = 0;

    bool map(ktest *t)
    {
        found = nullptr;
        KT_EXPECT_EQ(t, apei_hest_parse(find_polled, nullptr), 0);
        if (!found) {
            ktest_fail(t, __FILE__, __LINE__, "no polled generic source in the HEST");
            return false;
        }
        const u64 reg_phys = found->error_status_address.address;
        block_phys = reg_phys + PAGE_SIZE;
        reg = static_cast<u64 *>((void *)ioremap_cache((resource_size_t)reg_phys, 8));
        block = static_cast<u8 *>((void *)ioremap_cache((resource_size_t)block_phys, PAGE_SIZE));
        KT_EXPECT(t, reg && block);
        return reg && block;
    }
    ~window()
    {
        if (reg)
            iounmap(reg);
        if (block)
            iounmap(block);
    }

    auto *status() { return reinterpret_cast<volatile acpi_generic_status *>(block); }

    // Reports the block, then waits for the driver to clear it: a few
    // poll intervals normally, far longer allowed for a loaded host.
    bool report_and_wait(ktest *t)
    {
        *reg = block_phys;
        for (int i = 0; i < 6000 && status()->block_status; i++)
            msleep(10);
        KT_EXPECT_EQ(t, status()->block_status, 0);
        return status()->block_status == 0;
    }
};

// A corrected memory error at a fixed address.
u32 fill_memory_error(u8 *block)
{
    memset(block, 0, PAGE_SIZE);
    auto *st = reinterpret_cast<acpi_generic_status *>(block);
    auto *gdata = reinterpret_cast<acpi_generic_data *>(st + 1);
    auto *mem = reinterpret_cast<cper_sec_mem_err *>(gdata + 1);
    const guid_le mem_type = CPER_SEC_PLATFORM_MEM;
    memcpy(gdata->section_type, mem_type.b, 16);
    gdata->error_severity = CPER_SEV_CORRECTED;
    gdata->error_data_length = sizeof(*mem);
    gdata->validation_bits = ACPI_HEST_GEN_VALID_FRU_STRING;
    memcpy(gdata->fru_text, "DIMM_A1", 7);
    mem->validation_bits = CPER_MEM_VALID_PA | CPER_MEM_VALID_ERROR_TYPE;
    mem->physical_addr = 0x01234000;
    mem->error_type = 2;
    st->data_length = sizeof(*gdata) + sizeof(*mem);
    st->error_severity = CPER_SEV_CORRECTED;
    st->block_status = 1;
    return sizeof(*st) + st->data_length;
}

void polled_block_is_printed_once_and_cleared(ktest *t)
{
    window w;
    if (!w.map(t))
        return;
    {
        ktest_util::capture cap;
        fill_memory_error(w.block);
        w.report_and_wait(t);
        const char *text = cap.finish();
        KT_EXPECT(t, strstr(text, "[Hardware Error]: Hardware error from APEI Generic Hardware Error Source: 1\n"));
        KT_EXPECT(t, strstr(text, "[Hardware Error]: It has been corrected by h/w and requires no further action\n"));
        KT_EXPECT(t, strstr(text, "[Hardware Error]:  Error 0, type: corrected\n"));
        KT_EXPECT(t, strstr(text, "[Hardware Error]:  fru_text: DIMM_A1\n"));
        KT_EXPECT(t, strstr(text, "[Hardware Error]:  section_type: memory error\n"));
        KT_EXPECT(t, strstr(text, "[Hardware Error]:   physical_address: 0x0000000001234000\n"));
        KT_EXPECT(t, strstr(text, "[Hardware Error]:   error_type: 2, single-bit ECC\n"));
    }
    // The same block again within 10 s: cleared, not printed.
    {
        ktest_util::capture cap;
        fill_memory_error(w.block);
        w.report_and_wait(t);
        KT_EXPECT(t, !strstr(cap.finish(), "Hardware error from APEI"));
    }
    *w.reg = 0;
}

void overlong_block_is_refused_and_cleared(ktest *t)
{
    window w;
    if (!w.map(t))
        return;
    ktest_util::capture cap;
    fill_memory_error(w.block);
    // Raw data claimed past the source's block length.
    w.status()->raw_data_offset = 0x100;
    w.status()->raw_data_length = found->error_block_length;
    w.report_and_wait(t);
    const char *text = cap.finish();
    KT_EXPECT(t, strstr(text, "[Firmware Warn]: GHES: Failed to read error status block!\n"));
    KT_EXPECT(t, !strstr(text, "Hardware error from APEI"));
    *w.reg = 0;
}

} // namespace

KTEST_SUITE(apei_ghes, KTEST_CASE(polled_block_is_printed_once_and_cleared),
            KTEST_CASE(overlong_block_is_refused_and_cleared));
