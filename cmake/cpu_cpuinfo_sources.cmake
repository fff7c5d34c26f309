# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/kernel/cpu/intel_cacheinfo.cpp
    arch/x86/kernel/cpu/hypervisor.cpp
    arch/x86/kernel/cpu/vmware.cpp
    arch/x86/kernel/cpu/mshyperv.cpp)
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/cpu/cacheinfo_ktest.cpp
    tests/kernel/cpu/cacheinfo_hypervisor_ktest.cpp)
