# Source lists.  Portable library code appears in TOVIX_PORTABLE_SOURCES and
# is built twice: into the image and into the host test program.

# Portable code: no inline assembly, no hardware access.
set(TOVIX_PORTABLE_SOURCES
    lib/string.cpp
    lib/ctype.cpp
    lib/math.cpp
    lib/vsprintf.cpp
    lib/vsprintf_pointer.cpp
    lib/kstrtox.cpp
    lib/vsscanf.cpp
    lib/parser.cpp
    lib/argv_split.cpp
    lib/hexdump.cpp
    lib/string_helpers.cpp
    arch/x86/lib/cmdline.cpp
    lib/bitmap.cpp
    lib/find_bit.cpp
    lib/hweight.cpp
    lib/cpumask.cpp
    lib/sort.cpp
    lib/bsearch.cpp
    lib/list_sort.cpp
    lib/plist.cpp
    lib/llist.cpp
    lib/crc32.cpp
    lib/bitrev.cpp
    lib/md5.cpp
    lib/sha1.cpp
    lib/halfmd4.cpp
    lib/hash.cpp
    arch/x86/lib/checksum_32.cpp
    arch/x86/lib/hash.cpp
    lib/rbtree.cpp
    lib/interval_tree.cpp
    lib/timerqueue.cpp
    lib/btree.cpp
    lib/kfifo.cpp
    lib/bpf_filter.cpp
    kernel/seccomp_check.cpp
    lib/radix-tree.cpp
    lib/idr.cpp
    kernel/resource.cpp
    kernel/params.cpp
    kernel/locking/spinlock.cpp
    kernel/locking/qrwlock.cpp
    kernel/locking/semaphore.cpp
    kernel/printk/logbuf.cpp
    kernel/printk/console_cmdline.cpp
    lib/bug.cpp
    lib/ratelimit.cpp
    kernel/panic.cpp
    kernel/time/jiffies.cpp
    kernel/time/time.cpp
    kernel/time/ntp.cpp
    kernel/time/clocksource.cpp
    kernel/time/timekeeping.cpp
    kernel/oflux/timer_registry.cpp
    kernel/locking/rwsem.cpp
    kernel/notifier.cpp
    arch/x86/mm/extable.cpp
    # Memory stream C: the page allocator.
    mm/mmzone.cpp
    mm/vmstat.cpp
    mm/page_alloc.cpp
    mm/mm_init.cpp
    # Memory bring-up, stream E
    mm/percpu-map.cpp
    # Memory bring-up: the boot memory map and the BIOS memory map.
    mm/memblock.cpp
    mm/bootmem.cpp
    arch/x86/kernel/e820.cpp
    # Memory bring-up, slab and memory pools
    mm/mempool.cpp
    lib/usercopy.cpp
    lib/iovec.cpp
)

# Kernel-only code (assembly, hardware, start-up).
set(TOVIX_KERNEL_SOURCES
    arch/x86/kernel/head_32.S
    arch/x86/kernel/entry_32.S
    arch/x86/kernel/traps.cpp
    arch/x86/kernel/ptrace.cpp
    arch/x86/kernel/tls.cpp
    arch/x86/kernel/ldt.cpp
    arch/x86/kernel/ioport.cpp
    arch/x86/vdso/vdso32-setup.cpp
    arch/x86/kernel/doublefault.cpp
    arch/x86/kernel/nmi.cpp
    arch/x86/kernel/syscall_table_32.cpp
    arch/x86/lib/atomic64_cx8.S
    arch/x86/kernel/head32.cpp
    arch/x86/kernel/init_task.cpp
    arch/x86/kernel/early_printk.cpp
    arch/x86/kernel/setup.cpp
    arch/x86/kernel/acpi/boot.cpp
    arch/x86/kernel/stackprotector.cpp
    init/main.cpp
    init/version.cpp
    init/do_mounts.cpp
    init/do_mounts_initrd.cpp
    init/initramfs.cpp
    init/calibrate.cpp
    arch/x86/kernel/tsc.cpp
    kernel/sched/clock.cpp
    kernel/not_built.cpp
    kernel/sys_ni.cpp
    kernel/exec_domain.cpp
    kernel/cpu.cpp
    kernel/extable.cpp
    kernel/watchdog.cpp
    kernel/kallsyms.cpp
    kernel/restart.cpp
    kernel/printk/printk.cpp
    kernel/printk/console.cpp
    arch/x86/kernel/dumpstack.cpp
    arch/x86/kernel/dumpstack_32.cpp
    arch/x86/kernel/process.cpp
    arch/x86/kernel/process_32.cpp
    kernel/locking/mutex.cpp
    kernel/locking/osq_lock.cpp
    kernel/time/sleep_timeout.cpp
    kernel/sched/completion.cpp
    kernel/locking/lglock.cpp
    kernel/locking/rtmutex.cpp
    kernel/futex.cpp
    kernel/sched/preempt.cpp
    kernel/oflux/core.cpp
    kernel/oflux/dispatch.cpp
    kernel/oflux/services.cpp
    kernel/oflux/cokernel.cpp
    kernel/oflux/timer.cpp
    arch/x86/lib/thunk_32.S
    arch/x86/lib/rwsem.S
    # Interrupts on: the x86 pipeline layer, vectors, do_IRQ, interrupt stacks
    arch/x86/kernel/oflux.cpp
    arch/x86/kernel/oflux_32.S
    arch/x86/kernel/irq.cpp
    arch/x86/kernel/irq_32.cpp
    arch/x86/kernel/irqinit.cpp
    mm/slab.cpp
    kernel/rcu/tree.cpp
    kernel/rcu/tree_plugin.cpp
    kernel/rcu/dynticks.cpp
    kernel/rcu/update.cpp
    arch/x86/lib/delay.cpp
    # Memory stream C: the page allocator.
    kernel/sched/wait.cpp
    kernel/sched/core.cpp
    kernel/signal.cpp
    kernel/fork.cpp
    kernel/exit.cpp
    kernel/sched/idle.cpp
    kernel/sched/idle_task.cpp
    kernel/sched/stop_task.cpp
    kernel/kthread.cpp
    # Memory bring-up, stream E
    mm/percpu.cpp
    mm/vmalloc.cpp
    mm/vmstat_work.cpp
    arch/x86/kernel/setup_percpu.cpp
    arch/x86/kernel/smpboot.cpp
    arch/x86/kernel/tsc_sync.cpp
    arch/x86/realmode/rm_blob.S
    arch/x86/realmode/init.cpp
    arch/x86/kernel/smp.cpp
    # Memory bring-up: the boot memory map and setup_arch.
    arch/x86/kernel/x86_init.cpp
    arch/x86/kernel/ebda.cpp
    arch/x86/kernel/probe_roms.cpp
    # Memory bring-up, slab and memory pools
    mm/slab_common.cpp
    mm/util.cpp
    mm/maccess.cpp
    # Reverse map, LRU lists, the memory controller's disabled form, the
    # no-swap answers, user-page access and address-space switches.
    mm/rmap.cpp
    mm/memcontrol.cpp
    mm/swap.cpp
    mm/swapfile.cpp
    mm/swap_state.cpp
    mm/page_io.cpp
    mm/migrate.cpp
    mm/page_isolation.cpp
    mm/compaction.cpp
    mm/balloon_compaction.cpp
    mm/mmu_notifier.cpp
    mm/memory-failure.cpp
    mm/gup.cpp
    mm/process_vm_access.cpp
    mm/mmu_context.cpp
    arch/x86/mm/mmu_context.cpp
    # Faults, page tables and the page lock.
    mm/filemap.cpp
    mm/memory.cpp
    mm/page-writeback.cpp
    mm/hugetlb.cpp
    fs/hugetlbfs/inode.cpp
    mm/oom_kill.cpp
    arch/x86/lib/usercopy_32.cpp
    arch/x86/lib/getuser.cpp
    # Clock events and the periodic tick, the PIT and the CMOS clock.
    kernel/time/clockevents.cpp
    kernel/time/tick-common.cpp
    kernel/time/tick-broadcast.cpp
    kernel/time/timer.cpp
    kernel/time/ntp_sync.cpp
    kernel/sched/tick.cpp
    kernel/sched/cputime.cpp
    kernel/sched/loadavg.cpp
    kernel/sched/auto_group.cpp
    kernel/sched/debug.cpp
    drivers/clocksource/i8253.cpp
    drivers/clocksource/acpi_pm.cpp
    arch/x86/kernel/hpet.cpp
    arch/x86/kernel/i8253.cpp
    arch/x86/kernel/time.cpp
    arch/x86/kernel/vsyscall_gtod.cpp
    arch/x86/kernel/rtc.cpp
    arch/x86/kernel/io_delay.cpp
)

# The boot loader hand-off: runs before paging, position independent.
set(TOVIX_SHIM_SOURCES
    arch/x86/boot/multiboot.S
    arch/x86/boot/handoff.cpp
)

