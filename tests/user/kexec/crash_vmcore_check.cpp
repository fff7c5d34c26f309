// crash_vmcore_check PHYS TEXT, run in the capture kernel: reads
// /proc/vmcore as a dump tool does and prints what it found, one line
// each: the ELF class and type, the register notes ("CORE" notes: N), the
// VMCOREINFO lines that name the dead kernel and the crash time, and
// whether TEXT stands at physical address PHYS of the dead kernel's memory.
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

    static Elf64_Phdr ph[128];
    if (eh.e_phnum > 128 || !read_at(eh.e_phoff, ph, eh.e_phnum * sizeof(Elf64_Phdr))) {
        print("crash_vmcore_check: bad program headers\n");
        return 1;
    }
    const u64 phys = parse_hex(argv[1]);
    const char *marker = argv[2];
    size_t mlen = strlen(marker);
    int cores = 0, infos = 0;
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
    return 0;
}
