// Writes the SSDT of the SPI test: a controller TVXS0001 with four slaves
// below it.  Two are complete (one clocked in mode 3 with an interrupt, one
// with an active-high chip select); one has a connection without a speed,
// which the core drops; one is not present, which the core skips.  The
// controller itself has no registers: the test module's loopback master
// binds it.
#include <cstdio>
#include <fstream>

#include "aml_builder.h"

namespace {

using namespace aml;

// An Interrupt() descriptor: one consumer line, edge-triggered, active high.
bytes interrupt(uint32_t gsi)
{
    bytes d{0x89, 0x06, 0x00, 0x03, 0x01};
    put_le(d, gsi, 4);
    return d;
}

bytes slave(const char *node, const char *hid, const spi_bus &bus, bool present, bool with_irq)
{
    std::vector<bytes> terms{name("_HID", string(hid))};
    if (!present)
        terms.push_back(name("_STA", zero()));
    if (with_irq)
        terms.push_back(name("_CRS", resource_template({spi_serial_bus(bus), interrupt(17)})));
    else
        terms.push_back(name("_CRS", resource_template({spi_serial_bus(bus)})));
    return device(node, cat(terms));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT-FILE\n", argv[0]);
        return 2;
    }
    const std::string ctl = "\\_SB.SPI1";

    spi_bus mode3{};
    mode3.device_selection = 1;
    mode3.speed = 1000000;
    mode3.source = ctl;
    mode3.clock_phase = 1;
    mode3.clock_polarity = 1;

    spi_bus cs_high{};
    cs_high.device_selection = 2;
    cs_high.speed = 500000;
    cs_high.source = ctl;
    cs_high.device_polarity = 1;

    spi_bus no_speed{};
    no_speed.device_selection = 3;
    no_speed.speed = 0;
    no_speed.source = ctl;

    spi_bus absent{};
    absent.device_selection = 0;
    absent.speed = 1000000;
    absent.source = ctl;

    bytes dev = device("SPI1", cat({
        name("_HID", string("TVXS0001")),
        name("_UID", zero()),
        slave("SLV0", "TVXS1001", mode3, true, true),
        slave("SLV1", "TVXS1002", cs_high, true, false),
        slave("SLV2", "TVXS1003", no_speed, true, false),
        slave("SLV3", "TVXS1004", absent, false, false),
    }));
    bytes t = table("SSDT", 2, scope("\\_SB", dev), "SPITEST");
    std::ofstream f(argv[1], std::ios::binary);
    f.write(reinterpret_cast<const char *>(t.data()), (std::streamsize)t.size());
    return f ? 0 : 1;
}
