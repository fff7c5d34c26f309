# Every interface header listed here must compile on its own: one
# generated translation unit per header, compiled with the kernel's flags
# (and, for the portable ones, with the host test program's), linked into
# nothing.  Headers whose users have not landed yet are checked this way
# too.

list(APPEND TOVIX_CHECKED_HEADERS
    tovix/securityfs.h
    tovix/tsm_audit.h
    uapi/tovix/in6.h
    uapi/tovix/ipv6.h
    tovix/icmpv6.h
    tovix/ipv6_sock.h
    tovix/ip6_flowlabel.h
    tovix/rawv6.h
    tovix/netns_ipv6_icmp.h
    tovix/bootmem.h
    tovix/cache.h
    tovix/cpu.h
    tovix/gfp.h
    tovix/highmem.h
    tovix/initrd.h
    tovix/kdev_t.h
    tovix/kthread.h
    tovix/shmem_fs.h
    tovix/decompress/generic.h
    tovix/memblock.h
    tovix/mempool.h
    tovix/mm.h
    tovix/netdevice.h
    tovix/etherdevice.h
    tovix/ethtool.h
    uapi/tovix/ethtool.h
    tovix/iw_handler.h
    tovix/wext.h
    uapi/tovix/wireless.h
    tovix/sch_generic.h
    uapi/tovix/if_ether.h
    tovix/swapops.h
    tovix/migrate.h
    tovix/mm_types.h
    tovix/mmzone.h
    tovix/nodemask.h
    tovix/page-flags.h
    tovix/pageblock-flags.h
    tovix/percpu-alloc.h
    tovix/pfn.h
    tovix/slab.h
    tovix/slab_def.h
    tovix/smp.h
    tovix/uaccess.h
    tovix/uio.h
    tovix/cdev.h
    tovix/kobject.h
    tovix/kobj_map.h
    tovix/vmalloc.h
    tovix/vmstat.h
    tovix/wait.h
    tovix/completion.h
    tovix/mutex.h
    tovix/ww_mutex.h
    tovix/osq_lock.h
    tovix/semaphore.h
    tovix/rwsem.h
    tovix/x86/cpufeature.h
    tovix/x86/e820.h
    tovix/x86/early_ioremap.h
    tovix/x86/fixmap.h
    tovix/x86/pgtable.h
    tovix/x86/pgtable_types.h
    tovix/x86/processor.h
    tovix/x86/setup.h
    tovix/x86/smp.h
    tovix/x86/stackprotector.h
    tovix/x86/tlbflush.h
    tovix/x86/traps.h
    tovix/x86/x86_init.h
    tovix/pci.h
    tovix/pci_ids.h
    tovix/pci_regs.h
    tovix/x86/pci.h
    tovix/capability.h
    tovix/cred.h
    tovix/group_info.h
    tovix/nsproxy.h
    tovix/pid.h
    tovix/pid_namespace.h
    tovix/proc_fs.h
    tovix/security.h
    tovix/binfmts.h
    tovix/elf.h
    tovix/dcache.h
    tovix/device_cgroup.h
    tovix/flow.h
    tovix/fs.h
    tovix/fsnotify.h
    tovix/key.h
    tovix/mman.h
    tovix/mount.h
    tovix/xattr.h
    tovix/uidgid.h
    tovix/user_namespace.h
    tovix/utsname.h
    tovix/timer.h
    tovix/hrtimer.h
    tovix/workqueue.h
    tovix/irq_work.h
    tovix/async.h
    tovix/kmod.h
    tovix/srcu.h
    tovix/sysctl.h
    tovix/ptrace.h
    uapi/tovix/capability.h
    uapi/tovix/prctl.h
    uapi/tovix/securebits.h
    uapi/tovix/limits.h
    tovix/proc_ns.h
    tovix/net_namespace.h
    tovix/rtnetlink.h
    tovix/seq_file_net.h
    tovix/secure_seq.h
)
# The ones portable code (and so the host test program) may include.
set(TOVIX_CHECKED_HOST_HEADERS
    tovix/gfp.h
    tovix/memblock.h
    tovix/mempool.h
    tovix/mm_types.h
    tovix/mmzone.h
    tovix/nodemask.h
    tovix/page-flags.h
    tovix/pfn.h
    tovix/slab.h
    tovix/slab_def.h
    tovix/uaccess.h
    tovix/uio.h
    tovix/wait.h
    tovix/completion.h
    tovix/mutex.h
    tovix/osq_lock.h
    tovix/semaphore.h
    tovix/rwsem.h
    tovix/x86/e820.h
    tovix/x86/pgtable_types.h
    tovix/group_info.h
    tovix/pid.h
    tovix/pid_namespace.h
    tovix/uidgid.h
    tovix/user_namespace.h
    tovix/utsname.h
    tovix/binfmts.h
    tovix/elf.h
    tovix/dcache.h
    tovix/device_cgroup.h
    tovix/flow.h
    tovix/fs.h
    tovix/fsnotify.h
    tovix/key.h
    tovix/mman.h
    tovix/mount.h
    tovix/security.h
    tovix/xattr.h
)
# Random numbers.
list(APPEND TOVIX_CHECKED_HEADERS tovix/random.h tovix/fips.h tovix/genhd.h tovix/x86/archrandom.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS tovix/random.h tovix/fips.h tovix/genhd.h)
# System calls, program loading, signal frames and the FPU.
list(APPEND TOVIX_CHECKED_HEADERS uapi/tovix/unistd.h uapi/tovix/sigcontext.h uapi/tovix/ucontext.h uapi/tovix/auxvec.h
    uapi/tovix/elf.h uapi/tovix/ldt.h tovix/x86/sigframe.h tovix/x86/fpu-internal.h)
