# The event ring, sample and side-band output, call chains, overflow
# handling and throttling.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/events/ring_buffer.cpp
)
