// crash_vmcore_check PHYS TEXT, run in the capture kernel: reads
// /proc/vmcore as a dump tool does and prints what it found, one line
// each: the ELF class and type, the register notes ("CORE" notes: N), the
// VMCOREINFO lines that name the dead kernel and the crash time, whether
// TEXT stands at physical address PHYS of the dead kernel's memory, and
// whether the dead kernel's log buffer, found through its VMCOREINFO
// symbols, holds the crash key's line.
#include <uapi/tovix/elf.h>

#include "runtime/ulib.h"

namespace {

long fd;

bool read_at(u64 pos, void *buf, size_t n)
{
    if (pos >> 31 || sys(__NR_lseek, fd, (long)pos, 0) < 0)
        return false;
    size_t got = 0;
    while (got < n) {
        long r = sys_read((int)fd, static_cast<char *>(buf) + got, n - got);
        if (r <= 0)
            return false;
        got += (size_t)r;
    }
    return true;
}

u64 parse_hex(const char *s)
{
    if (s[0] == '0' && s[1] == 'x')
        s += 2;
    u64 v = 0;
    for (; *s; s++) {
        char c = *s;
        unsigned d = c >= 'a' ? (unsigned)(c - 'a' + 10) : (unsigned)(c - '0');
        v = v << 4 | d;
    }
    return v;
}

// Prints the line of `text` (of `len` bytes) that starts with `key`.
void print_line(const char *text, size_t len, const char *key)
{
    size_t klen = strlen(key);
    for (size_t i = 0; i + klen <= len; i++) {
        if ((i == 0 || text[i - 1] == '\n') && !memcmp(text + i, key, klen)) {
            size_t e = i;
            while (e < len && text[e] != '\n')
                e++;
            sys_write(1, text + i, e - i);
            print("\n");
            return;
        }
    }
}

// The hexadecimal value of the line `key` in `text`, or 0.
u64 info_value(const char *text, size_t len, const char *key)
{
    size_t klen = strlen(key);
    for (size_t i = 0; i + klen <= len; i++) {
        if ((i == 0 || text[i - 1] == '\n') && !memcmp(text + i, key, klen)) {
            char hex[20];
            size_t n = 0;
            for (size_t e = i + klen; e < len && text[e] != '\n' && n + 1 < sizeof hex; e++)
                hex[n++] = text[e];
            hex[n] = 0;
            return parse_hex(hex);
        }
    }
    return 0;
}

Elf64_Phdr ph[128];
unsigned nph;

// Reads the dead kernel's physical memory through its load segments.
bool read_phys(u64 paddr, void *buf, size_t n)
{
    for (unsigned i = 0; i < nph; i++)
        if (ph[i].p_type == PT_LOAD && paddr >= ph[i].p_paddr && paddr + n <= ph[i].p_paddr + ph[i].p_memsz)
            return read_at(ph[i].p_offset + (paddr - ph[i].p_paddr), buf, n);
    return false;
}

// The kernel's own variables and its boot-time log buffer are in the
// direct mapping, which starts at 3 GiB.
constexpr u64 kPageOffset = 0xC0000000u;

bool log_has(u64 log_buf_sym, u64 log_buf_len_sym, const char *what)
{
    u32 buf_virt = 0, buf_len = 0;
    if (log_buf_sym < kPageOffset || log_buf_len_sym < kPageOffset ||
        !read_phys(log_buf_sym - kPageOffset, &buf_virt, 4) || !read_phys(log_buf_len_sym - kPageOffset, &buf_len, 4))
        return false;
    static char ring[1 << 20];
    if (buf_virt < kPageOffset || buf_len == 0 || buf_len > sizeof(ring) || !read_phys(buf_virt - kPageOffset, ring, buf_len))
        return false;
    size_t wlen = strlen(what);
    for (size_t i = 0; i + wlen <= buf_len; i++)
        if (!memcmp(ring + i, what, wlen))
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc != 3) {
        print("usage: crash_vmcore_check PHYS TEXT\n");
        return 2;
    }
    fd = sys_open("/proc/vmcore", O_RDONLY);
    if (fd < 0) {
        print_num("crash_vmcore_check: /proc/vmcore: error ", fd);
        return 1;
    }
    Elf64_Ehdr eh;
    if (!read_at(0, &eh, sizeof(eh)) || memcmp(eh.e_ident, ELFMAG, 4) || eh.e_ident[EI_CLASS] != ELFCLASS64) {
        print("crash_vmcore_check: not a 64-bit ELF file\n");
        return 1;
    }
    print(eh.e_type == ET_CORE ? "ELF64 core file\n" : "ELF64, not a core file\n");

    if (eh.e_phnum > 128 || !read_at(eh.e_phoff, ph, eh.e_phnum * sizeof(Elf64_Phdr))) {
        print("crash_vmcore_check: bad program headers\n");
        return 1;
    }
    const u64 phys = parse_hex(argv[1]);
    const char *marker = argv[2];
    size_t mlen = strlen(marker);
    nph = eh.e_phnum;
    int cores = 0, infos = 0;
    u64 log_buf_sym = 0, log_buf_len_sym = 0;
    bool found = false;
    static char notes[65536];
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        if (ph[i].p_type == PT_NOTE && ph[i].p_filesz <= sizeof(notes) && read_at(ph[i].p_offset, notes, ph[i].p_filesz)) {
            for (u64 off = 0; off + 12 <= ph[i].p_filesz;) {
                u32 h[3];
                memcpy(h, notes + off, 12);
                if (!h[0])
                    break;
                const char *name = notes + off + 12;
                const char *desc = name + ((h[0] + 3) & ~3u);
                if (h[0] == 5 && !memcmp(name, "CORE", 5) && h[2] == 1)
                    cores++;
                if (h[0] == 11 && !memcmp(name, "VMCOREINFO", 11)) {
                    infos++;
                    print_line(desc, h[1], "OSRELEASE=");
                    print_line(desc, h[1], "CRASHTIME=");
                    log_buf_sym = info_value(desc, h[1], "SYMBOL(log_buf)=");
                    log_buf_len_sym = info_value(desc, h[1], "SYMBOL(log_buf_len)=");
                }
                off += 12 + ((h[0] + 3) & ~3u) + ((h[1] + 3) & ~3u);
            }
        }
        if (ph[i].p_type == PT_LOAD && phys >= ph[i].p_paddr && phys + mlen <= ph[i].p_paddr + ph[i].p_memsz) {
            char buf[128];
            if (mlen < sizeof(buf) && read_at(ph[i].p_offset + (phys - ph[i].p_paddr), buf, mlen))
                found = !memcmp(buf, marker, mlen);
        }
    }
    char num[12];
    print("\"CORE\" notes: ");
    print(utoa((unsigned long)cores, num));
    print("\nVMCOREINFO notes: ");
    print(utoa((unsigned long)infos, num));
    print(found ? "\nmarker found\n" : "\nmarker missing\n");
    print(log_has(log_buf_sym, log_buf_len_sym, "SysRq : Trigger a crash") ? "log buffer: the crash key's line\n"
                                                                          : "log buffer: no crash key's line\n");
    return 0;
}
