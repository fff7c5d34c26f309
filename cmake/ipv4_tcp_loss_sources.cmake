# TCP's SACK scoreboard and loss-recovery state machine.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/tcp_sack.cpp
    net/ipv4/tcp_recovery.cpp
    net/ipv4/tcp_pending_tcploss.cpp
)
# The "tcp_loss" kernel suite.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv4/tcp_loss_ktest.cpp)
