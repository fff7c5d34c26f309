// The ELF core header of a crash image and its command-line words.  The
// header's segments name physical memory of the dead kernel: p_offset is
// the physical address, which the capture kernel turns into file offsets.
#include "crash_elfcorehdr.h"

#include <uapi/tovix/elf.h>

namespace {

constexpr uint64_t kPageOffset = 0xC0000000ull;
// The kernel's direct mapping covers physical memory up to here.
constexpr uint64_t kLowmemEnd = 0x38000000ull;
constexpr uint64_t kPageSize = 4096;

void zero(void *p, size_t n)
{
    unsigned char *b = static_cast<unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        b[i] = 0;
}

size_t str_len(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

// Appends text; false (nothing more written) when it would not fit.
bool put(char *buf, size_t size, size_t *len, const char *text)
{
    size_t n = str_len(text);
    if (*len + n + 1 > size)
        return false;
    for (size_t i = 0; i < n; i++)
        buf[*len + i] = text[i];
    *len += n;
    buf[*len] = 0;
    return true;
}

void format_unsigned(char *out, uint64_t v, unsigned base)
{
    char tmp[24];
    int n = 0;
    // Hexadecimal by shifts; decimal values (KiB counts) fit 32 bits, and
    // the 32-bit target has no 64-bit division here.
    uint32_t v32 = static_cast<uint32_t>(v);
    do {
        unsigned d;
        if (base == 16) {
            d = static_cast<unsigned>(v & 15);
            v >>= 4;
        } else {
            d = v32 % 10;
            v32 /= 10;
        }
        tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    } while (base == 16 ? v != 0 : v32 != 0);
    int i = 0;
    if (base == 16) {
        out[i++] = '0';
        out[i++] = 'x';
    }
    while (n)
        out[i++] = tmp[--n];
    out[i] = 0;
}

} // namespace

unsigned crash_exclude_region(const crash_mem_range *ram, unsigned nr_ram, crash_mem_range region,
                              crash_mem_range *out, unsigned max)
{
    unsigned n = 0;
    auto add = [&](uint64_t start, uint64_t end) {
        if (start <= end && n < max)
            out[n++] = {start, end};
    };
    for (unsigned i = 0; i < nr_ram; i++) {
        const crash_mem_range &r = ram[i];
        if (r.end < region.start || r.start > region.end) {
            add(r.start, r.end);
            continue;
        }
        if (r.start < region.start)
            add(r.start, region.start - 1);
        if (r.end > region.end)
            add(region.end + 1, r.end);
    }
    return n;
}

size_t crash_build_elfcorehdr(const crash_hdr_input *in, void *buf, size_t size)
{
    if (in->nr_cpu_notes > CRASH_MAX_CPUS || in->nr_ram > CRASH_MAX_RANGES)
        return 0;
    crash_mem_range loads[CRASH_MAX_RANGES * 2];
    unsigned nr_loads = crash_exclude_region(in->ram, in->nr_ram, in->region, loads, CRASH_MAX_RANGES * 2);
    unsigned phnum = in->nr_cpu_notes + 1 + nr_loads;
    size_t total = sizeof(Elf64_Ehdr) + phnum * sizeof(Elf64_Phdr);
    if (total > size)
        return 0;
    zero(buf, total);

    Elf64_Ehdr *eh = static_cast<Elf64_Ehdr *>(buf);
    const unsigned char ident[] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3, ELFCLASS64, ELFDATA2LSB, EV_CURRENT};
    for (unsigned i = 0; i < sizeof(ident); i++)
        eh->e_ident[i] = ident[i];
    eh->e_type = ET_CORE;
    eh->e_machine = EM_386;
    eh->e_version = EV_CURRENT;
    eh->e_phoff = sizeof(Elf64_Ehdr);
    eh->e_ehsize = sizeof(Elf64_Ehdr);
    eh->e_phentsize = sizeof(Elf64_Phdr);
    eh->e_phnum = static_cast<Elf64_Half>(phnum);

    Elf64_Phdr *ph = reinterpret_cast<Elf64_Phdr *>(eh + 1);
    auto note = [&](uint64_t addr, uint64_t len) {
        ph->p_type = PT_NOTE;
        ph->p_offset = ph->p_paddr = addr;
        ph->p_filesz = ph->p_memsz = len;
        ph++;
    };
    for (unsigned i = 0; i < in->nr_cpu_notes; i++)
        note(in->cpu_note_addr[i], in->cpu_note_size);
    note(in->vmcoreinfo_addr, in->vmcoreinfo_size);
    for (unsigned i = 0; i < nr_loads; i++) {
        ph->p_type = PT_LOAD;
        ph->p_flags = PF_R | PF_W | PF_X;
        ph->p_offset = ph->p_paddr = loads[i].start;
        // Only the directly mapped part has a kernel virtual address.
        ph->p_vaddr = loads[i].start < kLowmemEnd ? loads[i].start + kPageOffset : ~0ull;
        ph->p_filesz = ph->p_memsz = loads[i].end - loads[i].start + 1;
        ph->p_align = kPageSize;
        ph++;
    }
    return total;
}

int crash_cmdline_append(char *cmdline, size_t size, uint64_t hdr_addr, crash_mem_range usable)
{
    size_t len = str_len(cmdline);
    const size_t old_len = len;
    char num[24];
    bool ok = put(cmdline, size, &len, " elfcorehdr=");
    format_unsigned(num, hdr_addr, 16);
    ok = ok && put(cmdline, size, &len, num) && put(cmdline, size, &len, " memmap=exactmap memmap=640K@0 memmap=");
    format_unsigned(num, (usable.end - usable.start + 1) >> 10, 10);
    ok = ok && put(cmdline, size, &len, num) && put(cmdline, size, &len, "K@");
    format_unsigned(num, usable.start >> 10, 10);
    ok = ok && put(cmdline, size, &len, num) && put(cmdline, size, &len, "K");
    if (!ok) {
        cmdline[old_len] = 0;
        return -1;
    }
    return 0;
}
