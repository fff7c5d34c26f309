// Writes the SSDT of the ACPI kit's connection suite: a device \_SB.KCN0
// with a GeneralPurposeIo region whose field list has a field before any
// Connection, an inline GpioIo connection of four pins with two fields,
// and a named GpioInt connection with one; and methods that read and
// write them.  No driver claims the device: the suite puts a recording
// handler on it.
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
    bytes io = gpio_io(0, "\\_SB.KCN0", {3, 4, 5, 6});
    bytes irq = gpio_int(1, 1, "\\_SB.KCN0", {0x1A});
    bytes dev = device("KCN0", cat({
        name("KIRQ", buffer(cat({irq, bytes{0x79, 0x00}}))),
        op_region("KGPR", 8, zero(), one()),
        field("KGPR", 0x01, {{"NONE", 1}, connection_buffer(io), {"PINA", 1}, {"PINB", 2},
                             connection_name("KIRQ"), {"EVT0", 1}}),
        method("RDB_", 0, false, ret(ref("PINB"))),
        method("WRA_", 1, false, store(arg(0), ref("PINA"))),
        method("RDE_", 0, false, ret(ref("EVT0"))),
        method("RDN_", 0, false, ret(ref("NONE"))),
    }));
    bytes t = table("SSDT", 2, scope("\\_SB", dev), "KITCONN");
    std::ofstream f(argv[1], std::ios::binary);
    f.write(reinterpret_cast<const char *>(t.data()), (std::streamsize)t.size());
    return f ? 0 : 1;
}
