// Controls for the host stand-ins of kernel services (see kernel_services.cpp).
#pragma once

#include <string>

// Everything printk and early_printk wrote so far; tests may clear it.
std::string &host_printk_log();
// Make slab_is_available() and the allocator answer as before/after boot.
void host_set_slab_available(bool on);
// Fail every allocation after the next n succeed (-1: never fail).
void host_fail_allocs_after(int n);
