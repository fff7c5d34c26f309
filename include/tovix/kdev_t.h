// Device numbers inside the kernel: a 32-bit value with the major number
// in the top 12 bits and the minor number in the low 20.
#pragma once

#include <tovix/types.h>

constexpr unsigned int MINORMASK = (1u << 20) - 1;

constexpr unsigned int MAJOR(dev_t dev) { return static_cast<unsigned int>(dev >> 20); }
constexpr unsigned int MINOR(dev_t dev) { return static_cast<unsigned int>(dev & MINORMASK); }
constexpr dev_t MKDEV(unsigned int major, unsigned int minor) { return static_cast<dev_t>((major << 20) | minor); }
