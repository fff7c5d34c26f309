# The netlink connector and the process events it carries, with the
# "connector" suite.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/connector/connector.cpp
    drivers/connector/cn_proc.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/connector/connector_ktest.cpp
)
