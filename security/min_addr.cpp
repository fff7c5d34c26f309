// The lowest address an unprivileged task may map: page zero and the
// pages above it stay unmapped, so a kernel bug that follows a null
// pointer cannot reach memory a user program put there.  Mapping below
// the limit needs CAP_SYS_RAWIO (cap_mmap_addr).
#include <tovix/init.h>
#include <tovix/security.h>

extern "C" {
// The setting: vm.mmap_min_addr (its handler, mmap_min_addr_handler, is in
// mm/mmap.cpp).
unsigned long dac_mmap_min_addr = 65536;
// What memory mapping enforces: the setting, taken over at start-up.
unsigned long mmap_min_addr;
}

namespace {

void update_mmap_min_addr() { mmap_min_addr = dac_mmap_min_addr; }

int __init init_mmap_min_addr()
{
    update_mmap_min_addr();
    return 0;
}

} // namespace

pure_initcall(init_mmap_min_addr);
