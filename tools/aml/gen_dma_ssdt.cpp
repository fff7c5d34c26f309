// Writes the DMA-engine boot test's firmware tables: an SSDT with the test
// DMA controller TVXD0001 (a 4 KiB window at 0x0E180000, in RAM the boot
// leaves alone, and interrupt 21) and a consumer TVXD0002 whose FixedDMA
// resources ask for request lines 18 ("tx", channel 2), 19 ("rx",
// channel 3) and 64 (channel 5, a line no controller serves); and a CSRT
// whose second group matches the controller and gives it lines 16-23.
// The first group describes another controller, with resource
// descriptors, so that the walk must step by the group's length.
#include <cstdio>
#include <fstream>

#include "aml_builder.h"

namespace {

bool write(const char *path, const aml::bytes &t)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(t.data()), (std::streamsize)t.size());
    return bool(f);
}

// Interrupt(ResourceConsumer, Level, ActiveHigh, Exclusive) {gsi}
aml::bytes interrupt(uint32_t gsi)
{
    return {0x89, 6, 0, 0x01, 1, (uint8_t)gsi, (uint8_t)(gsi >> 8), (uint8_t)(gsi >> 16), (uint8_t)(gsi >> 24)};
}

} // namespace

int main(int argc, char **argv)
{
    using namespace aml;
    if (argc != 3) {
        fprintf(stderr, "usage: %s SSDT-FILE CSRT-FILE\n", argv[0]);
        return 2;
    }
    constexpr uint32_t WINDOW = 0x0E180000;
    constexpr uint32_t GSI = 21;

    bytes controller = device("DMAC", cat({
        name("_HID", string("TVXD0001")),
        name("_UID", zero()),
        name("_CRS", resource_template({memory32_fixed(true, WINDOW, 0x1000), interrupt(GSI)})),
    }));
    bytes consumer = device("DMAU", cat({
        name("_HID", string("TVXD0002")),
        name("_UID", zero()),
        name("_CRS", resource_template({fixed_dma(18, 2, 0), fixed_dma(19, 3, 0), fixed_dma(64, 5, 0)})),
    }));
    bytes ssdt = table("SSDT", 2, scope("\\_SB", cat({controller, consumer})), "DMATEST");

    csrt_dma_shared other;
    other.mmio_base_low = WINDOW + 0x1000;
    other.gsi_interrupt = GSI + 1;
    other.num_channels = 8;
    other.base_request_line = 0;
    other.num_handshake_signals = 16;
    csrt_group first{csrt_vendor("TVXD")};
    first.device_id = 0x0001;
    first.revision = 1;
    first.shared_info = csrt_shared_info(other);
    first.descriptors = cat({csrt_descriptor(3, 0, 0), csrt_descriptor(3, 1, 1, {0, 1, 2, 3, 4, 5, 6, 7})});

    csrt_dma_shared ours;
    ours.mmio_base_low = WINDOW;
    ours.gsi_interrupt = GSI;
    ours.num_channels = 8;
    ours.base_request_line = 16;
    ours.num_handshake_signals = 8;
    csrt_group second{csrt_vendor("TVXD")};
    second.device_id = 0x0002;
    second.revision = 2;
    second.shared_info = csrt_shared_info(ours);
    second.descriptors = csrt_descriptor(3, 0, 0);

    return write(argv[1], ssdt) && write(argv[2], csrt({first, second}, "DMATEST")) ? 0 : 1;
}
