# ---- perf_event_open and the event file (attribute copy-in, permission
# rules, groups and output redirection, read and ioctl), and per-task
# events over fork, exit and exec.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/events/open.cpp
    kernel/events/inherit.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS uapi/tovix/perf_event.h)
