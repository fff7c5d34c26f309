# Control groups: the hierarchy core, the "cgroup" filesystem, its files
# and task migration; the mount-option grammar, the css_set hash and the
# task-list key are portable (the host tests run the kernel's own code).
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/cgroup.cpp
)
list(APPEND TOVIX_PORTABLE_SOURCES
    kernel/cgroup_opts.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/cgroup_opts_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/cgroup/cgroup_ktest.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/cgroup.h tovix/cgroup_opts.h)
