# Incoming TCP segments (net/ipv4/tcp_input.cpp, listed with TCP's core):
# stand-ins for what the other parts of TCP will provide, and the kernel
# suite "tcp_tcpin".
list(APPEND TOVIX_KERNEL_SOURCES net/ipv4/tcp_pending_tcpin.cpp)
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv4/tcp_tcpin_ktest.cpp)
