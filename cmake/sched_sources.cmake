# Traffic control: the qdisc requests of rtnetlink with the registry of
# discipline kinds, size and rate tables, the class hash and /proc/net/psched;
# the classifier, action and extended-match registries with the filter and
# action requests.  The host tests include the size- and rate-table
# arithmetic and the extended-match trees (over matches of their own)
# straight from their sources.
list(APPEND TOVIX_KERNEL_SOURCES
    net/sched/sch_calc.cpp
    net/sched/sch_api.cpp
    net/sched/cls_api.cpp
    net/sched/act_api.cpp
    net/sched/ematch.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/sch_calc_test.cpp
    tests/host/ematch_test.cpp
)
# The "tc" kernel suite: the request handlers with a classful discipline,
# a classifier and an action kind of its own.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/net/tc_ktest.cpp
)
