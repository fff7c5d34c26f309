# The x86 core PMU drivers (the generic half, P4, P6, KNC), the package
# PMUs (AMD uncore, RAPL) and the counter reservation.  The drivers reach
# the hardware only through the pmu_* helpers, so host tests build them
# over the fake model; the frame hooks (hooks.cpp) are kernel-only.
set(TOVIX_PX86_PMU_SOURCES
    arch/x86/events/core.cpp
    arch/x86/events/p4.cpp
    arch/x86/events/p6.cpp
    arch/x86/events/knc.cpp
    arch/x86/events/rapl.cpp
    arch/x86/events/amd/uncore.cpp
    arch/x86/kernel/perfctr-nmi.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    ${TOVIX_PX86_PMU_SOURCES}
    arch/x86/events/hooks.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/x86/perf_event.h)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/perf/perf_x86_ktest.cpp
)