# FPU save areas and the extended state.
list(APPEND TOVIX_CHECKED_HEADERS tovix/x86/i387.h tovix/x86/xsave.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS tovix/x86/i387.h)
# The instruction decoder and its opcode attributes.
list(APPEND TOVIX_CHECKED_HEADERS tovix/x86/insn.h tovix/x86/inat.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS tovix/x86/insn.h tovix/x86/inat.h)
# System-call entry, TLS descriptors, the vDSO switches.
list(APPEND TOVIX_CHECKED_HEADERS tovix/x86/tls.h tovix/x86/vdso.h tovix/x86/mmu.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS uapi/tovix/unistd.h uapi/tovix/sigcontext.h uapi/tovix/ucontext.h uapi/tovix/auxvec.h
    uapi/tovix/elf.h uapi/tovix/ldt.h)
# Signal delivery and task work.
list(APPEND TOVIX_CHECKED_HEADERS tovix/task_work.h tovix/freezer.h tovix/siginfo_user.h tovix/x86/signal.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS tovix/siginfo_user.h)

list(APPEND TOVIX_CHECKED_HEADERS tovix/sysfs.h tovix/klist.h tovix/device.h tovix/platform_device.h tovix/tty.h
    tovix/tty_driver.h tovix/tty_ldisc.h tovix/tty_flip.h uapi/tovix/termbits.h uapi/tovix/serial.h)
# The rest of the device model: system-core callbacks, attribute containers
# and transport classes, components, the ISA bus.
list(APPEND TOVIX_CHECKED_HEADERS tovix/syscore_ops.h tovix/attribute_container.h tovix/transport_class.h
    tovix/component.h tovix/isa.h tovix/container.h)
# Terminal settings and their speed arithmetic, which portable code uses.
list(APPEND TOVIX_CHECKED_HEADERS tovix/tty_termios.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS tovix/tty_termios.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS uapi/tovix/termbits.h uapi/tovix/serial.h)
list(APPEND TOVIX_CHECKED_HEADERS tovix/miscdevice.h uapi/tovix/random.h uapi/tovix/poll.h)
# The serial core and the 8250 driver.
list(APPEND TOVIX_CHECKED_HEADERS tovix/serial_core.h tovix/serial_8250.h tovix/serial_reg.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS tovix/serial_reg.h)
# Sysctl and the kernel-log readers, select and poll.
list(APPEND TOVIX_CHECKED_HEADERS tovix/poll.h tovix/syslog.h uapi/tovix/sysctl.h)
# The clocks by id behind the POSIX clock calls.
list(APPEND TOVIX_CHECKED_HEADERS tovix/posix-timers.h)
# Process and system calls, reboot.
list(APPEND TOVIX_CHECKED_HEADERS tovix/reboot.h tovix/sys.h uapi/tovix/reboot.h uapi/tovix/times.h)
# Pipes and splicing.
list(APPEND TOVIX_CHECKED_HEADERS tovix/pipe_fs_i.h tovix/splice.h)
list(APPEND TOVIX_CHECKED_HEADERS tovix/aio.h tovix/dcookies.h uapi/tovix/aio_abi.h)

