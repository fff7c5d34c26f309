// Stand-ins for the crash half's definitions until its branch is merged.
#include <tovix/kexec.h>
#include <tovix/ioport.h>

extern "C" {
struct resource crashk_res = {.start = 0, .end = 0, .name = "Crash kernel", .flags = IORESOURCE_MEM | IORESOURCE_BUSY, .parent = nullptr, .sibling = nullptr, .child = nullptr}; // SCAFFOLD
void crash_map_reserved_pages(void) {} // SCAFFOLD
void crash_unmap_reserved_pages(void) {} // SCAFFOLD
}
