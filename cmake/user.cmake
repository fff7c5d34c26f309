# User-space test programs (tests/user), the test archives that carry them,
# the `user` and `real` CTest labels, and the in-guest benchmarks (bench/).
#
# The programs are static i386 executables built with the host compiler in
# 32-bit mode against our own runtime (tests/user/runtime) and the user
# ABI headers; no C library.  The host cannot run them: they run only as
# the first user program inside QEMU.

set(TOVIX_USER_CXXFLAGS
    -m32 -march=i686 -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-use-cxa-atexit -fno-stack-protector -fno-asynchronous-unwind-tables -fcf-protection=none
    -mgeneral-regs-only -fno-omit-frame-pointer -fno-builtin -fno-tree-loop-distribute-patterns -O2 -g -Wall
    -Wextra -Werror)
set(TOVIX_USER_ASMFLAGS -m32 -march=i686 -D__ASSEMBLY__ -Wa,--noexecstack)
set(TOVIX_USER_DIR ${CMAKE_BINARY_DIR}/user)
set(user_src ${CMAKE_SOURCE_DIR}/tests/user)

# One runtime for position-dependent programs, one for the PIE ones.
foreach(kind exec pie)
    add_library(user_runtime_${kind} OBJECT ${user_src}/runtime/crt0.S ${user_src}/runtime/ulib.cpp)
    target_include_directories(user_runtime_${kind} PRIVATE ${CMAKE_SOURCE_DIR}/include)
    target_compile_options(user_runtime_${kind} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:${TOVIX_USER_CXXFLAGS}>
        $<$<COMPILE_LANGUAGE:ASM>:${TOVIX_USER_ASMFLAGS}>)
endforeach()
target_compile_options(user_runtime_exec PRIVATE -fno-pic -fno-pie)
target_compile_options(user_runtime_pie PRIVATE -fPIE)

# tovix_user_program(<name> [PIE] [LINK <ld options...>] SOURCES <files...>)
# The target is user_<name>; the executable lands in ${TOVIX_USER_DIR}/<name>.
function(tovix_user_program name)
    cmake_parse_arguments(P "PIE;NORUNTIME" "" "SOURCES;LINK" ${ARGN})
    if(P_PIE)
        set(kind pie)
        set(pic -fPIE)
        set(link -static-pie)
    else()
        set(kind exec)
        set(pic -fno-pic -fno-pie)
        set(link -static -no-pie)
    endif()
    set(t user_${name})
    if(P_NORUNTIME)
        add_executable(${t} ${P_SOURCES})
    else()
        add_executable(${t} ${P_SOURCES} $<TARGET_OBJECTS:user_runtime_${kind}>)
    endif()
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/include ${user_src})
    target_compile_options(${t} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:${TOVIX_USER_CXXFLAGS} ${pic}>
        $<$<COMPILE_LANGUAGE:ASM>:${TOVIX_USER_ASMFLAGS}>)
    target_link_options(${t} PRIVATE -m32 -nostdlib ${link} -Wl,--build-id=none ${P_LINK})
    set_target_properties(${t} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${TOVIX_USER_DIR})
    if(P_PIE)
        # Nothing relocates these programs at run time: a relocation would
        # leave a wrong address behind.
        add_custom_command(TARGET ${t} POST_BUILD
            COMMAND sh -c "if readelf -rW \"$1\" | grep -q R_386; then echo \"$1: has relocations\" >&2; exit 1; fi"
                    check $<TARGET_FILE:${t}>
            VERBATIM)
    endif()
endfunction()

