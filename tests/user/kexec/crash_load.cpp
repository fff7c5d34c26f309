// kexec -p KERNEL [--initrd FILE] [--append TEXT]: loads a capture kernel
// into the crash region, to be started by a panic or an oops.
//
// Everything goes inside the region: the kernel (linked at its base), the
// information page and the archive right behind it, and the ELF core
// header in the region's last page, which the capture kernel's memory map
// leaves out so that nothing it allocates at start-up can overwrite it.
// The header names each CPU's register-note buffer and the VMCOREINFO
// note (both at the addresses sysfs shows) and every RAM range outside the
// region: the dead kernel's memory, read through /proc/vmcore.
#include "crash_elfcorehdr.h"
#include "kexec_image.h"

namespace {

int fail(const char *what, long err)
{
    print("kexec -p: ");
    print(what);
    print_num(": error ", err);
    return 1;
}

// A small text file, NUL-ended: its length or a negative error.
long read_text(const char *path, char *buf, size_t size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long got = 0;
    for (;;) {
        long n = sys_read((int)fd, buf + got, size - 1 - (size_t)got);
        if (n < 0) {
            sys_close((int)fd);
            return n;
        }
        if (n == 0 || (size_t)(got + n) >= size - 1) {
            got += n;
            break;
        }
        got += n;
    }
    sys_close((int)fd);
    buf[got] = 0;
    return got;
}

bool hex_digit(char c, unsigned *v)
{
    if (c >= '0' && c <= '9')
        *v = (unsigned)(c - '0');
    else if (c >= 'a' && c <= 'f')
        *v = (unsigned)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        *v = (unsigned)(c - 'A' + 10);
    else
        return false;
    return true;
}

// A hexadecimal number (an optional "0x" first); the text after it.
const char *parse_hex(const char *s, u64 *out)
{
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    u64 v = 0;
    unsigned d;
    const char *start = s;
    while (hex_digit(*s, &d))
        v = v << 4 | d, s++;
    *out = v;
    return s == start ? nullptr : s;
}

// The "Crash kernel" line of /proc/iomem: "start-end : Crash kernel".
int read_region(crash_mem_range *region)
{
    static char text[16384];
    long r = read_text("/proc/iomem", text, sizeof(text));
    if (r < 0)
        return (int)r;
    for (char *line = text; *line;) {
        char *eol = line;
        while (*eol && *eol != '\n')
            eol++;
        char saved = *eol;
        *eol = 0;
        if (contains(line, ": Crash kernel")) {
            const char *p = line;
            while (*p == ' ')
                p++;
            u64 start, end;
            if ((p = parse_hex(p, &start)) && *p == '-' && parse_hex(p + 1, &end)) {
                *region = {start, end};
                return 0;
            }
        }
        *eol = saved;
        line = *eol ? eol + 1 : eol;
    }
    return -ENOENT;
}

// Each CPU's note buffer, in CPU order: their count or a negative error.
int read_cpu_notes(u64 *addr, unsigned max)
{
    unsigned n = 0;
    for (; n < max; n++) {
        char path[64], num[12], text[32];
        join_into(path, sizeof(path), "/sys/devices/system/cpu/cpu", utoa(n, num), "/crash_notes");
        long r = read_text(path, text, sizeof(text));
        if (r == -ENOENT)
            break;
        if (r < 0)
            return (int)r;
        if (!parse_hex(text, &addr[n]))
            return -EINVAL;
    }
    return n ? (int)n : -ENOENT;
}

int read_vmcoreinfo(u64 *addr, u32 *size)
{
    char text[64];
    long r = read_text("/sys/kernel/vmcoreinfo", text, sizeof(text));
    if (r < 0)
        return (int)r;
    u64 sz;
    const char *p = parse_hex(text, addr);
    if (!p || *p != ' ' || !parse_hex(p + 1, &sz))
        return -EINVAL;
    *size = (u32)sz;
    return 0;
}

constexpr u32 kNoteBytes = 176;

} // namespace