# In-kernel test suites and their runner, linked into the test image only.
set(TOVIX_KTEST_SOURCES
    tests/kernel/ktest.cpp
    tests/kernel/sched/ktask.cpp
    tests/kernel/sched/core_ktest.cpp
    tests/kernel/sched/rt_ktest.cpp
    tests/kernel/task/signal_ktest.cpp
    tests/kernel/task/setsched_ktest.cpp
    tests/kernel/oflux/pipeline_ktest.cpp
    tests/kernel/oflux/x86_ktest.cpp
    tests/kernel/irq/vectors_ktest.cpp
    tests/kernel/irq/vectors_e2e_ktest.cpp
    tests/kernel/oflux/cokernel_ktest.cpp
    tests/kernel/oflux/cokernel_tcok.cpp
    tests/kernel/oflux/cokernel_e2e_ktest.cpp
    tests/kernel/locking/spinlock_ktest.cpp
    tests/kernel/locking/mutex_ktest.cpp
    tests/kernel/locking/rtmutex_ktest.cpp
    tests/kernel/sched/wait_ktest.cpp
    tests/kernel/sched/completion_ktest.cpp
    tests/kernel/boot/boot_ktest.cpp
    tests/kernel/boot/bss_ktest.cpp
    tests/kernel/boot/earlyprintk_ktest.cpp
    tests/kernel/boot/extable_ktest.cpp
    tests/kernel/traps/traps_ktest.cpp
    tests/kernel/entry/entry_ktest.cpp
    tests/kernel/lib/params_ktest.cpp
    tests/kernel/lib/string_ktest.cpp
    tests/kernel/lib/checksum_ktest.cpp
    tests/kernel/lib/bitmap_ktest.cpp
    tests/kernel/lib/sscanf_ktest.cpp
    tests/kernel/lib/rbtree_ktest.cpp
    tests/kernel/lib/kfifo_ktest.cpp
    tests/kernel/lib/vsprintf_ktest.cpp
    tests/kernel/lib/kallsyms_ktest.cpp
    tests/kernel/lib/idr_ktest.cpp
    tests/kernel/printk/printk_ktest.cpp
    tests/kernel/printk/console_ktest.cpp
    tests/kernel/lib/warn_ktest.cpp
    tests/kernel/lib/panic_ktest.cpp
    tests/kernel/lib/delay_ktest.cpp
    tests/kernel/time/tsc_ktest.cpp
    tests/kernel/time/calibrate_ktest.cpp
    tests/kernel/time/sched_clock_ktest.cpp
    tests/kernel/time/initcall_ktest.cpp
    tests/kernel/oflux/cokernel_timer_ktest.cpp
    tests/kernel/oflux/cokernel_cpu_timer_ktest.cpp
    tests/kernel/lapic_timer/lapic_timer_ktest.cpp
    # Memory bring-up, stream E
    tests/kernel/mm/percpu_ktest.cpp
    tests/kernel/mm/percpu_rebase_ktest.cpp
    tests/kernel/mm/vmalloc_ktest.cpp
    tests/kernel/mm/pat_ktest.cpp
    tests/kernel/mm/vmap_ktest.cpp
    tests/kernel/mm/vmap_rcu_ktest.cpp
    # Memory bring-up: the boot memory map and the BIOS memory map.
    tests/kernel/mm/e820_ktest.cpp
    tests/kernel/mm/memblock_ktest.cpp
    # Memory stream C: the page allocator.
    tests/kernel/mm/buddy_ktest.cpp
    tests/kernel/mm/pcp_ktest.cpp
    tests/kernel/mm/pgalloc_ktest.cpp
    tests/kernel/mm/zones_ktest.cpp
    # Memory bring-up, slab and memory pools
    tests/kernel/mm/mmutil_ktest.cpp
    tests/kernel/mm/slab_ktest.cpp
    tests/kernel/mm/kmalloc_ktest.cpp
    tests/kernel/mm/mempool_ktest.cpp
    tests/kernel/mm/leak_ktest.cpp
    tests/kernel/mm/uaccess_ktest.cpp
    # The address-space fixture shared by the fault, mapping and fork suites.
    tests/kernel/mm/vm_fixture.cpp
    tests/kernel/mm/fault_ktest.cpp
    tests/kernel/mm/gup_ktest.cpp
    tests/kernel/mm/rmap_ktest.cpp
    tests/kernel/mm/compact_ktest.cpp
    tests/kernel/mm/migrate_pages_ktest.cpp
    tests/kernel/mm/memory_failure_ktest.cpp
    tests/kernel/mm/mmu_notifier_ktest.cpp
    tests/kernel/mm/lru_ktest.cpp
    tests/kernel/mm/hugetlb_ktest.cpp
    tests/kernel/mm/reclaim_ktest.cpp
    # Clock events and the periodic tick, the PIT and the CMOS clock.
    tests/kernel/time/clockevents_ktest.cpp
    tests/kernel/time/tick_ktest.cpp
    tests/kernel/time/clock_rates_ktest.cpp
    tests/kernel/time/pit_ktest.cpp
    tests/kernel/time/hpet_ktest.cpp
    tests/kernel/time/rtc_ktest.cpp
    # The task switch and the idle routines.
    tests/kernel/sched/switch_ktest.cpp
    tests/kernel/sched/switch_task_ktest.cpp
    tests/kernel/sched/fair_ktest.cpp
    tests/kernel/sched/domains_ktest.cpp
    tests/kernel/sched/lock_tasks_ktest.cpp
    tests/kernel/sched/sched_oflux_ktest.cpp
    bench/mm_bench.cpp
    bench/irq_bench.cpp
    bench/smp_bench.cpp
)

# Host test support and suites.
set(TOVIX_HOST_SUPPORT_SOURCES
    tests/host/support/kernel_services.cpp
    tests/host/support/kallsyms_host.cpp
    tests/host/support/module_host.cpp
    tests/host/support/atomic64_host.cpp
    tests/host/support/mutex_host.cpp
    tests/host/support/sched_host.cpp
    tests/host/support/irqflags_host.cpp
    tests/host/support/rcu_host.cpp
    tests/host/support/clock_host.cpp
    tests/host/support/rcu_sync_host.cpp
    tests/host/support/system_state_host.cpp
    tests/host/support/diag_host.cpp
    # Memory stream C: the page allocator.
    tests/host/support/mm_host.cpp
    # Memory bring-up: the boot memory map and the BIOS memory map.
    tests/host/support/e820_host.cpp
    # Memory bring-up, slab and memory pools
    tests/host/support/slab_host.cpp
    tests/host/support/uaccess_host.cpp
)
set(TOVIX_HOST_TEST_SOURCES
    tests/host/traps_test.cpp
    tests/host/sched_clock_test.cpp
    tests/host/spinlock_test.cpp
    tests/host/oflux_test.cpp
    tests/host/oflux_critical_test.cpp
    tests/host/oflux_timer_test.cpp
    tests/host/apic_timer_calc_test.cpp
    tests/host/string_test.cpp
    tests/host/math_test.cpp
    tests/host/vsprintf_test.cpp
    tests/host/vsprintf_pointer_test.cpp
    tests/host/kstrtox_test.cpp
    tests/host/kstrtox_extra_test.cpp
    tests/host/sscanf_test.cpp
    tests/host/parser_test.cpp
    tests/host/hexdump_test.cpp
    tests/host/string_helpers_test.cpp
    tests/host/bitmap_test.cpp
    tests/host/list_test.cpp
    tests/host/sort_test.cpp
    tests/host/atomic64_test.cpp
    tests/host/checksum_test.cpp
    tests/host/hash_test.cpp
    tests/host/futex_key_test.cpp
    tests/host/rbtree_test.cpp
    tests/host/btree_test.cpp
    tests/host/kfifo_test.cpp
    tests/host/bpf_filter_test.cpp
    tests/host/resource_test.cpp
    tests/host/interval_tree_test.cpp
    tests/host/params_test.cpp
    tests/host/extable_test.cpp
    tests/host/radix_tree_test.cpp
    tests/host/idr_test.cpp
    tests/host/printk_logbuf_test.cpp
    tests/host/console_cmdline_test.cpp
    tests/host/semaphore_test.cpp
    tests/host/taint_test.cpp
    tests/host/ratelimit_test.cpp
    tests/host/bug_test.cpp
    tests/host/notifier_test.cpp
    tests/host/rwsem_test.cpp
    # Memory stream C: the page allocator.
    tests/host/page_alloc_test.cpp
    # Memory bring-up, stream E
    tests/host/percpu_map_test.cpp
    # Memory bring-up: the boot memory map and the BIOS memory map.
    tests/host/memblock_test.cpp
    tests/host/e820_test.cpp
    # Memory bring-up, slab and memory pools
    tests/host/slab_layout_test.cpp
    tests/host/mempool_test.cpp
    tests/host/usercopy_test.cpp
)