# ---- the test programs and the helpers they exec
tovix_user_program(init SOURCES ${user_src}/init.cpp)
tovix_user_program(t_entry SOURCES ${user_src}/entry_test.cpp)
tovix_user_program(t_exec SOURCES ${user_src}/exec_test.cpp)
tovix_user_program(t_signal SOURCES ${user_src}/signal_test.cpp)
tovix_user_program(t_fpu SOURCES ${user_src}/fpu_test.cpp)
tovix_user_program(t_tls SOURCES ${user_src}/tls_test.cpp)
tovix_user_program(t_pgrp SOURCES ${user_src}/pgrp_test.cpp)
tovix_user_program(t_tty SOURCES ${user_src}/tty_test.cpp)
tovix_user_program(t_mem SOURCES ${user_src}/mem_test.cpp)
tovix_user_program(t_proc SOURCES ${user_src}/proc_test.cpp)
tovix_user_program(t_pstat SOURCES ${user_src}/pstat_test.cpp)
tovix_user_program(t_sysctl SOURCES ${user_src}/sysctl_test.cpp)
tovix_user_program(t_poll SOURCES ${user_src}/poll_test.cpp)
tovix_user_program(t_sys SOURCES ${user_src}/sys_test.cpp)
tovix_user_program(t_pipe SOURCES ${user_src}/pipe_test.cpp)
tovix_user_program(t_sigtrap SOURCES ${user_src}/sigtrap_test.cpp)
tovix_user_program(t_sendfile SOURCES ${user_src}/sendfile_test.cpp)
tovix_user_program(t_sigsuspend SOURCES ${user_src}/sigsuspend_test.cpp)
tovix_user_program(t_prctl_seccomp SOURCES ${user_src}/prctl_seccomp_test.cpp)
tovix_user_program(t_futex SOURCES ${user_src}/futex_test.cpp)
tovix_user_program(t_ns SOURCES ${user_src}/ns_test.cpp)
tovix_user_program(t_sched SOURCES ${user_src}/sched_test.cpp)
tovix_user_program(t_notify SOURCES ${user_src}/notify_test.cpp)
tovix_user_program(t_fanotify SOURCES ${user_src}/fanotify_test.cpp)
tovix_user_program(t_evfd SOURCES ${user_src}/evfd_test.cpp)
tovix_user_program(t_epoll SOURCES ${user_src}/epoll_test.cpp)
tovix_user_program(t_locks SOURCES ${user_src}/locks_test.cpp)
tovix_user_program(t_aio SOURCES ${user_src}/aio_test.cpp)
tovix_user_program(t_itimer SOURCES ${user_src}/itimer_test.cpp)
tovix_user_program(t_timeadj SOURCES ${user_src}/timeadj_test.cpp)
# 64-bit nanosecond arithmetic: the compiler's division helpers.
tovix_user_program(t_timers SOURCES ${user_src}/timers_test.cpp)
target_link_libraries(user_t_timers PRIVATE gcc)
tovix_user_program(t_cputimers SOURCES ${user_src}/cputimers_test.cpp)
tovix_user_program(t_ldt SOURCES ${user_src}/ldt_test.cpp)
tovix_user_program(t_ioperm SOURCES ${user_src}/ioperm_test.cpp)
tovix_user_program(t_core SOURCES ${user_src}/core_test.cpp)
tovix_user_program(t_ptrace SOURCES ${user_src}/ptrace_test.cpp)
tovix_user_program(t_vm86 SOURCES ${user_src}/vm86_test.cpp)
tovix_user_program(t_sysfs SOURCES ${user_src}/sysfs_test.cpp)
tovix_user_program(t_kcore SOURCES ${user_src}/kcore_test.cpp)
tovix_user_program(t_pty SOURCES ${user_src}/pty_test.cpp)
tovix_user_program(t_uevent SOURCES ${user_src}/uevent_test.cpp)
tovix_user_program(h_uevent SOURCES ${user_src}/uevent_helper.cpp)
tovix_user_program(t_tlbshoot SOURCES ${user_src}/tlbshoot_test.cpp)
tovix_user_program(t_mremap SOURCES ${user_src}/mremap_test.cpp)
# Keys, and the /sbin/request-key its constructions start.
tovix_user_program(t_keys SOURCES ${user_src}/keys_test.cpp)
tovix_user_program(h_request_key SOURCES ${user_src}/request_key_helper.cpp)
tovix_user_program(t_sysv SOURCES ${user_src}/sysv/main.cpp ${user_src}/sysv/ids_test.cpp ${user_src}/sysv/msg_test.cpp
    ${user_src}/sysv/sem_test.cpp ${user_src}/sysv/shm_test.cpp ${user_src}/sysv/limits_test.cpp)
tovix_user_program(t_mqueue SOURCES ${user_src}/mqueue_test.cpp)
tovix_user_program(t_ipcns SOURCES ${user_src}/ipcns_test.cpp)
tovix_user_program(t_devmem SOURCES ${user_src}/devmem/devmem_test.cpp)
tovix_user_program(t_procirq SOURCES ${user_src}/procirq/procirq_test.cpp)
# The exec helper, in three builds: as it is (non-executable stack), with an
# executable stack, and with a program interpreter.
tovix_user_program(h_exec SOURCES ${user_src}/exec_helper.cpp LINK -Wl,-z,noexecstack)
tovix_user_program(h_execstack SOURCES ${user_src}/exec_helper.cpp LINK -Wl,-z,execstack)
tovix_user_program(h_withinterp SOURCES ${user_src}/exec_helper.cpp ${user_src}/exec_interp_name.cpp)
# Position-independent: the interpreter itself, a plain ET_DYN program, and
# one whose segments span 1 GiB.
tovix_user_program(h_interp PIE NORUNTIME SOURCES ${user_src}/exec_interp.S)
tovix_user_program(h_dyn PIE SOURCES ${user_src}/exec_helper.cpp)
tovix_user_program(h_bigdyn PIE SOURCES ${user_src}/exec_helper.cpp ${user_src}/exec_far.cpp
    LINK -Wl,--section-start=.far=0x3fff0000)
