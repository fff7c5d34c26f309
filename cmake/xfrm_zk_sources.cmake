# The packet-hook framework: hook lists and traversal, the queue handler,
# loggers and their selection files, socket-option ranges, start-up with
# the IPv4 family table; and the IPv6 family glue.
list(APPEND TOVIX_KERNEL_SOURCES
    net/zarkle/core.cpp
    net/zarkle/queue.cpp
    net/zarkle/log.cpp
    net/zarkle/sockopt.cpp
    net/zarkle/zarkle.cpp
)
