// The loader's core header for a crash image, read back by the capture
// kernel's own header parser over fabricated old memory: the region left
// out of the load segments (split, dropped or untouched ranges), every
// CPU's register note and the VMCOREINFO note merged into the file, and
// the command-line words, including a line too short for them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tovix/crash_core.h>
#include <tovix/crash_dump.h>
#include <tovix/list.h>
#include <uapi/tovix/elf.h>

#include "../../user/kexec/crash_elfcorehdr.h"
#include "../support/host_support.h"

namespace crash_elfcorehdr_test {

constexpr uint64_t MiB = 1ull << 20;
std::vector<unsigned char> oldmem;

ssize_t read_old(char *buf, size_t count, unsigned long long *ppos)
{
    if (*ppos + count > oldmem.size())
        return -14;
    memcpy(buf, oldmem.data() + *ppos, count);
    *ppos += count;
    return static_cast<ssize_t>(count);
}
void *alloc_zeroed(size_t size) { return calloc(1, size); }
void free_sized(void *p, size_t) { free(p); }
void free_plain(void *p) { free(p); }
const vmcore_hooks hooks = {read_old, read_old, alloc_zeroed, free_sized, alloc_zeroed, free_plain};

struct RangeCase {
    const char *what;
    std::vector<crash_mem_range> ram;
    std::vector<crash_mem_range> want;
};

TEST(CrashElfcorehdr, RegionLeftOutOfRam)
{
    const crash_mem_range region = {64 * MiB, 96 * MiB - 1};
    const RangeCase cases[] = {
        {"split", {{0, 0x9ffff}, {MiB, 256 * MiB - 1}}, {{0, 0x9ffff}, {MiB, 64 * MiB - 1}, {96 * MiB, 256 * MiB - 1}}},
        {"exactly the region", {{64 * MiB, 96 * MiB - 1}}, {}},
        {"ends inside", {{32 * MiB, 80 * MiB - 1}}, {{32 * MiB, 64 * MiB - 1}}},
        {"starts inside", {{80 * MiB, 128 * MiB - 1}}, {{96 * MiB, 128 * MiB - 1}}},
        {"touching both sides", {{0, 64 * MiB - 1}, {96 * MiB, 97 * MiB - 1}}, {{0, 64 * MiB - 1}, {96 * MiB, 97 * MiB - 1}}},
    };
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(c.what);
        crash_mem_range out[8];
        unsigned n = crash_exclude_region(c.ram.data(), static_cast<unsigned>(c.ram.size()), region, out, 8);
        ASSERT_EQ(n, c.want.size());
        for (unsigned i = 0; i < n; i++) {
            EXPECT_EQ(out[i].start, c.want[i].start) << i;
            EXPECT_EQ(out[i].end, c.want[i].end) << i;
        }
    }
}

TEST(CrashElfcorehdr, CaptureKernelReadsNotesAndMemory)
{
    // Old memory: four CPUs' note buffers, the VMCOREINFO note buffer.
    oldmem.assign(0x10000, 0);
    const uint64_t notes[4] = {0x1000, 0x1200, 0x1400, 0x1600};
    for (int cpu = 0; cpu < 4; cpu++) {
        u32 regs[CRASH_PRSTATUS_NREGS] = {};
        regs[12] = 0xc0100000u + cpu; // eip
        crash_build_register_note(&oldmem[notes[cpu]], 100 + cpu, regs);
    }
    const char info[] = "OSRELEASE=test\nCRASHTIME=1\n";
    crash_final_note(crash_append_note(&oldmem[0x3000], 0, "VMCOREINFO", info, sizeof(info) - 1));

    const crash_mem_range ram[] = {{0, 0x9ffff}, {MiB, 256 * MiB - 1}};
    crash_hdr_input input = {notes, 4, KEXEC_NOTE_BYTES, 0x3000, VMCOREINFO_NOTE_SIZE, ram, 2, {64 * MiB, 96 * MiB - 1}};
    unsigned char hdr[4096];
    size_t len = crash_build_elfcorehdr(&input, hdr, sizeof(hdr));
    ASSERT_EQ(len, sizeof(Elf64_Ehdr) + (4 + 1 + 3) * sizeof(Elf64_Phdr));
    // Too small a buffer: refused, not overrun.
    EXPECT_EQ(crash_build_elfcorehdr(&input, hdr, len - 1), 0u);
    memcpy(&oldmem[0x8000], hdr, len);

    LIST_HEAD(chunks);
    vmcore_layout layout = {};
    layout.vc_list = &chunks;
    host_printk_log().clear();
    ASSERT_EQ(vmcore_parse_headers(0x8000, &hooks, &layout), 0) << host_printk_text();

    // The merged notes: four register notes, then VMCOREINFO.
    const unsigned char *n = reinterpret_cast<const unsigned char *>(layout.elfnotes_buf);
    for (int cpu = 0; cpu < 4; cpu++) {
        SCOPED_TRACE(cpu);
        u32 hdr3[3];
        memcpy(hdr3, n, 12);
        EXPECT_EQ(hdr3[0], 5u);
        EXPECT_EQ(hdr3[1], KEXEC_CORE_NOTE_DESC_BYTES);
        EXPECT_EQ(hdr3[2], 1u);
        u32 pid;
        memcpy(&pid, n + 20 + CRASH_PRSTATUS_PID_OFFSET, 4);
        EXPECT_EQ(pid, 100u + cpu);
        n += 12 + 8 + KEXEC_CORE_NOTE_DESC_BYTES;
    }
    EXPECT_EQ(memcmp(n + 12, "VMCOREINFO", 11), 0);
    EXPECT_EQ(memcmp(n + 24, info, sizeof(info) - 1), 0);

    // One chunk per RAM range outside the region, in order.
    const std::pair<uint64_t, uint64_t> want[] = {{0, 0xa0000}, {MiB, 63 * MiB}, {96 * MiB, 160 * MiB}};
    size_t i = 0;
    uint64_t dump = 0;
    for (list_head *p = chunks.next; p != &chunks; p = p->next, i++) {
        vmcore *c = reinterpret_cast<vmcore *>(p);
        ASSERT_LT(i, 3u);
        EXPECT_EQ(c->paddr, want[i].first);
        EXPECT_EQ(c->size, want[i].second);
        dump += c->size;
    }
    EXPECT_EQ(i, 3u);
    EXPECT_EQ(layout.vmcore_size, layout.elfcorebuf_sz + layout.elfnotes_sz + dump);
    vmcore_free_layout(&hooks, &layout);
}

TEST(CrashElfcorehdr, CommandLineWords)
{
    char line[128] = "console=ttyS0 nr_cpus=1";
    ASSERT_EQ(crash_cmdline_append(line, sizeof(line), 0x5fff000, {64 * MiB, 0x5ffefff}), 0);
    EXPECT_STREQ(line, "console=ttyS0 nr_cpus=1 elfcorehdr=0x5fff000 memmap=exactmap memmap=640K@0 "
                       "memmap=32764K@65536K");
    // A line without room keeps its old text whole.
    char short_line[40] = "console=ttyS0";
    EXPECT_EQ(crash_cmdline_append(short_line, sizeof(short_line), 0x5fff000, {64 * MiB, 0x5ffefff}), -1);
    EXPECT_STREQ(short_line, "console=ttyS0");
}

} // namespace crash_elfcorehdr_test
