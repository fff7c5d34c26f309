// Notes of ELF core files as the kernel writes them: a name, a type and a
// descriptor, each padded to four bytes after a 12-byte header.  Shared by
// the core dump writer and /proc/kcore; portable.
#pragma once

#include <tovix/string.h>
#include <tovix/types.h>
#include <uapi/tovix/elf.h>
#if !defined(TOVIX_HOST)
// The i386 records themselves (their longs are 4 bytes only there).
#include <uapi/tovix/elfcore.h>
#endif

// A note's header: name size, descriptor size, type.
constexpr size_t ELF_NOTE_HEADER_SIZE = 12;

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
    return ELF_NOTE_HEADER_SIZE + elf_note_roundup4(static_cast<unsigned int>(strlen(en->name)) + 1) +
           elf_note_roundup4(en->datasz);
}
