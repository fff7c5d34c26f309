// Building kexec segments: see kexec_image.h.
#include "kexec_image.h"

#include <uapi/tovix/elf.h>

namespace kx {

namespace {

u32 round_down(u32 v) { return v & ~(PAGE - 1); }
u64 round_up64(u64 v) { return (v + PAGE - 1) & ~static_cast<u64>(PAGE - 1); }

// "0x1234\n" and "1234\n".
u64 parse_number(const char *s)
{
    u64 v = 0;
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    for (;; s++) {
        int d;
        if (*s >= '0' && *s <= '9')
            d = *s - '0';
        else if (base == 16 && *s >= 'a' && *s <= 'f')
            d = *s - 'a' + 10;
        else if (base == 16 && *s >= 'A' && *s <= 'F')
            d = *s - 'A' + 10;
        else
            break;
        v = v * base + d;
    }
    return v;
}

u32 type_of(const char *name)
{
    if (starts_with(name, "System RAM"))
        return 1;
    if (starts_with(name, "ACPI Tables"))
        return 3;
    if (starts_with(name, "ACPI Non-volatile Storage"))
        return 4;
    if (starts_with(name, "Unusable memory"))
        return 5;
    return 2;
}

struct load_seg {
    u32 paddr, filesz, memsz, offset;
};

// The multiboot information record and what the page holds beside it.
struct mb_info {
    u32 flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
    u32 syms[4];
    u32 mmap_length, mmap_addr;
} __attribute__((packed));
static_assert(__builtin_offsetof(mb_info, mmap_addr) == 48);
struct mb_module {
    u32 start, end, string, reserved;
} __attribute__((packed));
struct mb_mmap_entry {
    u32 size;
    u64 addr, len;
    u32 type;
} __attribute__((packed));
static_assert(sizeof(mb_mmap_entry) == 24);

constexpr u32 MBI_MEM = 1u << 0, MBI_CMDLINE = 1u << 2, MBI_MODS = 1u << 3, MBI_MMAP = 1u << 6;

// The page's layout: record, module, stub, map, then the command line.
constexpr u32 OFF_MODULE = 0x80;
constexpr u32 OFF_STUB = 0xc0;
constexpr u32 OFF_MMAP = 0x100;
constexpr u32 OFF_CMDLINE = 0x800;

void put32(unsigned char *p, u32 v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace

void *alloc(size_t size)
{
    void *p = sys_mmap(nullptr, (size + PAGE - 1) & ~(size_t)(PAGE - 1), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS);
    return (long)p < 0 && (long)p > -4096 ? nullptr : p;
}

long read_whole_file(const char *path, unsigned char **data, size_t *size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long end = sys(__NR_lseek, fd, 0, 2);
    if (end < 0 || sys(__NR_lseek, fd, 0, 0) < 0) {
        sys_close((int)fd);
        return end < 0 ? end : -EIO;
    }
    auto *buf = static_cast<unsigned char *>(alloc(end ? (size_t)end : 1));
    if (!buf) {
        sys_close((int)fd);
        return -ENOMEM;
    }
    long got = 0;
    while (got < end) {
        long n = sys_read((int)fd, buf + got, (size_t)(end - got));
        if (n <= 0) {
            sys_close((int)fd);
            return n < 0 ? n : -EIO;
        }
        got += n;
    }
    sys_close((int)fd);
    *data = buf;
    *size = (size_t)end;
    return 0;
}

int read_memmap(plan &p)
{
    p.nr_ranges = 0;
    for (int i = 0; i < MAX_RANGES; i++) {
        char dir[64], path[96], text[64];
        char num[12];
        join_into(dir, sizeof dir, "/sys/firmware/memmap/", utoa((unsigned long)i, num), "/");
        if (read_file(join_into(path, sizeof path, dir, "start"), text, sizeof text - 1) <= 0)
            break;
        mem_range r;
        r.start = parse_number(text);
        if (read_file(join_into(path, sizeof path, dir, "end"), text, sizeof text - 1) <= 0)
            return -EIO;
        r.end = parse_number(text) + 1;
        long n = read_file(join_into(path, sizeof path, dir, "type"), text, sizeof text - 1);
        if (n <= 0)
            return -EIO;
        text[n] = 0;
        r.type = type_of(text);
        // Sorted insert: the directory's numbering need not follow the
        // addresses.
        int at = p.nr_ranges;
        while (at > 0 && p.ranges[at - 1].start > r.start) {
            p.ranges[at] = p.ranges[at - 1];
            at--;
        }
        p.ranges[at] = r;
        p.nr_ranges++;
    }
    return p.nr_ranges ? p.nr_ranges : -ENOENT;
}

int add_segment(plan &p, const void *buf, size_t bufsz, u32 mem, size_t memsz)
{
    if (p.nr >= KEXEC_SEGMENT_MAX)
        return -E2BIG;
    p.segs[p.nr++] = kexec_segment{buf, bufsz, reinterpret_cast<const void *>(mem), memsz};
    return 0;
}

int add_elf(plan &p, const unsigned char *data, size_t size)
{
    const auto *eh = reinterpret_cast<const Elf32_Ehdr *>(data);
    if (size < sizeof(*eh) || memcmp(eh->e_ident, "\177ELF", 4) || eh->e_ident[4] != 1 || eh->e_machine != 3 ||
        eh->e_type != 2 || eh->e_phentsize != sizeof(Elf32_Phdr) ||
        (u64)eh->e_phoff + (u64)eh->e_phnum * sizeof(Elf32_Phdr) > size)
        return -ENOEXEC;
    load_seg loads[KEXEC_SEGMENT_MAX];
    int n = 0;
    const auto *ph = reinterpret_cast<const Elf32_Phdr *>(data + eh->e_phoff);
    for (int i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type != PT_LOAD || !ph[i].p_memsz)
            continue;
        if (n == KEXEC_SEGMENT_MAX || ph[i].p_filesz > ph[i].p_memsz || (u64)ph[i].p_offset + ph[i].p_filesz > size)
            return -ENOEXEC;
        load_seg s{ph[i].p_paddr, ph[i].p_filesz, ph[i].p_memsz, ph[i].p_offset};
        int at = n++;
        while (at > 0 && loads[at - 1].paddr > s.paddr) {
            loads[at] = loads[at - 1];
            at--;
        }
        loads[at] = s;
    }
    if (!n)
        return -ENOEXEC;
    p.kernel_lo = round_down(loads[0].paddr);
    p.kernel_entry = eh->e_entry;
    // Runs of load segments whose pages meet become one buffer.
    for (int i = 0; i < n;) {
        u32 lo = round_down(loads[i].paddr);
        u64 hi = round_up64((u64)loads[i].paddr + loads[i].memsz);
        int j = i + 1;
        while (j < n && round_down(loads[j].paddr) < hi) {
            u64 e = round_up64((u64)loads[j].paddr + loads[j].memsz);
            if (e > hi)
                hi = e;
            j++;
        }
        if (hi > 0x100000000ull)
            return -ENOEXEC;
        // The file bytes of the run, at their offsets; what lies past the
        // last file byte is left to the kernel's zeroing.
        u32 bufsz = 0;
        for (int k = i; k < j; k++)
            if (loads[k].filesz && loads[k].paddr - lo + loads[k].filesz > bufsz)
                bufsz = loads[k].paddr - lo + loads[k].filesz;
        auto *buf = static_cast<unsigned char *>(alloc(bufsz ? bufsz : 1));
        if (!buf)
            return -ENOMEM;
        for (int k = i; k < j; k++)
            memcpy(buf + (loads[k].paddr - lo), data + loads[k].offset, loads[k].filesz);
        int r = add_segment(p, buf, bufsz, lo, (size_t)(hi - lo));
        if (r)
            return r;
        if (hi > p.kernel_hi)
            p.kernel_hi = (u32)hi;
        i = j;
    }
    return 0;
}

u32 place_high(const plan &p, size_t size, u64 limit)
{
    u64 best = 0;
    for (int i = 0; i < p.nr_ranges; i++) {
        const mem_range &r = p.ranges[i];
        if (r.type != 1)
            continue;
        u64 end = r.end < limit ? r.end : limit;
        if (end < size)
            continue;
        u64 at = (end - size) & ~(u64)(PAGE - 1);
        if (at < r.start || at < p.kernel_hi)
            continue;
        if (at > best)
            best = at;
    }
    return (u32)best;
}

int add_multiboot(plan &p, u32 at, const char *cmdline, u32 initrd, size_t initrd_size)
{
    auto *page = static_cast<unsigned char *>(alloc(PAGE));
    if (!page)
        return -ENOMEM;
    auto *mbi = reinterpret_cast<mb_info *>(page);
    mbi->flags = MBI_MEM | MBI_CMDLINE | MBI_MMAP;

    // The shim drops the first word, as it drops the image path QEMU puts
    // there.
    const char prefix[] = "vmtovix ";
    size_t len = strlen(cmdline);
    if (sizeof(prefix) + len > PAGE - OFF_CMDLINE)
        return -E2BIG;
    memcpy(page + OFF_CMDLINE, prefix, sizeof(prefix) - 1);
    memcpy(page + OFF_CMDLINE + sizeof(prefix) - 1, cmdline, len + 1);
    mbi->cmdline = at + OFF_CMDLINE;

    if (initrd_size) {
        auto *mod = reinterpret_cast<mb_module *>(page + OFF_MODULE);
        mod->start = initrd;
        mod->end = initrd + (u32)initrd_size;
        mbi->flags |= MBI_MODS;
        mbi->mods_count = 1;
        mbi->mods_addr = at + OFF_MODULE;
    }

    auto *map = reinterpret_cast<mb_mmap_entry *>(page + OFF_MMAP);
    int n = 0;
    for (int i = 0; i < p.nr_ranges && OFF_MMAP + (n + 1) * sizeof(mb_mmap_entry) <= OFF_CMDLINE; i++, n++) {
        map[n].size = sizeof(mb_mmap_entry) - 4;
        map[n].addr = p.ranges[i].start;
        map[n].len = p.ranges[i].end - p.ranges[i].start;
        map[n].type = p.ranges[i].type;
        if (p.ranges[i].type == 1 && p.ranges[i].start == 0)
            mbi->mem_lower = (u32)(p.ranges[i].end / 1024);
        if (p.ranges[i].type == 1 && p.ranges[i].start == 0x100000)
            mbi->mem_upper = (u32)((p.ranges[i].end - 0x100000) / 1024);
    }
    mbi->mmap_addr = at + OFF_MMAP;
    mbi->mmap_length = (u32)(n * sizeof(mb_mmap_entry));

    // mov $magic, %eax; mov $page, %ebx; mov $entry, %ecx; jmp *%ecx
    unsigned char *stub = page + OFF_STUB;
    stub[0] = 0xb8;
    put32(stub + 1, MULTIBOOT_BOOTLOADER_MAGIC);
    stub[5] = 0xbb;
    put32(stub + 6, at);
    stub[10] = 0xb9;
    put32(stub + 11, p.kernel_entry);
    stub[15] = 0xff;
    stub[16] = 0xe1;
    p.entry = at + OFF_STUB;
    return add_segment(p, page, PAGE, at, PAGE);
}

long load(const plan &p, unsigned long flags)
{
    return sys(__NR_kexec_load, (long)p.entry, p.nr, L(p.segs), (long)flags);
}

} // namespace kx
