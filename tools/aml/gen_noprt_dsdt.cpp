// Writes an initial RAM disk (uncompressed newc) that replaces QEMU pc's
// DSDT with one whose PCI root has no _PRT: the host bridge \_SB.PCI0
// with its bus range and windows, nothing else.  A function's interrupt
// then has no routing entry on any bridge, and the kernel falls back to
// the line the BIOS wrote.  The table keeps QEMU's OEM table ID so the
// RAM-disk override picks it for the machine's own DSDT.
#include <cstdio>
#include <fstream>
#include <string>

#include "aml_builder.h"

namespace {

using namespace aml;

bytes noprt_dsdt()
{
    constexpr uint8_t producer_fixed = 0x0C; // minimum and maximum fixed
    bytes crs = resource_template({
        word_address(2, producer_fixed, 0x00, 0x0000, 0x00FF),
        io_descriptor(0x0CF8, 0x0CF8, 0x01, 0x08),
        word_address(1, producer_fixed, 0x03, 0x0000, 0x0CF7),
        word_address(1, producer_fixed, 0x03, 0x0D00, 0xFFFF),
        dword_address(0, producer_fixed, 0x03, 0x000A0000, 0x000BFFFF),
        dword_address(0, producer_fixed, 0x01, 0xC0000000, 0xFEBFFFFF),
    });
    bytes pci0 = device("PCI0", body({name("_HID", eisa_id("PNP0A03")), name("_ADR", zero()),
                                      name("_UID", zero()), name("_BBN", zero()), name("_CRS", crs)}));
    return table("DSDT", 1, cat({scope("\\_SB", pci0), name("\\_S5", package({zero(), zero(), zero(), zero()}))}),
                 "BXPC");
}

void newc(std::string &out, const std::string &name, const bytes *data, unsigned int ino)
{
    char head[111];
    unsigned int mode = data ? 0100644 : 040755;
    size_t size = data ? data->size() : 0;
    snprintf(head, sizeof head, "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", ino, mode, 0u, 0u,
             1u, 0u, size, 0u, 0u, 0u, 0u, name.size() + 1, 0u);
    out += head;
    out += name;
    out.push_back('\0');
    out.resize((out.size() + 3) & ~size_t{3}, '\0');
    if (data)
        out.append(data->begin(), data->end());
    out.resize((out.size() + 3) & ~size_t{3}, '\0');
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT.cpio\n", argv[0]);
        return 2;
    }
    bytes dsdt = noprt_dsdt();
    std::string out;
    unsigned int ino = 1;
    for (const char *dir : {"kernel", "kernel/firmware", "kernel/firmware/acpi"})
        newc(out, dir, nullptr, ino++);
    newc(out, "kernel/firmware/acpi/dsdt.aml", &dsdt, ino++);
    newc(out, "TRAILER!!!", nullptr, 0);
    out.resize((out.size() + 511) & ~size_t{511}, '\0');
    std::ofstream f(argv[1], std::ios::binary);
    f.write(out.data(), (std::streamsize)out.size());
    if (!f) {
        fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