# ---- Memory bring-up, stream B: x86 paging, CPU identification, highmem, TLB
list(APPEND TOVIX_PORTABLE_SOURCES
    arch/x86/mm/init_range.cpp
    arch/x86/kernel/rom_scan.cpp
    arch/x86/kernel/mpc_parse.cpp
    arch/x86/kernel/reboot_fixups_32.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/kernel/cpu/common.cpp
    arch/x86/kernel/cpu/intel.cpp
    arch/x86/kernel/cpu/amd.cpp
    arch/x86/kernel/cpu/centaur.cpp
    arch/x86/kernel/cpu/transmeta.cpp
    arch/x86/kernel/cpu/umc.cpp
    arch/x86/kernel/cpu/bugs.cpp
    arch/x86/kernel/cpu/scattered.cpp
    arch/x86/kernel/cpu/capflags.cpp
    arch/x86/mm/setup_nx.cpp
    arch/x86/mm/pgtable.cpp
    arch/x86/mm/gup.cpp
    arch/x86/mm/early_ioremap.cpp
    arch/x86/mm/init.cpp
    arch/x86/mm/init_32.cpp
    arch/x86/mm/tlb.cpp
    arch/x86/mm/highmem_32.cpp
    arch/x86/mm/fault.cpp
    arch/x86/mm/pageattr.cpp
    arch/x86/mm/pat.cpp
    arch/x86/mm/pat_rbtree.cpp
    arch/x86/mm/ioremap.cpp
    mm/highmem.cpp
    mm/init-mm.cpp
    kernel/smp.cpp
)
list(APPEND TOVIX_HOST_SUPPORT_SOURCES
    tests/host/support/x86_mm_host.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mm/cpuid_ktest.cpp
    tests/kernel/mm/pgtable_ktest.cpp
    tests/kernel/mm/tlb_ktest.cpp
    tests/kernel/mm/highmem_ktest.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/init_range_test.cpp
    tests/host/probe_roms_test.cpp
    tests/host/reboot_fixups_test.cpp
)

# ---- Interrupts on, stream IRQ: the generic IRQ layer, soft interrupts,
# the 8259 and the legacy vectors, the no-op APIC driver
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/irq/irqdesc.cpp
    kernel/irq/handle.cpp
    kernel/irq/chip.cpp
    kernel/irq/dummychip.cpp
    kernel/irq/manage.cpp
    kernel/irq/resend.cpp
    kernel/irq/generic-chip.cpp
    kernel/irq/irqdomain.cpp
    kernel/irq/migration.cpp
    kernel/irq/autoprobe.cpp
    kernel/irq/spurious.cpp
    kernel/irq/proc.cpp
    kernel/softirq.cpp
    arch/x86/kernel/i8259.cpp
    arch/x86/kernel/io_apic.cpp
    arch/x86/kernel/apic/vector.cpp
    arch/x86/kernel/apic/apic_noop.cpp
    arch/x86/kernel/apic/hw_nmi.cpp
    arch/x86/kernel/apic/apic.cpp
    arch/x86/kernel/apic/apic_timer.cpp
    arch/x86/kernel/apic/apic_flat_32.cpp
    arch/x86/kernel/apic/bigsmp_32.cpp
    arch/x86/kernel/apic/probe_32.cpp
    arch/x86/kernel/apic/ipi.cpp
    arch/x86/kernel/mpparse.cpp
    arch/x86/kernel/apic/io_apic_setup.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ioboot/ioboot_ktest.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/irq/irqdesc_ktest.cpp
    tests/kernel/irq/irqflow_ktest.cpp
    tests/kernel/irq/irqreq_ktest.cpp
    tests/kernel/irq/softirq_ktest.cpp
    tests/kernel/irq/i8259_ktest.cpp
    tests/kernel/genirq/genirq_ktest.cpp
    tests/kernel/genirq/irqdomain_ktest.cpp
)

# The time base: clock sources, timekeeping, NTP and conversions.
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/time_conv_test.cpp
    tests/host/ntp_test.cpp
    tests/host/timekeeping_test.cpp
    tests/host/clocksource_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/time/clocksource_ktest.cpp
    tests/kernel/time/timekeeping_ktest.cpp
    tests/kernel/time/ntp_ktest.cpp
)

# The scheduler's fair class, the empty real-time and deadline queues, the
# root domain and the root task group.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/sched/fair.cpp
    kernel/sched/fair_balance.cpp
    kernel/sched/rt.cpp
    kernel/sched/deadline.cpp
    kernel/sched/cpupri.cpp
    kernel/sched/topology.cpp
    kernel/sched/group.cpp
    kernel/sched/cpu_cgroup.cpp
    kernel/sched/cpuacct.cpp
)
# The fair class is built again into the host tests, on a fake run queue.
list(APPEND TOVIX_HOST_TEST_SOURCES
    kernel/sched/fair.cpp
    tests/host/sched_fair_test.cpp
    tests/host/sched_load_math_test.cpp
    kernel/sched/cpupri.cpp
    tests/host/sched_cpupri_test.cpp
)

# Tasks, identity half: credentials, users and groups, capabilities, the
# initial user, PID and UTS namespaces, PID allocation, the id getters and
# uname.
list(APPEND TOVIX_PORTABLE_SOURCES
    kernel/user_namespace.cpp
    kernel/groups.cpp
    kernel/pidmap.cpp
    kernel/utsname.cpp
    lib/dec_and_lock.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/cred.cpp
    kernel/user.cpp
    kernel/capability.cpp
    kernel/pid.cpp
    kernel/pid_namespace.cpp
    kernel/nsproxy.cpp
    kernel/user_namespace_create.cpp
    kernel/unshare.cpp
    kernel/sys_ids.cpp
    fs/proc/inum.cpp
)
# Network namespaces: creation, pernet records and their destruction
# work, /proc/net and /proc/sys/net of each namespace, the core network
# sysctls, the RTNL and the routing netlink core with its link and bridge
# messages, the class "net", statistics and rate estimators, keyed
# sequence numbers and destination cache entries.
list(APPEND TOVIX_KERNEL_SOURCES
    net/core/net_namespace.cpp
    net/sysctl_net.cpp
    net/core/sysctl_net_core.cpp
    net/core/rtnetlink.cpp
    net/core/rtnl_link.cpp
    net/core/rtnl_bridge.cpp
    net/core/neighbour_netlink.cpp
    net/core/fib_rules.cpp
    net/core/net-sysfs.cpp
    net/core/secure_seq.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/net/netns_ktest.cpp
    tests/kernel/net/rtnl_ktest.cpp
    tests/kernel/net/rtnl_bridge_ktest.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/task/cred_ktest.cpp
    tests/kernel/task/pid_ktest.cpp
    tests/kernel/task/ids_ktest.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/pid_test.cpp
    tests/host/idmap_test.cpp
    tests/host/groups_test.cpp
    tests/host/uname_test.cpp
)

# Tasks: fork, exit and the waits for children.
list(APPEND TOVIX_PORTABLE_SOURCES
    kernel/task_args.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/task_args_test.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    fs/fs_struct.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/task/fs_struct_ktest.cpp
    tests/kernel/task/thread_ktest.cpp
)

# Tasks: waiting for children, and the calls that report a task's numbers
# and its resource usage.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/wait.cpp
    kernel/sys_task.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/task/wait_ktest.cpp
)

# Kernel threads: per-CPU hotplug threads and their users, the CPU stoppers.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/smpboot.cpp
    kernel/stop_machine.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/task/kthread_ktest.cpp
    tests/kernel/task/smpboot_ktest.cpp
    tests/kernel/smpboot/smp_bringup_ktest.cpp
    tests/kernel/smpboot/cpu_hotplug_ktest.cpp
    tests/kernel/task/stop_machine_ktest.cpp
)
list(APPEND TOVIX_HOST_SUPPORT_SOURCES
    tests/host/support/stop_machine_host.cpp
)

# Fork and exit on real kernel threads.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/task/fork_ktest.cpp
    tests/kernel/task/exit_ktest.cpp
)

# The timer wheel and the high-resolution timers.
list(APPEND TOVIX_PORTABLE_SOURCES
    kernel/time/timer_wheel.cpp
    kernel/time/hrtimer_forward.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/time/hrtimer.cpp
)
# The interval timers of setitimer and alarm.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/time/itimer.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/timer_wheel_test.cpp
    tests/host/timer_hrtimer_forward_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/time/timer_ktest.cpp
    tests/kernel/time/hrtimer_ktest.cpp
)
# POSIX timers: id allocation and the timer cache across a process's exit.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/time/posix_timers_ktest.cpp
)

# Workqueues: worker pools and kworkers, queueing, flushing and cancelling,
# workqueue creation and unbound pools.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/workqueue.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/wq/workqueue_ktest.cpp
    tests/kernel/wq/delayed_work_ktest.cpp
    tests/kernel/wq/deferred_users_ktest.cpp
)

# Parallel processing instances: parallel steps spread over a CPU set,
# serial steps in submission order.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/padata.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/padata/padata_ktest.cpp
)

# Deferred work: IRQ work, asynchronous init, usermode helpers.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/irq_work.cpp
    arch/x86/kernel/irq_work.cpp
    kernel/async.cpp
    kernel/kmod.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/defer/irq_work_ktest.cpp
    tests/kernel/defer/async_ktest.cpp
    tests/kernel/defer/kmod_ktest.cpp
    tests/kernel/defer/threads_ktest.cpp
)

# RCU: grace periods of the three flavours, their callbacks and waits;
# sleepable RCU domains.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/rcu/srcu.cpp
)
list(APPEND TOVIX_HOST_SUPPORT_SOURCES
    tests/host/support/srcu_host.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/rcu/rcu_ktest.cpp
    tests/kernel/rcu/srcu_ktest.cpp
    tests/kernel/rcu/reclaim_ktest.cpp
)

# Random numbers: the entropy pools and their kernel interfaces, the
# pseudo-random generator, the processor's random instructions, FIPS mode.
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/char/random_pool.cpp
    lib/random32.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/char/random.cpp
    lib/random32_percpu.cpp
    crypto/fips.cpp
)
list(APPEND TOVIX_HOST_SUPPORT_SOURCES
    tests/host/support/random_host.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/random_pool_test.cpp
    tests/host/random32_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/random/random_ktest.cpp
    tests/kernel/random/prandom_ktest.cpp
)

