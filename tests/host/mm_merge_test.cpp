// Whether a new or changed range merges with the areas around it, and
// which single adjustment does it: the cases of mmap (a new range after
// prev), brk (growing the heap) and mprotect (a range overlaying part or
// all of an area).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../../mm/mmap_tree.h"
#include <tovix/fs.h>

namespace {

constexpr unsigned long RW = VMA_READ | VMA_WRITE | VMA_MAY_READ | VMA_MAY_WRITE | VMA_MAY_EXEC;
constexpr unsigned long RO = VMA_READ | VMA_MAY_READ | VMA_MAY_WRITE | VMA_MAY_EXEC;

void no_close_needed(vm_area_struct *) {}
vm_operations_struct make_closing_ops()
{
    vm_operations_struct ops{};
    ops.close = no_close_needed;
    return ops;
}
const vm_operations_struct closing_ops = make_closing_ops();

file file_a, file_b;
// Only their identity matters here.
int anon_storage[2];
anon_vma *const anon_x = reinterpret_cast<anon_vma *>(&anon_storage[0]);
anon_vma *const anon_y = reinterpret_cast<anon_vma *>(&anon_storage[1]);

// An area as the cases describe it.  chains: how many anon_vma_chain
// links the area has (2 = its anonymous memory came through fork).
struct area_spec {
    unsigned long start, end, flags;
    file *f;
    unsigned long pgoff;
    anon_vma *av;
    int chains;
    bool closes;
};

struct space {
    mm_struct mm{};
    std::vector<std::unique_ptr<vm_area_struct>> areas;
    std::vector<std::unique_ptr<list_head>> chain_nodes;

