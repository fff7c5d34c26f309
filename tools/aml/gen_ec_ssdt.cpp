// Writes the SSDT of the embedded controller's boot test: a PNP0C09
// device at the usual ports 0x62/0x66 on GPE 0x0F with an EmbeddedControl
// region, methods that read and write it, and an event method _Q50 that
// counts its runs in \TQ50.  QEMU has no EC behind those ports; the test
// puts a model of one behind the controller's operations.
#include <cstdio>
#include <fstream>

#include "aml_builder.h"

int main(int argc, char **argv)
{
    using namespace aml;
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT-FILE\n", argv[0]);
        return 2;
    }
    auto io = [](uint16_t port) {
        return bytes{0x47, 0x01, (uint8_t)port, (uint8_t)(port >> 8), (uint8_t)port, (uint8_t)(port >> 8), 0x01, 0x01};
    };
    bytes crs = cat({io(0x62), io(0x66), {0x79, 0x00}});
    bytes dev = device("TEC0", cat({
        name("_HID", eisa_id("PNP0C09")),
        name("_CRS", buffer(crs)),
        name("_GPE", integer(0x0F)),
        op_region("ECOR", 3, zero(), integer(0x100)),
        field("ECOR", 0x01, {{"", 0x80 * 8}, {"TEMP", 8}, {"FAN0", 8}}),
        field("ECOR", 0x02, {{"", 0x90 * 8}, {"WIDE", 16}}),
        method("RDTP", 0, true, ret(ref("TEMP"))),
        method("WRFN", 1, true, store(arg(0), ref("FAN0"))),
        method("RDWD", 0, true, ret(ref("WIDE"))),
        method("_Q50", 0, true, increment(ref("\\TQ50"))),
    }));
    bytes t = table("SSDT", 2, cat({name("\\TQ50", zero()), scope("\\_SB", dev)}), "ECTEST");
    std::ofstream f(argv[1], std::ios::binary);
    f.write(reinterpret_cast<const char *>(t.data()), (std::streamsize)t.size());
    return f ? 0 : 1;
}