# DMA mapping, scatterlists, DMA pools, the PCI DMA calls.
list(APPEND TOVIX_CHECKED_HEADERS tovix/scatterlist.h tovix/dma-mapping.h tovix/dmapool.h tovix/pci-dma-compat.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS tovix/scatterlist.h tovix/dma-mapping.h tovix/dmapool.h)
# Buffer heads and multi-page block I/O.
list(APPEND TOVIX_CHECKED_HEADERS tovix/buffer_head.h tovix/mpage.h)

# The socket layer's headers.
list(APPEND TOVIX_CHECKED_HEADERS tovix/net.h tovix/sock.h tovix/scm.h tovix/request_sock.h tovix/list_nulls.h
    uapi/tovix/socket.h uapi/tovix/sockios.h uapi/tovix/if.h uapi/tovix/errqueue.h)
# Local sockets.
list(APPEND TOVIX_CHECKED_HEADERS tovix/af_unix.h uapi/tovix/un.h)
# Packet sockets.
list(APPEND TOVIX_CHECKED_HEADERS tovix/af_packet.h uapi/tovix/if_packet.h uapi/tovix/virtio_net.h)
# The IPv4 socket family, ICMP and raw sockets.
list(APPEND TOVIX_CHECKED_HEADERS tovix/inet_common.h tovix/icmp.h tovix/raw.h uapi/tovix/icmp.h)
# The small library services: cpio search, fonts, a task's system call,
# audit classes, the single-threaded test, UUIDs.
list(APPEND TOVIX_CHECKED_HEADERS tovix/earlycpio.h tovix/font.h tovix/task_syscall.h tovix/audit.h uapi/tovix/audit.h
    tovix/single_threaded.h tovix/uuid.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS tovix/earlycpio.h tovix/font.h)

function(tovix_header_units out_var dir)
    set(units)
    foreach(h IN LISTS ARGN)
        string(REPLACE "/" "_" stem "${h}")
        string(REPLACE "." "_" stem "${stem}")
        set(unit ${dir}/${stem}.cpp)
        set(text "#include <${h}>\n")
        if(EXISTS ${unit})
            file(READ ${unit} old)
        else()
            set(old "")
        endif()
        if(NOT old STREQUAL text)
            file(WRITE ${unit} "${text}")
        endif()
        list(APPEND units ${unit})
    endforeach()
    set(${out_var} ${units} PARENT_SCOPE)
endfunction()

# Netlink: the user ABI, the codec (portable) and the kernel side.
list(APPEND TOVIX_CHECKED_HEADERS uapi/tovix/netlink.h tovix/nlattr.h tovix/netlink.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS uapi/tovix/netlink.h tovix/nlattr.h)
# Routing netlink: its message ABI and the policy-rule framework.
list(APPEND TOVIX_CHECKED_HEADERS uapi/tovix/rtnetlink.h uapi/tovix/if_link.h uapi/tovix/neighbour.h
    uapi/tovix/fib_rules.h tovix/fib_rules.h)
# Generic netlink.
list(APPEND TOVIX_CHECKED_HEADERS uapi/tovix/genetlink.h tovix/genetlink.h)
# The netlink connector and its process events.
list(APPEND TOVIX_CHECKED_HEADERS uapi/tovix/connector.h uapi/tovix/cn_proc.h tovix/connector.h tovix/cn_proc.h)

# Dynamic debug: the descriptor, its sites' macros and the query interface
# (the host tests build the query engine).
list(APPEND TOVIX_CHECKED_HEADERS tovix/dynamic_debug.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS tovix/dynamic_debug.h)

tovix_header_units(kernel_units ${CMAKE_BINARY_DIR}/header-check/kernel ${TOVIX_CHECKED_HEADERS})
add_library(tovix_header_check OBJECT ${kernel_units})
add_dependencies(tovix_header_check asm_offsets)
target_include_directories(tovix_header_check PRIVATE ${CMAKE_SOURCE_DIR}/include ${TOVIX_GENERATED})
target_compile_options(tovix_header_check PRIVATE ${TOVIX_KERNEL_CXXFLAGS})

if(TOVIX_HOST_TESTS)
    tovix_header_units(host_units ${CMAKE_BINARY_DIR}/header-check/host ${TOVIX_CHECKED_HOST_HEADERS})
    add_library(tovix_host_header_check OBJECT ${host_units})
    target_include_directories(tovix_host_header_check PRIVATE ${CMAKE_SOURCE_DIR}/include)
    target_compile_definitions(tovix_host_header_check PRIVATE TOVIX_HOST=1)
    target_compile_options(tovix_host_header_check PRIVATE ${TOVIX_HOST_FLAGS})
endif()