target_compile_definitions(user_h_bigdyn PRIVATE FAR_SEGMENT=1)

set(TOVIX_USER_PROGRAMS init t_entry t_exec t_signal t_fpu t_tls t_pgrp t_tty t_mem h_exec h_execstack h_withinterp h_interp
    h_dyn h_bigdyn
    t_proc
    t_pstat
    t_sysctl
    t_poll
    t_sys
    t_pipe
    t_sigtrap
    t_sendfile
    t_sigsuspend
    t_prctl_seccomp
    t_futex
    t_ns
    t_sched
    t_notify
    t_fanotify
    t_evfd
    t_epoll
    t_locks
    t_aio
    t_itimer
    t_timeadj
    t_timers
    t_cputimers
    t_ldt
    t_ioperm
    t_core
    t_ptrace
    t_vm86
    t_sysfs
    t_kcore
    t_pty
    t_uevent
    h_uevent
    t_sysv
    t_mqueue
    t_ipcns
    t_devmem
    t_procirq
    t_tlbshoot
    t_mremap
    t_keys
    h_request_key)

# ---- the user-test archive: /init and the programs, built from a list
# whose bodies lie beside the programs.
configure_file(${CMAKE_SOURCE_DIR}/usr/user_tests.list ${TOVIX_USER_DIR}/user_tests.list COPYONLY)
file(WRITE ${TOVIX_USER_DIR}/not_a_program "this is no program\n")
tovix_newc_archive(user_archive ${TOVIX_USER_DIR}/user_tests.list ${TOVIX_USER_DIR}/user_tests.cpio.gz
    COMPRESS gzip)
list(TRANSFORM TOVIX_USER_PROGRAMS PREPEND user_)
add_dependencies(user_archive ${TOVIX_USER_PROGRAMS})
# The same archive whose /init is no program.
configure_file(${CMAKE_SOURCE_DIR}/usr/user_noinit.list ${TOVIX_USER_DIR}/user_noinit.list COPYONLY)
tovix_newc_archive(user_noinit_archive ${TOVIX_USER_DIR}/user_noinit.list ${TOVIX_USER_DIR}/user_noinit.cpio.gz
    COMPRESS gzip)
add_custom_target(user_tests ALL DEPENDS user_archive user_noinit_archive)

set(user_append "${TOVIX_TEST_CONSOLE} user_test=1 user_arg")
# TIMEOUT: the guest's seconds (300 unless given); CTest allows 30 more.
function(tovix_user_test name)
    cmake_parse_arguments(U "" "CPU;INITRD;APPEND;LABEL;TIMEOUT" "EXTRA" ${ARGN})
    if(NOT U_LABEL)
        set(U_LABEL user)
    endif()
    if(NOT U_TIMEOUT)
        set(U_TIMEOUT 300)
    endif()
    math(EXPR ctest_timeout "${U_TIMEOUT} + 30")
    # A system serial number in the firmware's DMI table: t_sysfs reads it
    # as root and is refused it as another user.
    set(extra ${U_EXTRA} --smbios "type=1,serial=S42")
    if(U_CPU)
        list(APPEND extra --cpu ${U_CPU})
    endif()
    add_test(NAME ${name}
        COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${U_TIMEOUT} --initrd ${U_INITRD}
                --append "${U_APPEND}" ${extra})
    set_tests_properties(${name} PROPERTIES LABELS ${U_LABEL} TIMEOUT ${ctest_timeout})
endfunction()

# Every test program, on the default processor and on the other vendor's
# (the FPU paths differ there).  The log must show the XSAVE set-up, and
# the programs' own reports: the first program's console is ttyS0.
tovix_user_test(user.all INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz APPEND "${user_append}"
    EXTRA --init-verdict --expect-output "xsave: enabled xstate_bv 0x7, cntxt size 0x340"
          --expect-output "ok /bin/t_tty loop" --reject-output "unable to open an initial console"
          --expect-output "devpts: called with bogus options")
# There the components only eager switching could keep are turned off
# before the image is sized: the same size as on the default processor.
tovix_user_test(user.all.cpu-max CPU max INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz APPEND "${user_append}"
    EXTRA --init-verdict --expect-output "xsave: enabled xstate_bv 0x7, cntxt size 0x340")