# Kesh, the ptrace scope (its source is listed in CMakeLists.txt, after
# the major modules').
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/security/kesh_ktest.cpp
)

# Credential system calls: capget, capset, the id and group setters.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/sys_setids.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/security/credsys_caps_ktest.cpp
    tests/kernel/security/credsys_setid_ktest.cpp
    tests/kernel/security/credsys_prctl_ktest.cpp
)

# The security framework: the hook table, its wrappers and the capability
# rules.  Portable: the host tests run them on fixture credentials, inodes
# and files.
list(APPEND TOVIX_PORTABLE_SOURCES
    security/security.cpp
    security/commoncap.cpp
    security/capability.cpp
    security/min_addr.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    fs/notify/fsnotify.cpp
    fs/notify/group.cpp
    fs/notify/mark.cpp
    fs/notify/fdinfo.cpp
    fs/notify/inotify/inotify_fsnotify.cpp
    fs/notify/inotify/inotify_user.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/fsnotify_ktest.cpp
)
list(APPEND TOVIX_HOST_SUPPORT_SOURCES
    tests/host/support/security_host.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/security_framework_test.cpp
    tests/host/security_commoncap_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/security/sec_framework_ktest.cpp
)

# securityfs, where security modules publish their files, and the common
# text of their audit records.  Nothing uses them before the modules do:
# the kernel suites call them.
list(APPEND TOVIX_KERNEL_SOURCES
    security/securityfs.cpp
    security/tsm_audit.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/security/securityfs_ktest.cpp
    tests/kernel/security/tsm_audit_ktest.cpp
)
# Keys: key objects and quotas, keyrings, task keyrings, the "user" and
# "logon" types, the collector, /proc/keys and the kernel.keys sysctls.
# The index chunks and the text formats are portable and tested on the
# host.
list(APPEND TOVIX_PORTABLE_SOURCES
    security/keys/formats.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    security/keys/key.cpp
    security/keys/keyring.cpp
    security/keys/process_keys.cpp
    security/keys/user_defined.cpp
    security/keys/gc.cpp
    security/keys/proc.cpp
    security/keys/sysctl.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/keys_formats_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/keys/keys_ktest.cpp
)

# Memory cases that wait for seconds (the periodic fold of the counter
# deltas, a memory pool's timed wait) run last: several suites before them
# are sensitive to how long after boot they run.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mm/vmstat_ktest.cpp
    tests/kernel/mm/mempool_wait_ktest.cpp
)

# ---- Address spaces, stream A: memory areas, the mapping calls, the
# commit charge, heap and stack growth.  The area tree's searches and merge
# decisions are portable and tested on the host.
list(APPEND TOVIX_PORTABLE_SOURCES
    mm/mmap_tree.cpp
    mm/interval_tree.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    mm/mmap.cpp
    mm/pagewalk.cpp
    mm/vmacache.cpp
    fs/file_table.cpp
    fs/inode.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mm/mmap_ktest.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/mm_tree_test.cpp
    tests/host/mm_merge_test.cpp
    tests/host/mm_interval_tree_test.cpp
)

# ---- Address spaces, stream D: fork's copy of an address space, protection
# changes, remapping, locking, the mapping entry point, and iterators.
list(APPEND TOVIX_PORTABLE_SOURCES
    lib/percpu_counter.cpp
    mm/iov_iter.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    mm/mprotect.cpp
    mm/mremap.cpp
    mm/mlock.cpp
    mm/madvise.cpp
    mm/mincore.cpp
    mm/msync.cpp
    mm/fremap.cpp
    mm/iov_iter_pages.cpp
    arch/x86/mm/mmap.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/iov_iter_test.cpp
    tests/host/percpu_counter_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mm/fork_mm_ktest.cpp
    tests/kernel/mm/oom_ktest.cpp
    tests/kernel/mm/mprotect_ktest.cpp
    tests/kernel/mm/iov_iter_ktest.cpp
    tests/kernel/mm/mlock_ktest.cpp
)

# ---- Kernel library: the generic pool allocator (portable, host-tested for
# its fits) and the per-CPU references and tag allocator.
list(APPEND TOVIX_PORTABLE_SOURCES
    lib/genalloc.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    lib/percpu-refcount.cpp
    lib/percpu_ida.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/genalloc_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/lib/genalloc_ktest.cpp
    tests/kernel/lib/percpu_ref_ktest.cpp
    tests/kernel/lib/percpu_ida_ktest.cpp
)

# ---- File systems, stream P: dentries, path lookup, opening by path,
# permission checks, lockref.
list(APPEND TOVIX_PORTABLE_SOURCES
    fs/name_hash.cpp
    lib/lockref.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    fs/dcache.cpp
    fs/namei.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/name_hash_test.cpp
    tests/host/lockref_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/dcache_ktest.cpp
    tests/kernel/fs/perm_ktest.cpp
    tests/kernel/fs/lookup_ktest.cpp
    tests/kernel/fs/open_ktest.cpp
)

# ---- File-system objects, stream S: inodes, superblocks and filesystem
# types, the library for simple filesystems, ramfs, sequential record files,
# item LRU lists and shrinker registration.  The record-file output helpers
# are portable and tested on the host at their overflow edge.
list(APPEND TOVIX_PORTABLE_SOURCES
    fs/seq_file_output.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    mm/list_lru.cpp
    mm/shrinker.cpp
    fs/super.cpp
    fs/filesystems.cpp
    fs/libfs.cpp
    fs/seq_file.cpp
    fs/ramfs/inode.cpp
    fs/ramfs/file.cpp
    fs/devpts/inode.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/seq_file_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/fs_fixture.cpp
    tests/kernel/fs/list_lru_ktest.cpp
    tests/kernel/fs/seq_file_ktest.cpp
    tests/kernel/fs/inode_ktest.cpp
    tests/kernel/fs/super_ktest.cpp
    tests/kernel/fs/ramfs_ktest.cpp
    tests/kernel/fs/libfs_ktest.cpp
)

# ---- File-system core, stream M: mounts and namespaces, propagation in
# its peerless form, the name operations, task root and working directory,
# path text, rootfs and the start-up order of the caches.
list(APPEND TOVIX_KERNEL_SOURCES
    fs/caches.cpp
    fs/namespace.cpp
    fs/pnode.cpp
    fs/namei_ops.cpp
    fs/d_path.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/path_ops.cpp
    tests/kernel/fs/mount_ktest.cpp
    tests/kernel/fs/nsops_ktest.cpp
    tests/kernel/fs/fs_struct_paths_ktest.cpp
    tests/kernel/fs/d_path_ktest.cpp
)

# Character devices: regions of device numbers, cdev objects and their
# open path, over the device-number map and the reference half of kobjects.
list(APPEND TOVIX_KERNEL_SOURCES
    fs/char_dev.cpp
    drivers/base/map.cpp
    lib/kobject.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/chrdev_ktest.cpp
    tests/kernel/fs/chrdev_map_ktest.cpp
    tests/kernel/lib/kobject_ktest.cpp
)

# File-system core: open files, descriptor tables, the file I/O and
# attribute calls, file control and ioctl.
list(APPEND TOVIX_PORTABLE_SOURCES
    fs/open_flags.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    fs/file.cpp
    fs/read_write.cpp
    fs/open.cpp
    fs/fcntl.cpp
    fs/ioctl.cpp
    fs/stat.cpp
    fs/statfs.cpp
    fs/utimes.cpp
    fs/readdir.cpp
    fs/sync.cpp
    fs/posix_acl.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/file_fixture.cpp
    tests/kernel/fs/fd_table_ktest.cpp
    tests/kernel/fs/file_table_ktest.cpp
    tests/kernel/fs/rw_ktest.cpp
    tests/kernel/fs/fcntl_ktest.cpp
    tests/kernel/fs/ioctl_ktest.cpp
    tests/kernel/fs/file_open_ktest.cpp
    tests/kernel/fs/file_attr_ktest.cpp
    tests/kernel/fs/stat_ktest.cpp
    tests/kernel/fs/stat_statfs_ktest.cpp
    tests/kernel/fs/utimes_ktest.cpp
    tests/kernel/fs/readdir_ktest.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/fdtable_test.cpp
    tests/host/open_flags_test.cpp
)

# ---- File systems, stream C: the page cache, buffered I/O and file faults,
# truncation, dirtying, backing devices and their proportions.
list(APPEND TOVIX_PORTABLE_SOURCES
    lib/flex_proportions.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    mm/truncate.cpp
    mm/backing-dev.cpp
    mm/readahead.cpp
    mm/fadvise.cpp
    mm/vmscan.cpp
    mm/workingset.cpp
    fs/fs-writeback.cpp
    fs/buffer.cpp
    fs/buffer_dirty.cpp
    fs/buffer_io.cpp
    fs/mpage.cpp
    fs/direct-io.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/flex_proportions_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mm/pagecache_fixture.cpp
    tests/kernel/mm/pagecache_ktest.cpp
    tests/kernel/mm/filemap_ktest.cpp
    tests/kernel/mm/truncate_ktest.cpp
    tests/kernel/mm/dirty_ktest.cpp
    tests/kernel/mm/bdi_ktest.cpp
    tests/kernel/mm/filemap_ramfs_ktest.cpp
)

