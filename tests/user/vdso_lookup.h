// Finds an exported function in the vDSO the kernel mapped (AT_SYSINFO_EHDR)
// the way a C library's dynamic linker would: through its dynamic section,
// hash table and dynamic symbols.  Returns 0 when there is no vDSO or no
// such symbol.
#pragma once

#include "runtime/ulib.h"

#include <uapi/tovix/auxvec.h>
#include <uapi/tovix/elf.h>

namespace vdso {

struct Dyn {
    long tag;
    unsigned long val;
};
struct Sym {
    unsigned int name, value, size;
    unsigned char info, other;
    unsigned short shndx;
};
constexpr long DT_NULL = 0, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6;

inline unsigned long lookup(const char *name)
{
    unsigned long base = getauxval(AT_SYSINFO_EHDR);
    if (!base)
        return 0;
    auto *eh = (const Elf32_Ehdr *)base;
    const Dyn *dyn = nullptr;
    for (unsigned i = 0; i < eh->e_phnum; i++) {
        auto *ph = (const Elf32_Phdr *)(base + eh->e_phoff + i * eh->e_phentsize);
        if (ph->p_type == PT_DYNAMIC)
            dyn = (const Dyn *)(base + ph->p_vaddr);
    }
    if (!dyn)
        return 0;
    const unsigned int *hash = nullptr;
    const Sym *syms = nullptr;
    const char *strs = nullptr;
    for (; dyn->tag != DT_NULL; dyn++) {
        // Linked at 0: every address in the section is an offset.
        if (dyn->tag == DT_HASH)
            hash = (const unsigned int *)(base + dyn->val);
        else if (dyn->tag == DT_SYMTAB)
            syms = (const Sym *)(base + dyn->val);
        else if (dyn->tag == DT_STRTAB)
            strs = (const char *)(base + dyn->val);
    }
    if (!hash || !syms || !strs)
        return 0;
    for (unsigned i = 1; i < hash[1]; i++)
        if (syms[i].shndx != 0 && streq(strs + syms[i].name, name))
            return base + syms[i].value;
    return 0;
}

// Whether this boot maps a vDSO into programs: unless the command line
// (read through a proc mounted for the purpose) turned it off.
inline bool expected()
{
    static int answer = -1;
    if (answer >= 0)
        return answer;
    answer = 1;
    const char *dir = "/tmp/vdso-proc";
    sys_mkdir(dir, 0755);
    if (sys(__NR_mount, L("proc"), L(dir), L("proc"), 0, 0) != 0)
        return answer;
    char buf[512];
    long fd = sys_open("/tmp/vdso-proc/cmdline", O_RDONLY);
    long n = fd >= 0 ? sys_read((int)fd, buf, sizeof(buf) - 1) : -1;
    if (fd >= 0)
        sys_close((int)fd);
    sys(__NR_umount, L(dir), 0);
    sys(__NR_rmdir, L(dir));
    if (n <= 0)
        return answer;
    buf[n] = 0;
    for (char *p = buf; *p; p++) {
        bool word = p == buf || p[-1] == ' ';
        if (word && (starts_with(p, "vdso=") || starts_with(p, "vdso32="))) {
            const char *v = p + (p[4] == '=' ? 5 : 7);
            answer = v[0] == '1' && (v[1] == ' ' || v[1] == '\n' || v[1] == 0);
        }
    }
    return answer;
}

} // namespace vdso
