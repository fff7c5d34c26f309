# ---- Associative arrays, flexible arrays and text search in the kernel.
# Associative arrays: readers under RCU on three CPUs while a fourth
# edits and collects, on one CPU too.
tovix_boot_test(kernel.assoc_array APPEND "${TOVIX_TEST_CONSOLE} ktest=assoc_array")
tovix_boot_test(kernel.assoc_array-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=assoc_array")
tovix_boot_test(kernel.flex_array APPEND "${TOVIX_TEST_CONSOLE} ktest=flex_array")

# Text search: the suite's algorithm module, built for the test image,
# loaded on demand by busybox's modprobe from the RAM disk.
tovix_module(ts_ktest IMAGE vmtovix-test SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/ts_ktest.cpp)
set(textsearch_dir ${CMAKE_BINARY_DIR}/textsearch)
foreach(f textsearch_test.list modules.dep)
    configure_file(${CMAKE_SOURCE_DIR}/usr/textsearch/${f} ${textsearch_dir}/${f} COPYONLY)
endforeach()
tovix_newc_archive(textsearch_archive ${textsearch_dir}/textsearch_test.list ${textsearch_dir}/textsearch_test.cpio.gz
    COMPRESS gzip)
add_dependencies(textsearch_archive kmod_ts_ktest busybox_archive)
add_custom_target(textsearch_initrd ALL DEPENDS textsearch_archive)
tovix_boot_test(kernel.textsearch INITRD ${textsearch_dir}/textsearch_test.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} ktest.textsearch_module ktest=textsearch")

# The text-search host test sees the module requests the registry makes
# (and passes them on to the stand-in the host program already has).
if(TOVIX_HOST_TESTS)
    target_link_options(host_tests PRIVATE -Wl,--wrap=__request_module)
endif()
