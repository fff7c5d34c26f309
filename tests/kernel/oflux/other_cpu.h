// Another CPU's per-CPU area, for cases that must show what code sees once
// it runs on a CPU other than the one it started on.  Only the boot CPU
// runs: the area is a copy of the calling CPU's, with its own CPU number
// and offset, and entering it points the FS segment at it as the per-CPU
// set-up does for each CPU.  Hardware interrupts stay off from enter() to
// leave(), and nothing may keep a pointer into the area past the case.
#pragma once

#include <tovix/compiler.h>
#include <tovix/irqflags.h>
#include <tovix/percpu.h>
#include <tovix/string.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/segment.h>

extern "C" char __per_cpu_start[], __per_cpu_end[];

// Static storage only (a few pages); no constructor, so it may live at
// namespace scope.
class other_cpu_area {
public:
    static constexpr unsigned long capacity = 64 * 1024;

    // A copy of the calling CPU's area, numbered cpu.  False when the
    // per-CPU section no longer fits the buffer.
    bool init(int cpu)
    {
        unsigned long size = (unsigned long)(__per_cpu_end - __per_cpu_start);
        if (size > capacity)
            return false;
        memcpy(area_, __per_cpu_start + this_cpu_read(this_cpu_off), size);
        offset_ = (unsigned long)(area_ - __per_cpu_start);
        *ptr(&cpu_number) = cpu;
        *ptr(&this_cpu_off) = offset_;
        return true;
    }

    // This area's copy of a per-CPU variable.
    template <typename T> T *ptr(T *var) const
    {
        return reinterpret_cast<T *>(reinterpret_cast<char *>(var) + offset_);
    }

    // Moves the caller onto this area; leave() moves it back to the area it
    // was on.
    void enter()
    {
        desc_struct *d = percpu_descriptor();
        saved_ = *d;
        d->a = (offset_ << 16) | (saved_.a & 0xffff);
        d->b = (offset_ & 0xff000000) | (saved_.b & 0x00ffff00) | ((offset_ >> 16) & 0xff);
        reload_fs();
    }
    void leave()
    {
        *percpu_descriptor() = saved_;
        reload_fs();
    }

private:
    static desc_struct *percpu_descriptor()
    {
        struct __packed {
            u16 limit;
            u32 base;
        } gdtr;
        __asm__ __volatile__("sgdt %0" : "=m"(gdtr));
        return reinterpret_cast<desc_struct *>(gdtr.base) + GDT_ENTRY_PERCPU;
    }
    static void reload_fs() { __asm__ __volatile__("movl %0, %%fs" : : "r"(__KERNEL_PERCPU) : "memory"); }

    alignas(4096) char area_[capacity];
    unsigned long offset_;
    desc_struct saved_;
};
