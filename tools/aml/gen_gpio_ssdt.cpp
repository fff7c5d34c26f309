// Writes the SSDT of the GPIO boot suite: the test GPIO controller
// \_SB.GPO0 (TVXG0001, driven by the gpio_test module) with two _AEI
// events (edge pin 0x1A served by _E1A, level pin 0x1B left to _EVT), a
// GeneralPurposeIo region whose fields sit behind Connection terms, and a
// consumer \_SB.GPC0 (TVXC0001) with one GpioIo and one active-low GpioInt
// line.  A second controller \_SB.GPO1 (TVXG0002) has one _AEI event on a
// chip whose lines are not nested (its event gets a handler thread of its
// own; _E03 counts in \GE03), and a region read through pin 5.  The event
// methods leave their traces in root names: \GE1A counts _E1A's runs,
// \GEVC _EVT's and \GEVA holds _EVT's last argument.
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
    const std::string ctl = "\\_SB.GPO0";
    constexpr uint8_t EDGE = 1, LEVEL = 0, HIGH = 0, LOW = 1;
    constexpr uint8_t RESTRICT_NONE = 0, RESTRICT_INPUT = 1, RESTRICT_OUTPUT = 2;
    constexpr uint8_t GPIO_SPACE = 8;

    bytes controller = device("GPO0", cat({
        name("_HID", string("TVXG0001")),
        name("_UID", zero()),
        name("_CRS", resource_template({})),
        name("_AEI", resource_template({gpio_int(EDGE, HIGH, ctl, {0x1A}), gpio_int(LEVEL, HIGH, ctl, {0x1B})})),
        method("_E1A", 0, true, increment(ref("\\GE1A"))),
        method("_EVT", 1, true, cat({store(arg(0), ref("\\GEVA")), increment(ref("\\GEVC"))})),
        op_region("GPOR", GPIO_SPACE, zero(), one()),
        // ByteAcc, NoLock, Preserve.  Each connection's pins count from 0.
        field("GPOR", 0x01, {
            connection_buffer(gpio_io(RESTRICT_NONE, ctl, {0, 1, 2, 3})),
            {"PN00", 1}, {"PN12", 2}, {"PN03", 1},
            connection_buffer(gpio_io(RESTRICT_INPUT, ctl, {4})),
            {"PIN4", 1},
            connection_buffer(gpio_io(RESTRICT_OUTPUT, ctl, {7})),
            {"OUT7", 1},
        }),
        method("RP12", 0, true, ret(ref("PN12"))),
        method("WIN4", 1, true, store(arg(0), ref("PIN4"))),
        method("WOU7", 1, true, store(arg(0), ref("OUT7"))),
    }));
    const std::string ctl1 = "\\_SB.GPO1";
    bytes plain = device("GPO1", cat({
        name("_HID", string("TVXG0002")),
        name("_UID", zero()),
        name("_CRS", resource_template({})),
        name("_AEI", resource_template({gpio_int(EDGE, HIGH, ctl1, {3})})),
        method("_E03", 0, true, increment(ref("\\GE03"))),
        op_region("GPOR", GPIO_SPACE, zero(), one()),
        field("GPOR", 0x01, {connection_buffer(gpio_io(RESTRICT_NONE, ctl1, {5})), {"PIN5", 1}}),
        method("RP05", 0, true, ret(ref("PIN5"))),
    }));
    bytes consumer = device("GPC0", cat({
        name("_HID", string("TVXC0001")),
        name("_UID", zero()),
        name("_CRS", resource_template({gpio_io(RESTRICT_OUTPUT, ctl, {5}), gpio_int(EDGE, LOW, ctl, {6})})),
    }));
    bytes t = table("SSDT", 2,
                    cat({name("\\GE1A", zero()), name("\\GE03", zero()), name("\\GEVC", zero()), name("\\GEVA", zero()),
                         scope("\\_SB", cat({controller, plain, consumer}))}),
                    "GPIOTEST");
    std::ofstream f(argv[1], std::ios::binary);
    f.write(reinterpret_cast<const char *>(t.data()), (std::streamsize)t.size());
    return f ? 0 : 1;
}