# ---- tmpfs: instances, names, attributes, seals and memfd (the page side
# is mm/shmem_pages.cpp); the in-memory attribute lists.
list(APPEND TOVIX_KERNEL_SOURCES
    mm/shmem.cpp
    fs/xattr.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mm/shmem_sb_ktest.cpp
    tests/kernel/mm/shmem_names_ktest.cpp
    tests/kernel/mm/shmem_seal_ktest.cpp
    tests/kernel/mm/shmem_xattr_ktest.cpp
)

# ---- tmpfs, the page side: finding and making a file's pages within the
# instance's limits, reading, writing, faults, truncation, hole punching,
# preallocation and data/hole seeking.
list(APPEND TOVIX_KERNEL_SOURCES
    mm/shmem_pages.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mm/shmem_pages_fixture.cpp
    tests/kernel/mm/shmem_pages_ktest.cpp
    tests/kernel/mm/shmem_pages_fault_ktest.cpp
    tests/kernel/mm/shmem_pages_tmpfs_ktest.cpp
)

# ---- The root filesystem archive's decompressors: the format table, the
# callers of zlib, liblzma, lzo2 and lz4 (the lzop and legacy lz4 framing
# are ours) and the C-library names those libraries call.
list(APPEND TOVIX_KERNEL_SOURCES
    lib/decompress.cpp
    lib/decompress_inflate.cpp
    lib/decompress_unxz.cpp
    lib/decompress_unlzma.cpp
    lib/decompress_unlzo.cpp
    lib/decompress_unlz4.cpp
    lib/libc_shim.cpp
)
# The x86 instruction decoder and its opcode attribute tables, generated
# from the opcode maps written out in arch/x86/lib/opcode-attrs.txt.
set(TOVIX_INAT_TABLES ${CMAKE_BINARY_DIR}/generated/inat-tables.cpp)
add_custom_command(OUTPUT ${TOVIX_INAT_TABLES}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen-inat-tables.py
            ${CMAKE_SOURCE_DIR}/arch/x86/lib/opcode-attrs.txt ${TOVIX_INAT_TABLES}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen-inat-tables.py ${CMAKE_SOURCE_DIR}/arch/x86/lib/opcode-attrs.txt
    COMMENT "Generating the opcode attribute tables")
list(APPEND TOVIX_PORTABLE_SOURCES
    arch/x86/lib/insn.cpp
    arch/x86/lib/inat.cpp
    ${TOVIX_INAT_TABLES}
)
# The compiler helpers modules may call, exported from libgcc.
list(APPEND TOVIX_KERNEL_SOURCES lib/libgcc_exports.cpp)
# The module loader and its x86 side; its reading of an image is portable.
list(APPEND TOVIX_KERNEL_SOURCES kernel/module.cpp arch/x86/kernel/module.cpp)
list(APPEND TOVIX_PORTABLE_SOURCES kernel/module_image.cpp)
list(APPEND TOVIX_HOST_TEST_SOURCES tests/host/module_image_test.cpp)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/lib/decompress_ktest.cpp
    tests/kernel/lib/decompress_samples.S
)
include(${CMAKE_CURRENT_LIST_DIR}/decompress-samples.cmake)
# The newc generator's list format and layout, built into the host tests.
list(APPEND TOVIX_HOST_TEST_SOURCES
    tools/gen_newc/gen_newc.cpp
    tests/host/gen_newc_test.cpp
)

# ---- Rootfs filled from the archives: the unpacked tree's suites.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/initramfs/initramfs_ktest.cpp
    tests/kernel/initramfs/initramfs_view.cpp
    tests/kernel/initramfs/unpack_ktest.cpp
)

# ---- FPU state: per-task x87, SSE and extended state under lazy
# switching, and the FPU part of signal frames.  The conversions between
# the FXSAVE image and the FNSAVE-style view are portable.
list(APPEND TOVIX_PORTABLE_SOURCES
    arch/x86/kernel/i387_fxsr.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/kernel/i387.cpp
    arch/x86/kernel/xsave.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fpu/fpu_ktest.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/i387_fxsr_test.cpp
    tests/host/msi_compose_test.cpp
)

# ---- Signal delivery, the signal system calls, frames and task work.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/signal_calls.cpp
    kernel/task_work.cpp
    arch/x86/kernel/signal.cpp
)
list(APPEND TOVIX_PORTABLE_SOURCES
    kernel/siginfo_user.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/siginfo_user_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/signal/signal_calls_ktest.cpp
    tests/kernel/signal/delivery_ktest.cpp
    tests/kernel/signal/task_work_ktest.cpp
)

# ---- The per-task freezer: freezing points, the refrigerator, thaws.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/freezer.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/signal/freezer_ktest.cpp
)

# ---- Program execution: the exec calls and their helpers, the script and
# ELF formats (the script format registers first, so it is asked first),
# and the header checks, which are portable.
list(APPEND TOVIX_PORTABLE_SOURCES
    fs/binfmt_script_parse.cpp
    fs/binfmt_elf_check.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    fs/exec.cpp
    fs/binfmt_script.cpp
    fs/binfmt_elf.cpp
    fs/binfmt_elf_core.cpp
    fs/coredump.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/exec/exec_ktest.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/binfmt_script_test.cpp
    tests/host/binfmt_elf_check_test.cpp
)

# ---- kernfs (the node tree, files, inodes, links and mounting) and
# sysfs on top of it: kernel objects' directories, attributes, groups and
# links under /sys.
list(APPEND TOVIX_KERNEL_SOURCES
    fs/kernfs/dir.cpp
    fs/kernfs/file.cpp
    fs/kernfs/inode.cpp
    fs/kernfs/mount.cpp
    fs/kernfs/symlink.cpp
    fs/sysfs/dir.cpp
    fs/sysfs/file.cpp
    fs/sysfs/group.cpp
    fs/sysfs/mount.cpp
    fs/sysfs/symlink.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/kernfs_ktest.cpp
    tests/kernel/base/devtmpfs_ktest.cpp
    tests/kernel/base/firmware_ktest.cpp
)

# ---- The device model (kobjects and ksets,
# uevents, klists, devices, buses, binding, classes, platform devices,
# managed resources).
list(APPEND TOVIX_KERNEL_SOURCES
    lib/klist.cpp
    lib/kobject_uevent.cpp
    drivers/base/core.cpp
    drivers/base/bus.cpp
    drivers/base/dd.cpp
    drivers/base/driver.cpp
    drivers/base/class.cpp
    drivers/base/platform.cpp
    drivers/base/devres.cpp
    drivers/base/init.cpp
    drivers/base/devtmpfs.cpp
    drivers/base/firmware.cpp
    drivers/base/firmware_class.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/dm/dm_ktest.cpp
)

# ---- The rest of the device model: online control and system-core
# callbacks, processor devices and their topology, containers, attribute
# containers and transport classes, component aggregation, the ISA bus.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/base/syscore.cpp
    drivers/base/cpu.cpp
    drivers/base/topology.cpp
    drivers/base/container.cpp
    drivers/base/attribute_container.cpp
    drivers/base/transport_class.cpp
    drivers/base/component.cpp
    drivers/base/isa.cpp
    arch/x86/kernel/topology.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/base/devmodel_ktest.cpp
)
list(APPEND TOVIX_HOST_SUPPORT_SOURCES
    tests/host/support/device_host.cpp
)

# ---- Terminal core: drivers, terminals, line disciplines and their
# semaphore, flip buffers, ports, settings; the speed encoding is portable.
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/tty/tty_baudrate.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/tty/tty_io.cpp
    drivers/tty/pty.cpp
    drivers/tty/tty_ioctl.cpp
    drivers/tty/tty_ldisc.cpp
    drivers/tty/tty_ldsem.cpp
    drivers/tty/tty_buffer.cpp
    drivers/tty/tty_port.cpp
    drivers/tty/tty_mutex.cpp
    drivers/tty/tty_audit.cpp
    drivers/tty/vt/vt.cpp
    drivers/tty/sysrq.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/tty_baudrate_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/tty_core/tty_core_ktest.cpp
)

# ---- Memory devices, the misc registry (the random devices' operations
# are in random.cpp).
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/char/mem.cpp
    drivers/char/misc.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/chardev/chardev_ktest.cpp
)

# ---- N_TTY, the default line discipline, and the test-only terminal
# driver its suite runs on.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/tty/n_tty.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/tty/ttytest_driver.cpp
    tests/kernel/tty/n_tty_ktest.cpp
)

# ---- The serial core, the 8250 driver, its console and
# the early console (the baud-rate arithmetic and option parsers are
# portable).
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/tty/serial/serial_options.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/tty/hvc/hvc_console.cpp
    drivers/tty/serial/serial_core.cpp
    drivers/tty/serial/earlycon.cpp
    drivers/tty/serial/8250/8250_core.cpp
    drivers/tty/serial/8250/8250_port.cpp
    drivers/tty/serial/8250/8250_early.cpp
    drivers/tty/serial/8250/8250_pnp.cpp
    drivers/tty/serial/8250/8250_pci.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/serial/serial_ktest.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/serial_options_test.cpp
)

# ---- Per-process /proc directories (process and thread directories,
# descriptors, namespace links, the self link, the net directory) and the
# tracing access check they ask.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/ptrace.cpp
    fs/proc/base.cpp
    fs/proc/fd.cpp
    fs/proc/self.cpp
    fs/proc/namespaces.cpp
    fs/proc/proc_net.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/task/ptrace_access_ktest.cpp
)

