// Notes of ELF core files as the kernel writes them: a name, a type and a
// descriptor, each padded to four bytes after a 12-byte header.  Shared by
// the core dump writer and /proc/kcore; portable.
#pragma once

#include <tovix/string.h>
#include <tovix/types.h>
#include <uapi/tovix/elfcore.h>

struct memelfnote {
    const char *name;
    int type;
    unsigned int datasz;
    void *data;
};

static inline unsigned int elf_note_roundup4(unsigned int n) { return (n + 3) & ~3u; }

// The bytes the note takes in the file: header, padded name, padded data.
static inline size_t notesize(const struct memelfnote *en)
{
    return sizeof(Elf32_Nhdr) + elf_note_roundup4(static_cast<unsigned int>(strlen(en->name)) + 1) +
           elf_note_roundup4(en->datasz);
}
