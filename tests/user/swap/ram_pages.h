// The machine's RAM in pages, as sysinfo() tells it, for the tests that
// size their work to push pages out.
#pragma once

#include "runtime/ulib.h"

struct sysinfo_user {
    long uptime;
    unsigned long loads[3], totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    unsigned short procs, pad;
    unsigned long totalhigh, freehigh;
    unsigned int mem_unit;
    char reserved[8];
};

// 0 when sysinfo fails.
inline unsigned long ram_pages()
{
    constexpr unsigned long page = 4096;
    sysinfo_user info{};
    if (sys(__NR_sysinfo, L(&info)) != 0 || !info.mem_unit)
        return 0;
    return info.mem_unit >= page ? info.totalram * (info.mem_unit / page) : info.totalram / (page / info.mem_unit);
}