# ---- The proc filesystem's core: registered entries, proc inodes, the
# "proc" type and its root; /proc/tty.
list(APPEND TOVIX_KERNEL_SOURCES
    fs/proc/generic.cpp
    fs/proc/inode.cpp
    fs/proc/root.cpp
    fs/proc/proc_tty.cpp
    fs/proc/cmdline.cpp
    fs/proc/cpuinfo.cpp
    arch/x86/kernel/cpu/proc.cpp
    fs/proc/consoles.cpp
    fs/proc/devices.cpp
    fs/proc/interrupts.cpp
    fs/proc/loadavg.cpp
    fs/proc/meminfo.cpp
    fs/proc/softirqs.cpp
    fs/proc/stat.cpp
    fs/proc/uptime.cpp
    fs/proc/version.cpp
    fs/proc/kmsg.cpp
    fs/proc_namespace.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/proc/proc_ktest.cpp
)

# ---- The per-process /proc files: status and memory-map files, the
# generic per-process file kinds and the small control files.
list(APPEND TOVIX_KERNEL_SOURCES
    fs/proc/array.cpp
    fs/proc/task_mmu.cpp
    fs/proc/pid_files.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/proc/proc_files_ktest.cpp
)

# ---- Sysctl and the kernel-log readers: the /proc/sys tree, the
# handlers and base tables, syslog and /dev/kmsg.
list(APPEND TOVIX_KERNEL_SOURCES
    fs/proc/proc_sysctl.cpp
    kernel/sysctl.cpp
    kernel/sysctl_handlers.cpp
    kernel/utsname_sysctl.cpp
    kernel/printk/syslog.cpp
    kernel/printk/devkmsg.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/sysctl/sysctl_ktest.cpp
)

# ---- Select and poll, the sync calls and cache dropping, the clock calls.
list(APPEND TOVIX_KERNEL_SOURCES
    fs/select.cpp
    fs/drop_caches.cpp
    kernel/time/posix-timers.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/select_ktest.cpp
)

# ---- Process and system calls (priorities, times, limits, umask, getcpu,
# sysinfo, host names), reboot and the machine's reset chain.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/sys.cpp
    kernel/seccomp.cpp
    kernel/reboot.cpp
    arch/x86/kernel/reboot.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/reboot/reboot_ktest.cpp
)
list(APPEND TOVIX_HOST_SUPPORT_SOURCES
    tests/host/support/reboot_host.cpp
)

# Pipes, FIFOs and splicing.
list(APPEND TOVIX_KERNEL_SOURCES
    fs/pipe.cpp
    fs/splice.cpp
)

# Files without a filesystem of their own, and inodes that could not be read.
list(APPEND TOVIX_KERNEL_SOURCES
    fs/anon_inodes.cpp
    fs/bad_inode.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/pipe_ktest.cpp
)

# Whole-mount change listeners and directory-change signals, both over the
# notification core.
list(APPEND TOVIX_KERNEL_SOURCES
    fs/notify/fanotify/fanotify.cpp
    fs/notify/fanotify/fanotify_user.cpp
    fs/notify/dnotify/dnotify.cpp
)

# Asynchronous I/O contexts and their completion rings; directory cookies.
list(APPEND TOVIX_KERNEL_SOURCES
    fs/aio.cpp
    fs/dcookies.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/aio_ktest.cpp
)

# Event counters, signal and timer descriptors.
list(APPEND TOVIX_KERNEL_SOURCES
    fs/eventfd.cpp
    fs/signalfd.cpp
    fs/timerfd.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/eventfd_ktest.cpp
)

# Epoll sets and the wakeup sources their items keep active.
list(APPEND TOVIX_KERNEL_SOURCES
    fs/eventpoll.cpp
    kernel/power/main.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/eventpoll_ktest.cpp
)

# File locks and leases.
list(APPEND TOVIX_KERNEL_SOURCES
    fs/locks.cpp
)

# /proc/timer_list and /proc/timer_stats.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/time/timer_stats.cpp
    kernel/time/timer_list.cpp
)

# Alarm timers: clocks 8 and 9 and the kernel's alarm interface.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/time/alarmtimer.cpp
)

# Dynamic POSIX clocks behind character devices.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/time/posix-clock.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/time/timer_stats_ktest.cpp
    tests/kernel/time/posix_clock_ktest.cpp
)

# The one-shot tick, high resolution and tickless idle.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/time/tick-oneshot.cpp
    kernel/time/tick-sched.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/time/hres_ktest.cpp
)

# One-shot tick broadcast: the software broadcast device on a high-resolution timer.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/time/tick-broadcast-hrtimer.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/time/tick_broadcast_ktest.cpp
)

# Hung tasks: "khungtaskd" reports tasks stuck in uninterruptible sleep.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/hung_task.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/time/lockup_ktest.cpp
    tests/kernel/time/hung_task_ktest.cpp
)

# CPU-time clocks and timers, the CPU interval timers and CPU limits.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/time/posix-cpu-timers.cpp
)

# Code patching: alternatives, lock prefixes, static keys.
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/kernel/alternative.cpp
    arch/x86/kernel/jump_label.cpp
    kernel/jump_label.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/patch/alternative_ktest.cpp
    tests/kernel/patch/jump_label_ktest.cpp
)

# Virtual-8086 mode.
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/kernel/vm86_32.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/vm86/vm86_irq_ktest.cpp
)

# ---- debugfs: the filesystem and its ready-made files.
list(APPEND TOVIX_KERNEL_SOURCES
    fs/debugfs/inode.cpp
    fs/debugfs/file.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/debugfs_ktest.cpp
)

# ---- /proc's memory files: kcore (its header layout is portable),
# kpagecount and kpageflags, and vmcore in a dump-capture start (its header
# checks, note merge and chunk layout are portable).
list(APPEND TOVIX_PORTABLE_SOURCES
    fs/proc/kcore_layout.cpp
    fs/proc/vmcore_layout.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    fs/proc/kcore.cpp
    fs/proc/page.cpp
    fs/proc/vmcore.cpp
    arch/x86/kernel/crash_dump_32.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/vmcore_layout_test.cpp
    tests/host/kcore_layout_test.cpp
)

# ---- The machine's DMI identity (the table walk and decoder are portable),
# its sysfs views, the firmware memory map, /sys/kernel.
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/firmware/dmi_table.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/firmware/dmi_scan.cpp
    drivers/firmware/memmap.cpp
    drivers/firmware/dmi-id.cpp
    drivers/firmware/dmi-sysfs.cpp
    kernel/ksysfs.cpp
    kernel/params_sysfs.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/dmi_table_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/firmware/dmi_ktest.cpp
    tests/kernel/acpi_boot/acpi_boot_ktest.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mp/mp_ktest.cpp
    tests/kernel/ioapic/ioapic_ktest.cpp
    tests/kernel/ioapic/edu_ktest.cpp
    tests/kernel/apic/apic_ktest.cpp
)

# ---- System V IPC (identifier tables, message queues, semaphores, shared
# memory, the ipc() multiplexer), IPC namespaces with their sysctls, and
# POSIX message queues with the "mqueue" filesystem.
list(APPEND TOVIX_KERNEL_SOURCES
    ipc/util.cpp
    ipc/namespace.cpp
    ipc/ipc_sysctl.cpp
    ipc/mq_sysctl.cpp
    ipc/syscall.cpp
    ipc/msgutil.cpp
    ipc/msg.cpp
    ipc/sem.cpp
    ipc/shm.cpp
    ipc/mqueue.cpp
)

# ---- ACPI: the table manager (portable: physical memory comes through the
# platform's map/unmap, so the host tests feed it fabricated images).
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/acpi/acpica/tables.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/acpi_tables_test.cpp
)

# ---- PCI physical slots: linked before the ACPI glue, so that the slots'
# kset exists when the namespace scan adds root buses and their ACPI slots.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/pci/slot.cpp
)

# ---- ACPI glue: the OS layer's table services, the boot code's table
# functions, the early start-up steps.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/acpi/osl.cpp
    drivers/acpi/tables.cpp
    drivers/acpi/bus.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/acpi/tables_ktest.cpp
)

# ---- ACPI bus: evaluation helpers, the namespace scan and device objects,
# companions, scan handlers and platform devices, resources, device power
# and wake-up, docks and the hardware error device.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/acpi/utils.cpp
    drivers/acpi/scan.cpp
    drivers/acpi/glue.cpp
    drivers/acpi/acpi_platform.cpp
    drivers/acpi/acpi_pnp.cpp
    drivers/acpi/acpi_processor.cpp
    drivers/acpi/video_detect.cpp
    drivers/acpi/resource.cpp
    drivers/acpi/device_pm.cpp
    drivers/acpi/power.cpp
    drivers/acpi/proc.cpp
    drivers/acpi/dock.cpp
    drivers/acpi/hed.cpp
    drivers/acpi/ec.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/acpi_ec/ec_ktest.cpp
)
# The kit's namespace, interpreter and resource templates, and the PCI
# roots, links and routing built on them, in the image.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/acpi/kit/object.cpp
    drivers/acpi/kit/namespace.cpp
    drivers/acpi/kit/interp.cpp
    drivers/acpi/kit/region.cpp
    drivers/acpi/kit/evaluate.cpp
    drivers/acpi/kit/init.cpp
    drivers/acpi/kit/rsaml.cpp
    drivers/acpi/kit/rsutils.cpp
    drivers/acpi/kit/rsxface.cpp
    drivers/acpi/pci_root.cpp
    drivers/acpi/pci_link.cpp
    drivers/acpi/pci_irq.cpp
    drivers/acpi/pci_slot.cpp
    drivers/pci/pci-acpi.cpp
    drivers/pci/hotplug/acpiphp_glue.cpp
    drivers/pci/hotplug/acpiphp_core.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/acpi_scan/scan_ktest.cpp
)

