# Sumivo program execution: the exec hooks, domain transitions and
# namespaces, transition controls and aggregators, the environment check.
list(APPEND TOVIX_KERNEL_SOURCES
    security/sumivo/domain.cpp
    security/sumivo/environ.cpp
)
# The "sumivo_exec" kernel suite: the parsers, namespace lookup and domain
# creation, in the kernel.sumivo boots (policy unloaded).
list(APPEND TOVIX_SUMIVO_SUITES sumivo_exec)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/sumivo/exec_ktest.cpp
)
