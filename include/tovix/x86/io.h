// Port I/O.
#pragma once

#include <tovix/types.h>

static inline void outb(u8 v, u16 port) { __asm__ __volatile__("outb %0, %1" ::"a"(v), "Nd"(port)); }
static inline u8 inb(u16 port)
{
    u8 v;
    __asm__ __volatile__("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline void outw(u16 v, u16 port) { __asm__ __volatile__("outw %0, %1" ::"a"(v), "Nd"(port)); }
static inline void outl(u32 v, u16 port) { __asm__ __volatile__("outl %0, %1" ::"a"(v), "Nd"(port)); }
static inline u16 inw(u16 port)
{
    u16 v;
    __asm__ __volatile__("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline u32 inl(u16 port)
{
    u32 v;
    __asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

// String forms: count transfers between one port and consecutive elements
// of a buffer.
static inline void insb(u16 port, void *dst, unsigned long count)
{
    __asm__ __volatile__("rep insb" : "+D"(dst), "+c"(count) : "d"(port) : "memory");
}
static inline void insw(u16 port, void *dst, unsigned long count)
{
    __asm__ __volatile__("rep insw" : "+D"(dst), "+c"(count) : "d"(port) : "memory");
}
static inline void insl(u16 port, void *dst, unsigned long count)
{
    __asm__ __volatile__("rep insl" : "+D"(dst), "+c"(count) : "d"(port) : "memory");
}
static inline void outsb(u16 port, const void *src, unsigned long count)
{
    __asm__ __volatile__("rep outsb" : "+S"(src), "+c"(count) : "d"(port) : "memory");
}
static inline void outsw(u16 port, const void *src, unsigned long count)
{
    __asm__ __volatile__("rep outsw" : "+S"(src), "+c"(count) : "d"(port) : "memory");
}
static inline void outsl(u16 port, const void *src, unsigned long count)
{
    __asm__ __volatile__("rep outsl" : "+S"(src), "+c"(count) : "d"(port) : "memory");
}