extern "C" int kexec_crash_main(int argc, char **argv)
{
    if (argc < 1) {
        print("usage: kexec -p KERNEL [--initrd FILE] [--append TEXT]\n");
        return 2;
    }
    const char *kernel = argv[0], *initrd = nullptr, *append = "";
    for (int i = 1; i < argc; i++) {
        if (streq(argv[i], "--initrd") && i + 1 < argc)
            initrd = argv[++i];
        else if (streq(argv[i], "--append") && i + 1 < argc)
            append = argv[++i];
        else {
            print("usage: kexec -p KERNEL [--initrd FILE] [--append TEXT]\n");
            return 2;
        }
    }

    crash_mem_range region;
    long r = read_region(&region);
    if (r)
        return fail("no crash region in /proc/iomem", r);
    static u64 notes[CRASH_MAX_CPUS];
    int nr_notes = read_cpu_notes(notes, CRASH_MAX_CPUS);
    if (nr_notes < 0)
        return fail("crash_notes", nr_notes);
    u64 info_addr;
    u32 info_size;
    if ((r = read_vmcoreinfo(&info_addr, &info_size)))
        return fail("/sys/kernel/vmcoreinfo", r);

    kx::plan p;
    if ((r = kx::read_memmap(p)) < 0)
        return fail("/sys/firmware/memmap", r);
    static crash_mem_range ram[kx::MAX_RANGES];
    unsigned nr_ram = 0;
    for (int i = 0; i < p.nr_ranges; i++)
        if (p.ranges[i].type == 1)
            ram[nr_ram++] = {p.ranges[i].start, p.ranges[i].end - 1};

    unsigned char *image;
    size_t image_size;
    if ((r = kx::read_whole_file(kernel, &image, &image_size)))
        return fail(kernel, r);
    if ((r = kx::add_elf(p, image, image_size)))
        return fail(kernel, r);

    // The region's last page: the core header, outside the capture
    // kernel's memory.
    const u32 hdr_at = (u32)(region.end + 1 - kx::PAGE);
    const u32 info_page = p.kernel_hi;
    u32 initrd_at = 0;
    size_t initrd_size = 0;
    if (initrd) {
        unsigned char *archive;
        if ((r = kx::read_whole_file(initrd, &archive, &initrd_size)))
            return fail(initrd, r);
        size_t memsz = (initrd_size + kx::PAGE - 1) & ~(size_t)(kx::PAGE - 1);
        initrd_at = info_page + kx::PAGE;
        if (initrd_at + memsz > hdr_at)
            return fail("the archive does not fit in the crash region", -ENOMEM);
        if ((r = kx::add_segment(p, archive, initrd_size, initrd_at, memsz)))
            return fail(initrd, r);
    }

    auto *hdr = static_cast<unsigned char *>(kx::alloc(kx::PAGE));
    if (!hdr)
        return fail("core header", -ENOMEM);
    crash_hdr_input input = {notes, (unsigned)nr_notes, kNoteBytes, info_addr, info_size, ram, nr_ram, region};
    size_t hdr_len = crash_build_elfcorehdr(&input, hdr, kx::PAGE);
    if (!hdr_len)
        return fail("core header", -E2BIG);
    if ((r = kx::add_segment(p, hdr, hdr_len, hdr_at, kx::PAGE)))
        return fail("core header", r);

    static char cmdline[2048];
    size_t len = strlen(append);
    if (len + 1 > sizeof(cmdline))
        return fail("command line", -E2BIG);
    memcpy(cmdline, append, len + 1);
    if (crash_cmdline_append(cmdline, sizeof(cmdline), hdr_at, {region.start, (u64)hdr_at - 1}))
        return fail("command line", -E2BIG);
    if ((r = kx::add_multiboot(p, info_page, cmdline, initrd_at, initrd_size)))
        return fail("multiboot information", r);
    if ((r = kx::load(p, KEXEC_ARCH_386 | KEXEC_ON_CRASH)))
        return fail("kexec_load", r);

    char num[12];
    print("kexec -p: loaded ");
    print(utoa((unsigned long)p.nr, num));
    print(" segments, entry 0x");
    print(utoa(p.entry, num, 16));
    print(", core header at 0x");
    print(utoa(hdr_at, num, 16));
    print("\n");
    return 0;
}
