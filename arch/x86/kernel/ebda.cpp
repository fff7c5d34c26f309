// The memory below 1 MiB that the PC firmware keeps for itself: the
// extended BIOS data area and whatever lies between it and the video
// area.  Read from the BIOS data area before anything else is allocated.
#include <tovix/memblock.h>
#include <tovix/x86/page.h>
#include <tovix/x86/setup.h>

namespace {

// Words of the BIOS data area: the EBDA's segment, and the KiB of
// conventional memory the BIOS leaves to the system.
constexpr unsigned long BIOS_EBDA_SEGMENT = 0x40e;
constexpr unsigned long BIOS_LOWMEM_KILOBYTES = 0x413;
// Below this the values are not believable; the default is the usual
// start of the EBDA.
constexpr unsigned long BIOS_START_MIN = 0x20000;
constexpr unsigned long BIOS_START_MAX = 0x9f000;
constexpr unsigned long BIOS_END = 0x100000;

unsigned long read_bda_word(unsigned long offset)
{
    return *static_cast<const volatile u16 *>(__va(offset));
}

} // namespace

extern "C" void reserve_ebda_region(void)
{
    unsigned long lowmem = read_bda_word(BIOS_LOWMEM_KILOBYTES) << 10;
    unsigned long ebda_addr = read_bda_word(BIOS_EBDA_SEGMENT) << 4;
    if (ebda_addr < BIOS_START_MIN)
        ebda_addr = BIOS_START_MAX;
    if (lowmem < BIOS_START_MIN || lowmem > BIOS_START_MAX)
        lowmem = BIOS_START_MAX;
    if (ebda_addr < lowmem)
        lowmem = ebda_addr;
    memblock_reserve(lowmem, BIOS_END - lowmem);
}
