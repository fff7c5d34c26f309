// Writes the SSDT of the LPSS boot tests: low-power-subsystem controllers
// whose windows lie in RAM the kernel leaves alone (the reserve at
// 0x0E000000), so that their private registers are plain memory.  The
// first INT33C4 has a 4 KiB window and becomes INT33C4:00; the second has
// 2 KiB, too small for its clock register at 0x800.
#include <cstdio>
#include <fstream>

#include "aml_builder.h"

namespace {

using namespace aml;

// Memory32Fixed(ReadWrite, base, length).
bytes window(uint32_t base, uint32_t length)
{
    bytes d{0x86, 0x09, 0x00, 0x01};
    for (uint32_t v : {base, length})
        for (int i = 0; i < 4; i++)
            d.push_back((uint8_t)(v >> (8 * i)));
    return d;
}

bytes lpss_device(const char *path, const char *hid, uint32_t base, uint32_t length)
{
    return device(path, cat({
                            name("_HID", string(hid)),
                            name("_CRS", buffer(cat({window(base, length), {0x79, 0x00}}))),
                        }));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT-FILE\n", argv[0]);
        return 2;
    }
    constexpr uint32_t base = 0x0E000000;
    bytes devs = cat({
        lpss_device("UAR0", "INT33C4", base + 0x0000, 0x1000),
        lpss_device("UAR1", "INT33C4", base + 0x1000, 0x800),
        lpss_device("LPNO", "INT33C7", base + 0x2000, 0x1000),
        lpss_device("SDIO", "80860F14", base + 0x3000, 0x1000),
        lpss_device("I2C0", "80860F41", base + 0x4000, 0x1000),
        lpss_device("DMA0", "INTL9C60", base + 0x5000, 0x1000),
    });
    bytes t = table("SSDT", 2, scope("\\_SB", devs), "LPSSTEST");
    std::ofstream f(argv[1], std::ios::binary);
    f.write(reinterpret_cast<const char *>(t.data()), (std::streamsize)t.size());
    return f ? 0 : 1;
}
