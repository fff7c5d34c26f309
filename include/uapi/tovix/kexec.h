// The kexec_load call's user interface: its flags and the segment record a
// loader passes, one per piece of the new image.
#pragma once

#define KEXEC_ON_CRASH 0x00000001u       // load the image started by a crash
#define KEXEC_PRESERVE_CONTEXT 0x00000002u
#define KEXEC_ARCH_MASK 0xffff0000u      // the architecture of the image
#define KEXEC_ARCH_DEFAULT 0x00000000u   // the caller's own
#define KEXEC_ARCH_386 0x00030000u

#define KEXEC_SEGMENT_MAX 16

// `buf`/`bufsz`: the data in the caller's memory; `mem`/`memsz`: where it
// goes in physical memory (page aligned; the part past `bufsz` is zeroed).
struct kexec_segment {
    const void *buf;
    __SIZE_TYPE__ bufsz;
    const void *mem;
    __SIZE_TYPE__ memsz;
};

#ifndef TOVIX_HOST
static_assert(sizeof(struct kexec_segment) == 16);
#endif