# The three boots below change one thing the programs see, and run the
# programs for whom it changes something ("user_only="): the others enter
# the kernel through int $0x80 themselves and never look at where their
# mappings lie, so a second run of them would repeat user.all.
#
# Without address-space randomisation, every layout fixed (position-
# independent programs at 0x80000000 - p_vaddr): the programs that place,
# move, dump or read back mappings, stacks and signal frames.
set(user_norandmaps t_exec t_mem t_core t_pstat t_proc t_vm86 t_sysv t_signal t_ptrace t_entry)
# Without a vDSO ("vdso=0"): no auxiliary-vector entries for it, and signal
# handlers without a restorer return through the frame's own code: the
# programs that enter through the vDSO, return from signals or read the
# auxiliary vector and maps.
set(user_novdso t_entry t_exec t_signal t_sigsuspend t_sigtrap t_vm86 t_core t_prctl_seccomp t_pstat t_ptrace)
# A processor without SYSENTER: the int 0x80 vDSO image is the one mapped;
# the programs that enter through it or inspect the entry's state.
set(user_nosep t_entry t_exec t_signal t_sigsuspend t_sigtrap t_vm86 t_ptrace t_prctl_seccomp t_core t_ldt t_tls
    t_pstat)
foreach(v norandmaps novdso nosep)
    list(JOIN user_${v} "," user_${v}_only)
endforeach()
tovix_user_test(user.norandmaps INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz
    APPEND "${user_append} norandmaps user_only=${user_norandmaps_only}" EXTRA --init-verdict)
tovix_user_test(user.novdso INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz
    APPEND "${user_append} vdso=0 user_only=${user_novdso_only}" EXTRA --init-verdict)
tovix_user_test(user.nosep CPU "SandyBridge,-x2apic,-tsc-deadline,-syscall,-lm,-sep"
    INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz APPEND "${user_append} user_only=${user_nosep_only}"
    EXTRA --init-verdict)
# An /init that is no program: the exec error, then no other init to run.
tovix_user_test(user.init-not-a-program INITRD ${TOVIX_USER_DIR}/user_noinit.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE}"
    EXTRA --expect-failure --expect-output "Failed to execute /init \\(error -8\\)"
          --expect-output "No working init found\\.")

# t_core alone, its core files copied raw to ttyS1 (kept in a file by
# --serial2) beside each crashed child's maps and what the test knew of it;
# then tools/core-reader.py reads every copy with its own ELF reader.  The
# test fails when either the guest's cases or the reader fail.
set(core_copies_script [=[
stream=$1 py=$2 reader=$3 program=$4; shift 4
rm -f "$stream"
"$@" --serial2 "$stream"; boot=$?
"$py" "$reader" --program "$program" --require-all "$stream"; read=$?
test $boot -eq 0 && test $read -eq 0
]=])
# On one processor, on four, and on the other vendor's processor (more
# extended-state components, some of them turned off at start-up).  The
# cores cross the line byte by byte: some 100 s on a host already busy
# with other guests, so twice the usual limit.
foreach(variant "core-copies;1" "core-copies.smp4;4" "core-copies.cpu-max;1;max")
    list(GET variant 0 name)
    list(GET variant 1 smp)
    set(name user.${name})
    set(extra --smp ${smp})
    list(LENGTH variant n)
    if(n GREATER 2)
        list(GET variant 2 cpu)
        list(APPEND extra --cpu ${cpu})
    endif()
    add_test(NAME ${name}
        COMMAND sh -c "${core_copies_script}" core-copies ${CMAKE_BINARY_DIR}/${name}.stream
                ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/core-reader.py ${TOVIX_USER_DIR}/t_core
                ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout 600 ${extra}
                --initrd ${TOVIX_USER_DIR}/user_tests.cpio.gz --init-verdict
                --append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_core core_stream=/dev/ttyS1")
    set_tests_properties(${name} PROPERTIES LABELS user TIMEOUT 630)
endforeach()

# The reader itself: a core of the writer's layout passes, each broken copy
# of it fails, a stream that lost a byte is refused.
add_test(NAME host.core-reader COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/test-core-reader.py)
set_tests_properties(host.core-reader PROPERTIES LABELS host)

# POSIX timers and sleeps alone as the first program, under a clock that
# counts instructions and skips idle time, so that lateness is exact: in
# the default high resolution (on the HPET, and without one on the PIT in
# one-shot mode), with "highres=off" (tickless at one-jiffy resolution),
# and with the tick kept periodic.  The argument names the mode the
# program must find.
function(tovix_timers_test name mode options)
    tovix_user_test(user.timers.${name} INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz
        APPEND "${TOVIX_TEST_CONSOLE} ${options} rdinit=/bin/t_timers ${mode}"
        EXTRA --init-verdict --icount 0 --icount-sleep-off ${ARGN})
endfunction()
tovix_timers_test(hres hres "")
tovix_timers_test(hres-no-hpet hres "" --qemu-arg=-no-hpet)
tovix_timers_test(lowres lowres "highres=off")
tovix_timers_test(periodic periodic "highres=off nohz=off")

# ---- real programs: the distribution's busybox-static (i386), unpacked
# into the build tree at configure time like the i386 libraries, run from
# a small /init of ours.
set(TOVIX_BUSYBOX_DIR ${CMAKE_BINARY_DIR}/busybox)
execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/tools/fetch-busybox.sh ${TOVIX_BUSYBOX_DIR}
    RESULT_VARIABLE tovix_busybox_rc)