    explicit space(std::initializer_list<area_spec> specs)
    {
        vm_area_struct *prev = nullptr;
        for (const area_spec &a : specs) {
            auto v = std::make_unique<vm_area_struct>();
            v->vm_start = a.start;
            v->vm_end = a.end;
            v->vm_flags = a.flags;
            v->vm_file = a.f;
            v->vm_pgoff = a.pgoff;
            v->anon_vma = a.av;
            v->vm_ops = a.closes ? &closing_ops : nullptr;
            v->vm_mm = &mm;
            INIT_LIST_HEAD(&v->anon_vma_chain);
            for (int i = 0; i < a.chains; i++) {
                chain_nodes.push_back(std::make_unique<list_head>());
                list_add(chain_nodes.back().get(), &v->anon_vma_chain);
            }
            v->vm_prev = prev;
            if (prev)
                prev->vm_next = v.get();
            else
                mm.mmap = v.get();
            prev = v.get();
            areas.push_back(std::move(v));
        }
    }
    vm_area_struct *at(int i) { return i < 0 ? nullptr : areas[i].get(); }
};

struct request {
    int prev; // index of the area the range follows, -1 for none
    unsigned long addr, end, flags;
    anon_vma *av;
    file *f;
    unsigned long pgoff;
};

struct outcome {
    vma_merge_plan::kind_t kind;
    int vma; // index of the adjusted area
    unsigned long start, end, pgoff;
    int result;
};

struct merge_case {
    const char *what;
    std::initializer_list<area_spec> areas;
    request req;
    outcome want;
};

using K = vma_merge_plan;

const merge_case cases[] = {
    {"anonymous range right after a like area",
     {{0x10000, 0x20000, RW, nullptr, 0x10, nullptr, 0, false}},
     {0, 0x20000, 0x30000, RW, nullptr, nullptr, 0x20},
     {K::EXTEND_PREV, 0, 0x10000, 0x30000, 0x10, 0}},
    {"range filling the hole between two like areas joins all three",
     {{0x10000, 0x20000, RW, nullptr, 0x10, nullptr, 0, false},
      {0x30000, 0x40000, RW, nullptr, 0x30, nullptr, 0, false}},
     {0, 0x20000, 0x30000, RW, nullptr, nullptr, 0x20},
     {K::JOIN_PREV_NEXT, 0, 0x10000, 0x40000, 0x10, 0}},
    {"next with other flags: only prev grows",
     {{0x10000, 0x20000, RW, nullptr, 0x10, nullptr, 0, false},
      {0x30000, 0x40000, RO, nullptr, 0x30, nullptr, 0, false}},
     {0, 0x20000, 0x30000, RW, nullptr, nullptr, 0x20},
     {K::EXTEND_PREV, 0, 0x10000, 0x30000, 0x10, 0}},
    {"prev with other flags: next grows down",
     {{0x10000, 0x20000, RO, nullptr, 0x10, nullptr, 0, false},
      {0x30000, 0x40000, RW, nullptr, 0x30, nullptr, 0, false}},
     {0, 0x20000, 0x30000, RW, nullptr, nullptr, 0x20},
     {K::EXTEND_NEXT_DOWN, 1, 0x20000, 0x40000, 0x20, 1}},
    {"a gap on both sides: nothing",
     {{0x10000, 0x20000, RW, nullptr, 0x10, nullptr, 0, false},
      {0x40000, 0x50000, RW, nullptr, 0x40, nullptr, 0, false}},
     {0, 0x28000, 0x30000, RW, nullptr, nullptr, 0x28},
     {K::NONE, -1, 0, 0, 0, -1}},
    {"special flags never merge",
     {{0x10000, 0x20000, RW | VMA_RAW_FRAMES, nullptr, 0x10, nullptr, 0, false}},
     {0, 0x20000, 0x30000, RW | VMA_RAW_FRAMES, nullptr, nullptr, 0x20},
     {K::NONE, -1, 0, 0, 0, -1}},
    {"an area with a close operation never merges",
     {{0x10000, 0x20000, RW, nullptr, 0x10, nullptr, 0, true}},
     {0, 0x20000, 0x30000, RW, nullptr, nullptr, 0x20},
     {K::NONE, -1, 0, 0, 0, -1}},
    {"file areas merge at contiguous offsets of the same file",
     {{0x10000, 0x20000, RO, &file_a, 5, nullptr, 0, false}},
     {0, 0x20000, 0x22000, RO, nullptr, &file_a, 5 + 16},
     {K::EXTEND_PREV, 0, 0x10000, 0x22000, 5, 0}},
    {"a gap in the offsets: nothing",
     {{0x10000, 0x20000, RO, &file_a, 5, nullptr, 0, false}},
     {0, 0x20000, 0x22000, RO, nullptr, &file_a, 5 + 17},
     {K::NONE, -1, 0, 0, 0, -1}},
    {"another file: nothing",
     {{0x10000, 0x20000, RO, &file_a, 5, nullptr, 0, false}},
     {0, 0x20000, 0x22000, RO, nullptr, &file_b, 5 + 16},
     {K::NONE, -1, 0, 0, 0, -1}},
    {"a new range joins an area with its own anon_vma",
     {{0x10000, 0x20000, RW, nullptr, 0x10, anon_x, 1, false}},
     {0, 0x20000, 0x30000, RW, nullptr, nullptr, 0x20},
     {K::EXTEND_PREV, 0, 0x10000, 0x30000, 0x10, 0}},
    {"but not one whose anonymous memory came through fork",
     {{0x10000, 0x20000, RW, nullptr, 0x10, anon_x, 2, false}},
     {0, 0x20000, 0x30000, RW, nullptr, nullptr, 0x20},
     {K::NONE, -1, 0, 0, 0, -1}},
    {"two different anon_vmas never join; prev still grows",
     {{0x10000, 0x20000, RW, nullptr, 0x10, anon_x, 1, false},
      {0x30000, 0x40000, RW, nullptr, 0x30, anon_y, 1, false}},
     {0, 0x20000, 0x30000, RW, nullptr, nullptr, 0x20},
     {K::EXTEND_PREV, 0, 0x10000, 0x30000, 0x10, 0}},
    {"a range with its own anon_vma next to another's: nothing",
     {{0x10000, 0x20000, RW, nullptr, 0x10, anon_x, 1, false}},
     {0, 0x20000, 0x30000, RW, anon_y, nullptr, 0x20},
     {K::NONE, -1, 0, 0, 0, -1}},
    {"no prev: the first area grows down",
     {{0x30000, 0x40000, RW, nullptr, 0x30, nullptr, 0, false}},
     {-1, 0x20000, 0x30000, RW, nullptr, nullptr, 0x20},
     {K::EXTEND_NEXT_DOWN, 0, 0x20000, 0x40000, 0x20, 0}},
    // Protection changes: the request overlays existing areas.
    {"a whole area changed to its neighbours' flags: all three join",
     {{0x10000, 0x20000, RW, nullptr, 0x10, nullptr, 0, false},
      {0x20000, 0x30000, RO, nullptr, 0x20, nullptr, 0, false},
      {0x30000, 0x40000, RW, nullptr, 0x30, nullptr, 0, false}},
     {0, 0x20000, 0x30000, RW, nullptr, nullptr, 0x20},
     {K::JOIN_PREV_NEXT, 0, 0x10000, 0x40000, 0x10, 0}},
    {"a whole area changed to the flags of the area after it",
     {{0x10000, 0x20000, RO, nullptr, 0x10, nullptr, 0, false},
      {0x20000, 0x30000, RO | VMA_EXEC, nullptr, 0x20, nullptr, 0, false},
      {0x30000, 0x40000, RW, nullptr, 0x30, nullptr, 0, false}},
     {0, 0x20000, 0x30000, RW, nullptr, nullptr, 0x20},
     {K::EXTEND_NEXT_DOWN, 1, 0x20000, 0x40000, 0x20, 1}},
    {"the start of an area changed to prev's flags: prev takes it",
     {{0x10000, 0x20000, RW, nullptr, 0x10, nullptr, 0, false},
      {0x20000, 0x30000, RO, nullptr, 0x20, nullptr, 0, false}},
     {0, 0x20000, 0x24000, RW, nullptr, nullptr, 0x20},
     {K::EXTEND_PREV, 0, 0x10000, 0x24000, 0x10, 0}},
    {"the end of an area changed to next's flags: next takes it",
     {{0x10000, 0x20000, RO, nullptr, 0x10, nullptr, 0, false},
      {0x20000, 0x30000, RW, nullptr, 0x20, nullptr, 0, false}},
     {0, 0x1c000, 0x20000, RW, nullptr, nullptr, 0x1c},
     {K::SHRINK_PREV, 0, 0x10000, 0x1c000, 0x10, 1}},
};

TEST(MmapMerge, Cases)
{
    for (const merge_case &c : cases) {
        space s(c.areas);
        const request &r = c.req;
        vma_merge_plan p = vma_merge_decide(&s.mm, s.at(r.prev), r.addr, r.end, r.flags, r.av, r.f, r.pgoff);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(p.kind, c.want.kind);
        if (c.want.kind == K::NONE)
            continue;
        EXPECT_EQ(p.vma, s.at(c.want.vma));
        EXPECT_EQ(p.start, c.want.start);
        EXPECT_EQ(p.end, c.want.end);
        EXPECT_EQ(p.pgoff, c.want.pgoff);
        EXPECT_EQ(p.result, s.at(c.want.result));
    }
}

} // namespace
