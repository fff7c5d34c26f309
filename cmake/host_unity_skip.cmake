# Host test sources that cannot share a batch of the ordinary kind
# (cmake/host_unity.cmake says why).  TOVIX_HOST_UNITY_SKIP compile alone;
# each string of TOVIX_HOST_UNITY_SETS is a set of sources that compile
# together, as one object of their own, in the order given: none of them
# spells a name as another of its set does, and together they redefine
# no macro.
set(TOVIX_HOST_UNITY_SKIP
    tests/host/busybox_elf_test.cpp
    tests/host/real_programs_elf_test.cpp
    tools/mkdiskimg/tbfs_writer.cpp
    lib/audit.cpp
    tests/host/audit_test.cpp
    tests/host/security_framework_test.cpp
    tests/host/task_args_test.cpp
    tests/host/timekeeping_test.cpp
    tests/host/auditsc_test.cpp
    tests/host/interval_tree_test.cpp
    tests/host/string_test.cpp
    tests/host/taint_test.cpp
    tests/host/vsprintf_test.cpp
)
set(TOVIX_HOST_UNITY_SETS
    "tests/host/gen_newc_test.cpp
     tests/host/keys_formats_test.cpp
     tests/host/quota_conv_test.cpp
     tests/host/tty_baudrate_test.cpp
     tools/gen_newc/gen_newc.cpp
     tools/mkdiskimg/disk_images.cpp
     tests/host/bitmap_test.cpp
     tests/host/checksum_test.cpp
     tests/host/futex_key_test.cpp
     tests/host/genalloc_test.cpp"
    "tests/host/hash_test.cpp
     tests/host/hexdump_test.cpp
     tests/host/idr_test.cpp
     tests/host/kstrtox_test.cpp
     tests/host/mm_interval_tree_test.cpp
     tests/host/parser_test.cpp
     tests/host/rwsem_test.cpp
     tests/host/sort_test.cpp
     tests/host/string_helpers_test.cpp
     tests/host/tcp_rtt_test.cpp"
    "tests/host/vsprintf_pointer_test.cpp
     tests/host/../../net/ipv4/tcp_options.cpp
     tests/host/dql_test.cpp
     net/core/sock_timeo.cpp
     tests/host/flex_array_test.cpp
     tests/host/kfifo_test.cpp
     tests/host/notifier_test.cpp
     tests/host/page_alloc_test.cpp
     tests/host/percpu_map_test.cpp
     tests/host/slab_layout_test.cpp"
    "tests/host/bug_test.cpp
     tests/host/tcp_syncookie_test.cpp
     tests/host/cgroup_opts_test.cpp
     tests/host/dynamic_debug_test.cpp
     tests/host/fdtable_test.cpp
     tests/host/posix_acl_xattr_test.cpp
     tests/host/sched_cpupri_test.cpp
     tests/host/sched_fair_test.cpp
     tests/host/security_commoncap_test.cpp"
)
