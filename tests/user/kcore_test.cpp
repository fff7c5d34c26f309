// /proc's memory files: kcore's ELF core header, notes and ranges as
// root, and who may open it; kpageflags and kpagecount by position and
// count, and the flags of free, slab and mapped pages.
#include "runtime/ulib.h"

#include <uapi/tovix/capability.h>
#include <uapi/tovix/elf.h>
#include <uapi/tovix/elfcore.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/prctl.h>

namespace {

constexpr int CAP_DAC_OVERRIDE_BIT = 1;
constexpr unsigned long kKernelBase = 0xC0000000UL;
constexpr unsigned long long KPF_SLAB = 1ull << 7, KPF_BUDDY = 1ull << 10, KPF_MMAP = 1ull << 11,
                             KPF_ANON = 1ull << 12, KPF_NOPAGE = 1ull << 20;

long sys_lseek(int fd, long off, int whence) { return sys(__NR_lseek, fd, off, whence); }

long pread_at(int fd, void *buf, size_t n, long off)
{
    long r = sys_lseek(fd, off, 0);
    if (r < 0)
        return r;
    return sys_read(fd, buf, n);
}

// The whole header area of kcore (a page or two).
char header[16384];

int test_kcore_header()
{
    CHECK(proc_ready());
    int fd = (int)sys_open("/proc/kcore", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(sys_read(fd, header, 52) == 52);
    const Elf32_Ehdr *eh = (const Elf32_Ehdr *)header;
    CHECK(memcmp(eh->e_ident, "\177ELF\1\1\1\0", 8) == 0);
    CHECK(eh->e_type == ET_CORE && eh->e_machine == EM_386 && eh->e_version == 1);
    CHECK(eh->e_phoff == 52 && eh->e_ehsize == 52 && eh->e_phentsize == 32 && eh->e_shnum == 0);
    // The note header, vmalloc and module ranges, low memory.
    int nphdr = eh->e_phnum;
    CHECK(nphdr >= 4 && 52 + 32 * nphdr < (int)sizeof(header));
    // The rest of the first page continues the same header.
    CHECK(sys_read(fd, header + 52, 4096 - 52) == 4096 - 52);

    const Elf32_Phdr *ph = (const Elf32_Phdr *)(header + 52);
    CHECK(ph[0].p_type == PT_NOTE && ph[0].p_offset == (Elf32_Off)(52 + 32 * nphdr));
    CHECK(ph[0].p_vaddr == 0 && ph[0].p_align == 0);

    // Notes: CORE 1 (144 bytes), CORE 3 (124), CORE 4 (the task record).
    unsigned note_end = ph[0].p_offset + ph[0].p_filesz;
    CHECK(note_end <= sizeof(header));
    long data_off = ph[1].p_offset - (long)(ph[1].p_vaddr - kKernelBase);
    CHECK(data_off > 0 && data_off % 4096 == 0 && note_end <= (unsigned long)data_off);
    if (note_end > 4096)
        CHECK(sys_read(fd, header + 4096, note_end - 4096) == (long)(note_end - 4096));
    const struct {
        unsigned type, size; // size 0: any, not empty
    } want[] = {{NT_PRSTATUS, 144}, {NT_PRPSINFO, 124}, {NT_TASKSTRUCT, 0}};
    unsigned off = ph[0].p_offset;
    const elf_prpsinfo *psinfo = nullptr;
    for (auto &w : want) {
        const Elf32_Nhdr *n = (const Elf32_Nhdr *)(header + off);
        CHECK(n->n_namesz == 5 && memcmp(header + off + 12, "CORE", 5) == 0);
        CHECK(n->n_type == w.type);
        CHECK(w.size ? n->n_descsz == w.size : n->n_descsz > 0);
        if (w.type == NT_PRPSINFO)
            psinfo = (const elf_prpsinfo *)(header + off + 20);
        off += 12 + 8 + ((n->n_descsz + 3) & ~3u);
    }
    CHECK(off == note_end);
    CHECK(psinfo->pr_sname == 'R' && psinfo->pr_state == 0 && memcmp(psinfo->pr_fname, "vmtovix", 8) == 0);
    CHECK(psinfo->pr_psargs[79] == 0 && strlen(psinfo->pr_psargs) > 0);

    // Loads: flags rwx, page aligned, data at address - 0xC0000000 past the
    // header area; the file ends at the highest range's end.
    unsigned long ram_end = 0, vm_start = ~0UL, top = 0;
    bool ram = false;
    for (int i = 1; i < nphdr; i++) {
        CHECK(ph[i].p_type == PT_LOAD && ph[i].p_flags == 7 && ph[i].p_align == 4096);
        CHECK(ph[i].p_filesz == ph[i].p_memsz && ph[i].p_paddr == 0);
        CHECK(ph[i].p_offset == ph[i].p_vaddr - kKernelBase + data_off);
        unsigned long end = ph[i].p_vaddr + ph[i].p_memsz;
        if (end - kKernelBase > top)
            top = end - kKernelBase;
        if (ph[i].p_vaddr == kKernelBase) {
            ram = true;
            ram_end = end;
        } else if (ph[i].p_vaddr < vm_start) {
            vm_start = ph[i].p_vaddr;
        }
    }
    CHECK(ram && vm_start != ~0UL && ram_end < vm_start);
    CHECK(sys_lseek(fd, 0, 2) == (long)(data_off + top));

    // Between low memory and vmalloc space no range: zeros.
    static char gap[8192];
    memset(gap, 0x5a, sizeof(gap));
    long at = data_off + (long)(ram_end - kKernelBase);
    CHECK(pread_at(fd, gap, sizeof(gap), at) == (long)sizeof(gap));
    for (size_t i = 0; i < sizeof(gap); i++)
        CHECK(gap[i] == 0);
    // Low memory reads: its first page is the direct mapping of frame 0.
    CHECK(pread_at(fd, gap, 100, data_off + 10) == 100);
    // Nothing past the end.
    CHECK(pread_at(fd, gap, 16, data_off + (long)top) == 0);
    sys_close(fd);
    return 0;
}

bool set_ids(unsigned uid) { return sys(__NR_setgid, uid) == 0 && sys(__NR_setuid, uid) == 0; }

bool effective_caps(unsigned mask)
{
    __user_cap_header_struct hdr = {_TOVIX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = mask;
    return sys(__NR_capset, L(&hdr), L(data)) == 0;
}

// Without CAP_SYS_RAWIO the open itself refuses; uid 1000 without any
// capability is stopped before that by the 0400 mode.
int kcore_uid1000(void *)
{
    CHECK(set_ids(1000));
    CHECK(sys_open("/proc/kcore", O_RDONLY) == -EACCES);
    return 0;
}

int kcore_uid1000_dac_override(void *)
{
    CHECK(sys(__NR_prctl, PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0);
    CHECK(set_ids(1000));
    CHECK(effective_caps(1u << CAP_DAC_OVERRIDE_BIT));
    CHECK(sys_open("/proc/kcore", O_RDONLY) == -EPERM);
    // The page files have no such check.
    long fd = sys_open("/proc/kpageflags", O_RDONLY);
    CHECK(fd >= 0);
    sys_close((int)fd);
    return 0;
}

int test_kcore_access()
{
    CHECK(proc_ready());
    long fd = sys_open("/proc/kcore", O_RDONLY); // root may
    CHECK(fd >= 0);
    sys_close((int)fd);
    CHECK(in_child(kcore_uid1000) == 0);
    CHECK(in_child(kcore_uid1000_dac_override) == 0);
    return 0;
}

int test_kpage_positions()
{
    CHECK(proc_ready());
    struct row {
        const char *path;
        long pos;
        size_t count;
        long result;
    } rows[] = {
        {"/proc/kpageflags", 4, 8, -EINVAL},
        {"/proc/kpageflags", 0, 12, -EINVAL},
        {"/proc/kpageflags", 8, 16, 16},
        {"/proc/kpageflags", 0, 0, 0},
        {"/proc/kpagecount", 4, 8, -EINVAL},
        {"/proc/kpagecount", 16, 7, -EINVAL},
        {"/proc/kpagecount", 0, 64, 64},
    };
    unsigned long long v[8];
    for (auto &r : rows) {
        int fd = (int)sys_open(r.path, O_RDONLY);
        CHECK(fd >= 0);
        CHECK(sys_lseek(fd, r.pos, 0) == r.pos);
        long n = sys_read(fd, v, r.count);
        if (n != r.result) {
            print(r.path);
            print_num(" at", r.pos);
            print_num(" count", (long)r.count);
            print_num(" gave", n);
            CHECK(n == r.result);
        }
        // The position moves by what was read.
        CHECK(sys_lseek(fd, 0, 1) == r.pos + (n > 0 ? n : 0));
        sys_close(fd);
    }
    // A frame far past the end of memory has no page.
    int fd = (int)sys_open("/proc/kpageflags", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(pread_at(fd, v, 8, 0x100000L * 8) == 8);
    CHECK(v[0] == KPF_NOPAGE);
    sys_close(fd);
    fd = (int)sys_open("/proc/kpagecount", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(pread_at(fd, v, 8, 0x100000L * 8) == 8);
    CHECK(v[0] == 0);
    sys_close(fd);
    return 0;
}

// Frames are read a chunk at a time up to the end of the array.
constexpr int kFrames = 8192;
unsigned long long flags[kFrames], counts[kFrames];

int test_kpage_contents()
{
    // A page of our own, mapped and written.
    char *mine = (char *)sys_mmap(nullptr, 4096, 3, 0x22);
    CHECK((unsigned long)mine < 0xfffff000UL);
    mine[0] = 1;
    CHECK(proc_ready());

    int ff = (int)sys_open("/proc/kpageflags", O_RDONLY);
    int fc = (int)sys_open("/proc/kpagecount", O_RDONLY);
    CHECK(ff >= 0 && fc >= 0);
    long buddy = 0, slab = 0, anon_mapped = 0, frames = 0;
    for (;;) {
        long n = sys_read(ff, flags, sizeof(flags));
        CHECK(n >= 0 && n % 8 == 0);
        if (n == 0)
            break;
        // The two arrays have the same length.
        CHECK(sys_read(fc, counts, n) == n);
        frames += n / 8;
        for (long i = 0; i < n / 8; i++) {
            unsigned long long f = flags[i];
            // A frame without a page structure has that bit alone.
            CHECK(!(f & KPF_NOPAGE) || (f == KPF_NOPAGE && counts[i] == 0));
            if (f & KPF_BUDDY) {
                buddy++;
                CHECK(!(f & (KPF_MMAP | KPF_SLAB)));
            }
            if (f & KPF_SLAB) {
                slab++;
                CHECK(counts[i] == 0 && !(f & KPF_MMAP));
            }
            if ((f & (KPF_MMAP | KPF_ANON)) == (KPF_MMAP | KPF_ANON)) {
                anon_mapped++;
                CHECK(counts[i] >= 1);
            }
        }
    }
    CHECK(sys_read(fc, counts, 8) == 0);
    CHECK(frames >= 4096); // at least 16 MiB
    CHECK(buddy > 0);
    CHECK(slab > 0);
    CHECK(anon_mapped > 0);
    sys_close(ff);
    sys_close(fc);
    return 0;
}

} // namespace

CASES({"kcore_header", test_kcore_header}, {"kcore_access", test_kcore_access},
      {"kpage_positions", test_kpage_positions}, {"kpage_contents", test_kpage_contents}, )
