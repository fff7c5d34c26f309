// Shared by the memory-type record (pat.cpp) and its interval tree
// (pat_rbtree.cpp).
#pragma once

#include <tovix/printk.h>
#include <tovix/rbtree.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <tovix/x86/pat.h>

// One reservation of non-RAM memory, [start, end).
struct memtype {
    u64 start;
    u64 end;
    u64 subtree_max_end; // the largest end in this node's subtree
    unsigned long type;
    struct rb_node rb;
};

extern "C" {
extern spinlock_t memtype_lock;
}

#define dprintk(fmt, ...)                           \
    do {                                            \
        if (pat_debug_enable)                       \
            printk(KERN_INFO fmt, ##__VA_ARGS__);   \
    } while (0)