if(NOT tovix_busybox_rc EQUAL 0)
    message(FATAL_ERROR "busybox-static (i386) could not be fetched: run tools/install-deps.sh as root")
endif()
set(TOVIX_BUSYBOX ${TOVIX_BUSYBOX_DIR}/root/bin/busybox)
tovix_user_program(real_init SOURCES ${user_src}/real_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/real.list ${TOVIX_USER_DIR}/real.list COPYONLY)
file(CREATE_LINK ${TOVIX_BUSYBOX} ${TOVIX_USER_DIR}/busybox SYMBOLIC)
tovix_newc_archive(real_archive ${TOVIX_USER_DIR}/real.list ${TOVIX_USER_DIR}/real.cpio.gz COMPRESS gzip)
add_dependencies(real_archive user_real_init)
add_custom_target(real_tests ALL DEPENDS real_archive)
tovix_user_test(real.busybox LABEL real INITRD ${TOVIX_USER_DIR}/real.cpio.gz APPEND "${TOVIX_TEST_CONSOLE}"
    EXTRA --init-verdict)

# The package's ELF facts the kernel relies on: a host check, so that a
# change of package shows.
if(TOVIX_HOST_TESTS)
    target_sources(host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host/busybox_elf_test.cpp)
    tovix_build_relative(busybox_path ${TOVIX_BUSYBOX})
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/tests/host/busybox_elf_test.cpp APPEND PROPERTY
        COMPILE_DEFINITIONS BUSYBOX_PATH="${busybox_path}")
endif()

# ---- bench/: the user-space benchmarks, /init of their own archive
# (`make bench` boots it after the kernel's benchmarks).
tovix_user_program(user_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/user_bench.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/bench.list ${TOVIX_USER_DIR}/bench.list COPYONLY)
tovix_newc_archive(bench_archive ${TOVIX_USER_DIR}/bench.list ${TOVIX_USER_DIR}/bench.cpio.gz COMPRESS gzip)
add_dependencies(bench_archive user_user_bench)
# The run under SETovix: its policy (policy/setovix/bench.tp after the
# base) and t_stx_init (cmake/setovix_user_archive.cmake), which loads it.
setovix_compile_policy(OUTPUT ${TOVIX_USER_DIR}/bench.pol
    SOURCES ${SETOVIX_POLICY_DIR}/base.tp ${SETOVIX_POLICY_DIR}/bench.tp)
add_dependencies(bench_archive user_t_stx_init)
add_custom_target(bench_user ALL DEPENDS bench_archive)
# The table `make bench` ends with: its reading of the lines and its budgets.
add_test(NAME host.bench-table COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/test-bench-table.py)
add_test(NAME host.shell-session-console COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/test-shell-session.py)
set_tests_properties(host.shell-session-console PROPERTIES LABELS host)
set_tests_properties(host.bench-table PROPERTIES LABELS host)
# A failed boot's output shows the console's first kernel report whole.
add_test(NAME host.run-qemu-report COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/test-run-qemu-report.py)
set_tests_properties(host.run-qemu-report PROPERTIES LABELS host)
# The start-up's figure of `make bench`: both of the kernel's counter stamps
# are taken (the first survives the BSS clear, the second marks /init's
# start) and the steps are read from the console.
add_test(NAME real.boot-bench
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/boot-bench.py --build ${CMAKE_BINARY_DIR})
set_tests_properties(real.boot-bench PROPERTIES LABELS real TIMEOUT 900
    PASS_REGULAR_EXPRESSION "bench-data: boot [1-9][0-9]* 0.*boot-step: +[1-9][0-9]* .*initcall")
