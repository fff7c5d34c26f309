# The memory controller's out-of-memory handling and events, pressure
# levels, and charges moving with tasks.
list(APPEND TOVIX_KERNEL_SOURCES
    mm/memcontrol_oom.cpp
    mm/memcontrol_move.cpp
    mm/vmpressure.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/memcg_threshold.h)
