# The memory controller: resource counters, page and swap-slot owner
# records, charging, control files and soft-limit reclaim.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/res_counter.cpp
    mm/page_cgroup.cpp
    mm/memcontrol_files.cpp
    mm/memcontrol_softlimit.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mm/memcg_ktest.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/res_counter.h tovix/page_cgroup.h tovix/memcontrol.h tovix/vmpressure.h)
# The limit parser and the inactive-anonymous ratio: portable, so built
# into the image and into the host test program.
list(APPEND TOVIX_PORTABLE_SOURCES mm/memcontrol_calc.cpp)
list(APPEND TOVIX_HOST_TEST_SOURCES tests/host/memcg_calc_test.cpp)
