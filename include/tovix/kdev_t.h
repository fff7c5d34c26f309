// Device numbers: inside the kernel the major sits in bits 20-31 and the
// minor in bits 0-19; user records carry one of two encodings.
#pragma once

#include <tovix/types.h>

constexpr unsigned int MINORBITS = 20;
constexpr u32 MINORMASK = (1u << MINORBITS) - 1;

constexpr unsigned int MAJOR(dev_t dev) { return (unsigned int)(dev >> MINORBITS); }
constexpr unsigned int MINOR(dev_t dev) { return (unsigned int)(dev & MINORMASK); }
constexpr dev_t MKDEV(unsigned int ma, unsigned int mi) { return (dev_t)(((u32)ma << MINORBITS) | mi); }

// The 16-bit encoding of the old layouts: (major << 8) | minor.
constexpr bool old_valid_dev(dev_t dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }
constexpr u16 old_encode_dev(dev_t dev) { return (u16)((MAJOR(dev) << 8) | MINOR(dev)); }
constexpr dev_t old_decode_dev(u16 val) { return MKDEV((val >> 8) & 255, val & 255); }

// The wide encoding of stat64, mknod and the initramfs: the low minor byte,
// then 12 bits of major, then the minor's upper 12 bits.
constexpr u32 new_encode_dev(dev_t dev)
{
    unsigned int major = MAJOR(dev), minor = MINOR(dev);
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}
constexpr dev_t new_decode_dev(u32 dev)
{
    unsigned int major = (dev & 0xfff00) >> 8;
    unsigned int minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return MKDEV(major, minor);
}
constexpr u64 huge_encode_dev(dev_t dev) { return new_encode_dev(dev); }