# ---- NMI handling.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/nmi/nmi_ktest.cpp
)

# What a CPU going offline hands to the others, and the per-CPU set-up of
# secondaries (boots in cmake/handover_tests.cmake).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/handover/handover_ktest.cpp
    tests/kernel/handover/hotplug_ktest.cpp
    tests/kernel/handover/edu_move_ktest.cpp
    tests/kernel/handover/edge_move_ktest.cpp
)

# ---- Cross-CPU calls, IPIs, stopping CPUs and TLB shoot-down.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/smp/call_ktest.cpp
    tests/kernel/smp/tlb_shootdown_ktest.cpp
    tests/kernel/smp/reclaim_flush_ktest.cpp
    tests/kernel/smp/stop_ktest.cpp
    tests/kernel/smp/oflux_smp_ktest.cpp
    tests/kernel/smp/hotplug_call_ktest.cpp
    tests/kernel/smp/cpu0_hotplug_ktest.cpp
    tests/kernel/smp/broadcast_hotplug_ktest.cpp
)

# ---- Task migration and the CPU stoppers on several CPUs.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/migrate/migrate_ktest.cpp
    # Late in the run, as the one above: a CPU goes offline and back,
    # which moves I/O APIC destinations that earlier suites read.
    tests/kernel/sched/smp_balance_ktest.cpp
)

# The vendor descriptors' own checks.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/cpu/vendor_ktest.cpp
)

# ---- DMA mapping without an I/O MMU, scatterlists and DMA pools.
list(APPEND TOVIX_PORTABLE_SOURCES
    lib/scatterlist.cpp
    arch/x86/kernel/pci-dma.cpp
    mm/dmapool.cpp
)
list(APPEND TOVIX_HOST_SUPPORT_SOURCES
    tests/host/support/dma_host.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/scatterlist_test.cpp
    tests/host/dma_mapping_test.cpp
    tests/host/dmapool_test.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/kernel/pci-dma-via.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/dma/dma_ktest.cpp
)

# ---- PCI core: configuration access, enumeration, search, bus services and
# removal; the PC's configuration mechanisms and host set-up.
list(APPEND TOVIX_PORTABLE_SOURCES
    arch/x86/pci/mmconfig_regions.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/pci/access.cpp
    drivers/pci/probe.cpp
    drivers/pci/search.cpp
    drivers/pci/bus.cpp
    drivers/pci/remove.cpp
    drivers/pci/quirks.cpp
    arch/x86/pci/fixup.cpp
    arch/x86/pci/direct.cpp
    arch/x86/pci/early.cpp
    arch/x86/pci/mmconfig-shared.cpp
    arch/x86/pci/mmconfig_32.cpp
    arch/x86/pci/pcbios.cpp
    arch/x86/pci/init.cpp
    arch/x86/pci/common.cpp
    arch/x86/pci/legacy.cpp
    arch/x86/pci/acpi.cpp
    arch/x86/pci/i386.cpp
    arch/x86/pci/dmi_quirks.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/pci/pci_ktest.cpp
    tests/kernel/pci/pci_remove_ktest.cpp
)

# ---- PCI device services, driver binding, power states, function reset
# and configuration save/restore.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/pci/pci.cpp
    drivers/pci/pci-driver.cpp
    drivers/pci/pm.cpp
    drivers/pci/reset.cpp
)

# ---- PCI resource sizing and assignment, rescan, physical slots.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/pci/setup-res.cpp
    drivers/pci/setup-bus.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/pci/rescan_ktest.cpp
    tests/kernel/pci/slot_ktest.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/pci/pci_driver_ktest.cpp
    tests/kernel/pci/services_ktest.cpp
)

# ---- I/O cookies and their accessors, PCI BAR cookies, managed mappings.
list(APPEND TOVIX_KERNEL_SOURCES
    lib/iomap.cpp
    lib/devres.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/lib/iomap_ktest.cpp
)

# ---- PCI Express ports and their services: the port bus (its start-up
# call registers the bus, so it links before the service drivers), error
# reporting and recovery, PME and link power management.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/pci/pcie/portdrv_pci.cpp
    drivers/pci/pcie/portdrv_bus.cpp
    drivers/pci/pcie/portdrv_core.cpp
    drivers/pci/pcie/aer/aerdrv_core.cpp
    drivers/pci/pcie/aer/aerdrv_errprint.cpp
    drivers/pci/pcie/aer/aerdrv_acpi.cpp
    drivers/pci/pcie/aer/aerdrv.cpp
    drivers/pci/pcie/pme.cpp
    drivers/pci/pcie/aspm.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/pci/pcie_ktest.cpp
)

# The PCI fix-up table and hooks, built again into the host tests over
# made-up configuration spaces (the host link places the phase sections).
list(APPEND TOVIX_HOST_TEST_SOURCES
    drivers/pci/quirks.cpp
    arch/x86/pci/fixup.cpp
    tests/host/pci_quirks_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/pci/quirks_ktest.cpp
)

# ---- PCI user views: sysfs files, /proc/bus/pci, expansion ROM, VPD, and
# user mappings of BARs.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/pci/pci-sysfs.cpp
    drivers/pci/proc.cpp
    drivers/pci/rom.cpp
    drivers/pci/vpd.cpp
    arch/x86/pci/mmap.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/pci/rom_vpd_ktest.cpp
    tests/kernel/pci/biosrom_ktest.cpp
    tests/kernel/pci/pcbios_ktest.cpp
)

# ---- Legacy PCI interrupt routing, the chipset fix-ups of the platform,
# HyperTransport interrupts, virtual channels, the lost-interrupt report and
# the PCI I/O APIC driver.
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/pci/irq.cpp
    arch/x86/kernel/quirks.cpp
    arch/x86/kernel/early-quirks.cpp
    arch/x86/kernel/amd_nb.cpp
    drivers/pci/vc.cpp
    drivers/pci/htirq.cpp
    drivers/pci/irq.cpp
    drivers/pci/ioapic.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/pci/irq_ktest.cpp
    tests/kernel/pci/edu_test.cpp
    tests/kernel/pci/ht_ktest.cpp
    tests/kernel/pci/chipset_ktest.cpp
)

# ---- SR-IOV, ATS/PRI/PASID; the hot-plug core and the PCI Express
# hot-plug controller.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/pci/iov.cpp
    drivers/pci/ats.cpp
    drivers/pci/hotplug/pci_hotplug_core.cpp
    drivers/pci/hotplug/pciehp_core.cpp
    drivers/pci/hotplug/pciehp_hpc.cpp
    drivers/pci/hotplug/pciehp_ctrl.cpp
    drivers/pci/hotplug/pciehp_pci.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/pci/sriov_ktest.cpp
    tests/kernel/pci/hotplug_ktest.cpp
)

# ---- Plug and Play: the core, drivers and ids, resources and the manager,
# sysfs, quirks, the motherboard "system" driver.  Ids, resource lists, the
# manager and the sysfs text are portable (the host tests supply conflict
# answers of their own).
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/pnp/ids.cpp
    drivers/pnp/resource.cpp
    drivers/pnp/manager.cpp
    drivers/pnp/interface.cpp
    drivers/pnp/pnpbios/rsparser.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/pnp/core.cpp
    drivers/pnp/driver.cpp
    drivers/pnp/conflict.cpp
    drivers/pnp/quirks.cpp
    drivers/pnp/system.cpp
    drivers/pnp/pnpacpi/core.cpp
    drivers/pnp/pnpacpi/rsparser.cpp
    drivers/pnp/isapnp/core.cpp
    drivers/pnp/isapnp/proc.cpp
    drivers/pnp/isapnp/compat.cpp
    drivers/pnp/pnpbios/bioscalls.cpp
    drivers/pnp/pnpbios/core.cpp
    drivers/pnp/pnpbios/proc.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/pnp_test.cpp
    tests/host/pnpbios_test.cpp
    tests/host/sfi_test.cpp
)
# ---- SFI tables: the core is portable (memory through the map hooks).
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/sfi/sfi_core.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/sfi/sfi_map.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/pnp/pnp_ktest.cpp
    tests/kernel/pnpbios/pnpbios_ktest.cpp
)

# ---- ACPI kit: registers, the SCI with fixed events and GPEs, the global
# lock, reset and sleep states (portable: the machine is reached through
# the OS layer, so host tests run it on a fake port space).
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/acpi/kit/hwregs.cpp
    drivers/acpi/kit/evevents.cpp
    drivers/acpi/kit/evgpe.cpp
    drivers/acpi/kit/hwsleep.cpp
)
# ---- ACPI glue: sleep states, power-off and reset; /sys/firmware/acpi.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/acpi/sleep.cpp
    drivers/acpi/sysfs.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/acpi_hw_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/acpi_events/events_ktest.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/acpiphp/acpiphp_ktest.cpp
)

