# Delay accounting, the task statistics record and the generic netlink
# family "TASKSTATS".
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/delayacct.cpp
    kernel/tsacct.cpp
    kernel/taskstats.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/task/taskstats_ktest.cpp
)
