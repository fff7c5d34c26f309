// Controls of the host stand-ins of e820_host.cpp.
#pragma once

#include <vector>

// mem_map covers this many frames on the host.
constexpr unsigned long HOST_MEM_MAP_FRAMES = 4096;

// The frames handed to the page allocator's hand-over entry, in order.
std::vector<unsigned long> &host_released_pfns();