# ---- The kernel suite of PCI on ACPI (the sources are in the kit's block).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/acpi_pci/acpi_pci_ktest.cpp
    tests/kernel/acpi_pci/noprt_ktest.cpp
)

# ---- APEI: the serialization-instruction interpreter and the table
# checks (portable: registers come through apei_read/apei_write), the CPER
# decoder; the register access, HEST, ERST and GHES drivers.
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/acpi/apei/apei-base.cpp
    drivers/acpi/apei/apei-tables.cpp
    drivers/firmware/efi/cper.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/apei_base_test.cpp
    tests/host/apei_cper_test.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/acpi/apei/apei-io.cpp
    drivers/acpi/apei/hest.cpp
    drivers/acpi/apei/erst.cpp
    drivers/acpi/apei/ghes.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/apei/ghes_ktest.cpp
    tests/kernel/apei/erst_ktest.cpp
)

# ---- Partition-table parsers: portable (they read sectors only through
# read_dev_sector, which the host tests give an image in memory); the
# kernel's sector reads are a stand-in until the block device files exist.
list(APPEND TOVIX_PORTABLE_SOURCES
    block/partitions/check.cpp
    block/partitions/acorn.cpp
    block/partitions/efi.cpp
    block/partitions/sgi.cpp
    block/partitions/ldm.cpp
    block/partitions/msdos.cpp
    block/partitions/osf.cpp
    block/partitions/sun.cpp
    block/partitions/amiga.cpp
    block/partitions/atari.cpp
    block/partitions/mac.cpp
    block/partitions/ultrix.cpp
    block/partitions/karma.cpp
)
# Disks, partitions, the queue directory and block device files.
list(APPEND TOVIX_KERNEL_SOURCES
    block/genhd.cpp
    block/partition-generic.cpp
    block/blk-sysfs.cpp
    block/ioctl.cpp
    fs/block_dev.cpp
)
# The disk images for the parsers' tests, and the parsers' host suite.
list(APPEND TOVIX_HOST_TEST_SOURCES
    tools/mkdiskimg/disk_images.cpp
    tools/mkdiskimg/tbfs_writer.cpp
    tests/host/partitions_test.cpp
)

# ---- The block layer's core: bios and bio sets, request queues and the
# single-queue request path, merging and segments, queue limits, request
# completion and I/O accounting.  Stacking limits are pure arithmetic.
list(APPEND TOVIX_PORTABLE_SOURCES
    block/blk-limits.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    block/bio.cpp
    block/blk-core.cpp
    block/blk-submit.cpp
    block/blk-merge.cpp
    block/blk-settings.cpp
    block/blk-complete.cpp
    # I/O schedulers, contexts and priorities, the root block cgroup.  The
    # three schedulers register in this order: noop, deadline, cfq.
    block/elevator.cpp
    block/noop-iosched.cpp
    block/deadline-iosched.cpp
    block/cfq-iosched.cpp
    block/blk-ioc.cpp
    block/ioprio.cpp
    block/blk-cgroup.cpp
    block/blk-throttle.cpp
    # Bouncing, mapping buffers onto bios and requests, range operations,
    # synchronous execution, SCSI pass-through, integrity and bsg.
    block/bounce.cpp
    block/bio-map.cpp
    block/blk-map.cpp
    block/blk-lib.cpp
    block/scsi_ioctl.cpp
    block/bio-integrity.cpp
    block/blk-integrity.cpp
    block/bsg.cpp
    block/bsg-lib.cpp
)
# Flush sequencing, soft-interrupt completion and polling, time-outs,
# request execution, legacy tags and the multiqueue path; the tag-bitmap
# and processor-map arithmetic is shared with the host tests.
list(APPEND TOVIX_PORTABLE_SOURCES
    block/blk-mq-calc.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    block/blk-flush.cpp
    block/blk-softirq.cpp
    block/blk-timeout.cpp
    block/blk-exec.cpp
    block/blk-iopoll.cpp
    block/blk-tag.cpp
    block/blk-mq.cpp
    block/blk-mq-tag.cpp
    block/blk-mq-cpumap.cpp
    block/blk-mq-sysfs.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/blk_mq_calc_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/block/mq_ktest.cpp
    tests/kernel/block/mq_tbd_ktest.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/blk_limits_test.cpp
    tests/host/iosched_calc_test.cpp
    tests/host/blkcg_calc_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/block/blk_core_ktest.cpp
    tests/kernel/block/elevator_ktest.cpp
    tests/kernel/block/blkcg_ktest.cpp
    tests/kernel/block/blk_map_ktest.cpp
)
# Buffer heads, page I/O through buffers and multi-page bios: the kernel suite.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/buffer/buffer_ktest.cpp
)
# The test block driver and the disk suite (test images only).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/block/tbd/tbd.cpp
    tests/kernel/block/tbd/tbd_scsi.cpp
    tests/kernel/block/tbd/tbd_integrity.cpp
    tests/kernel/block/tbd/tbd_ops.cpp
    tests/kernel/block/tbd_ops_ktest.cpp
    tests/kernel/block/tbfs/tbfs.cpp
    tests/kernel/block/tbfs/tbfs_quota.cpp
    tests/kernel/block/disk_ktest.cpp
    tests/kernel/writeback/wbfs.cpp
    tests/kernel/writeback/writeback_ktest.cpp
    tests/kernel/writeback/readahead_ktest.cpp
)
# Bios through stacked remapping drivers, direct I/O and buffer heads on
# tbfs (test images only).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/block/bio_ktest.cpp
    tests/kernel/block/tbfs_fixture.cpp
    tests/kernel/block/dio_ktest.cpp
    tests/kernel/block/tbfs_buffer_ktest.cpp
    tests/kernel/mm/msync_tbfs_ktest.cpp
    tests/kernel/mm/memory_failure_tbfs_ktest.cpp
)
# Flush sequencing and the request path on the test block driver.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/block/flush_ktest.cpp
    tests/kernel/block/rq_ktest.cpp
)
# Swap areas on disks of the test block driver (test images only).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mm/swap_ktest.cpp
)
# Swap entries that outlived their area (no disk needed: runs in "all"),
# and a swap file on a tbfs disk the suite makes itself.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mm/swap_lookup_ktest.cpp
    tests/kernel/mm/swapfile_tbfs_ktest.cpp
)
# Socket buffers, the network utilities, flow dissection and dynamic queue
# limits.  The walks over a packet's bytes and the parsers are portable.
list(APPEND TOVIX_PORTABLE_SOURCES
    net/core/skbuff_data.cpp
    net/core/utils_parse.cpp
    net/core/flow_dissector_parse.cpp
    lib/dynamic_queue_limits.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    net/core/skbuff.cpp
    net/core/skbuff_segment.cpp
    net/core/utils.cpp
    net/core/flow_dissector.cpp
    net/core/dst.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/skbuff_test.cpp
    tests/host/net_utils_test.cpp
    tests/host/flow_dissector_test.cpp
    tests/host/dql_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/net/skb_ktest.cpp
    bench/skb_bench.cpp
)
# The socket layer: sockfs and the socket system calls, the generic
# socket object with its accounting and options, datagram and stream
# helpers, control messages and listen request queues.  They join the
# image with the socket buffers and namespaces they link against.  The
# timeout conversion and the control-record writer are plain arithmetic
# over user copies and run in the host tests.
set(TOVIX_SOCKET_SOURCES
    net/core/sock_timeo.cpp
    net/core/cmsg.cpp
    net/socket.cpp
    net/core/sock.cpp
    net/core/datagram.cpp
    net/core/stream.cpp
    net/core/scm.cpp
    net/core/request_sock.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/sock_test.cpp
    net/core/sock_timeo.cpp
    net/core/cmsg.cpp
)
# The test family (family 27, test images only) and the "sock" suite.
set(TOVIX_SOCKET_KTEST_SOURCES
    tests/kernel/net/test_family.cpp
    tests/kernel/net/sock_ktest.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES ${TOVIX_SOCKET_SOURCES})
list(APPEND TOVIX_KTEST_SOURCES ${TOVIX_SOCKET_KTEST_SOURCES})

# Dynamic debug: the descriptor tables and their query language (portable,
# run by the host tests too), then printing, the control file and start-up.
list(APPEND TOVIX_PORTABLE_SOURCES lib/dynamic_debug.cpp)
list(APPEND TOVIX_KERNEL_SOURCES lib/dynamic_debug_control.cpp)
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/lib/dynamic_debug_ktest.cpp)
list(APPEND TOVIX_HOST_TEST_SOURCES tests/host/dynamic_debug_test.cpp)

# Range arithmetic over a caller's array of physical ranges (portable).
list(APPEND TOVIX_PORTABLE_SOURCES
    kernel/range.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/range_test.cpp
)
# CPU reverse maps: the map and its recomputation are portable (the host
# tests run it over made-up topologies); this machine's topology and the
# interrupt notifiers are the kernel's.
list(APPEND TOVIX_PORTABLE_SOURCES
    lib/cpu_rmap.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    lib/cpu_rmap_irq.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/cpu_rmap_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/lib/cpu_rmap_ktest.cpp
)
# Model-specific registers on one CPU or several, and the cache write-back
# on one CPU or all.
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/lib/msr.cpp
    arch/x86/lib/msr-smp.cpp
    arch/x86/lib/cache-smp.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/msr/msr_ktest.cpp
)
