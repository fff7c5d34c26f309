// The record of the sysinfo call: memory and load totals, memory in units
// of `mem_unit` bytes.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct sysinfo {
    long uptime;
    unsigned long loads[3];
    unsigned long totalram;
    unsigned long freeram;
    unsigned long sharedram;
    unsigned long bufferram;
    unsigned long totalswap;
    unsigned long freeswap;
    unsigned short procs;
    unsigned short pad;
    unsigned long totalhigh;
    unsigned long freehigh;
    unsigned int mem_unit;
    char _f[20 - 2 * sizeof(long) - sizeof(int)];
};

#ifdef __cplusplus
}
#if !defined(TOVIX_HOST) && defined(__i386__)
static_assert(sizeof(struct sysinfo) == 64);
#endif
#endif
