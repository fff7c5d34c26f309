// The kernel's own address space.  Its page directory is swapper_pg_dir;
// it has no areas of its own, and two users (the boot task borrows it as
// its active space, and it is never freed).  setup_arch fills in the
// code, data and brk boundaries of the image.
#include <tovix/mm_types.h>
#include <tovix/x86/pgtable.h>

extern "C" {

constinit struct mm_struct init_mm = {
    .mmap = nullptr,
    .mm_rb = RB_ROOT,
    .vmacache_seqnum = 0,
    .get_unmapped_area = nullptr,
    .mmap_base = 0,
    .mmap_legacy_base = 0,
    .task_size = 0,
    .highest_vm_end = 0,
    .pgd = swapper_pg_dir,
    .mm_users = ATOMIC_INIT(2),
    .mm_count = ATOMIC_INIT(1),
    .nr_ptes = ATOMIC_LONG_INIT(0),
    .map_count = 0,
    .page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
    .mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
    .mmlist = LIST_HEAD_INIT(init_mm.mmlist),
    .hiwater_rss = 0,
    .hiwater_vm = 0,
    .total_vm = 0,
    .locked_vm = 0,
    .pinned_vm = 0,
    .shared_vm = 0,
    .exec_vm = 0,
    .stack_vm = 0,
    .def_flags = 0,
    .start_code = 0,
    .end_code = 0,
    .start_data = 0,
    .end_data = 0,
    .start_brk = 0,
    .brk = 0,
    .start_stack = 0,
    .arg_start = 0,
    .arg_end = 0,
    .env_start = 0,
    .env_end = 0,
    .saved_auxv = {},
    .rss_stat = {},
    .cpu_vm_mask_var = {},
    .flags = 0,
    .owner = nullptr,
    .exe_file = nullptr,
    .mmu_notifier_mm = nullptr,
    .tlb_flush_pending = false,
    .ioctx_lock = __SPIN_LOCK_UNLOCKED(init_mm.ioctx_lock),
    .ioctx_table = nullptr,
    .context = {.ldt = nullptr, .size = 0, .lock = __MUTEX_INITIALIZER(init_mm.context.lock), .vdso = nullptr},
    .core_state = nullptr,
    .binfmt = nullptr,
};

} // extern "C"
