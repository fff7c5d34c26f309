# The QEMU runners push a boot's deadline back by the time a busy host kept
# the emulator waiting for a CPU, up to three times the boot's own limit
# more.  CTest's limit is only the net under a runner that never ends, so
# it gives every test that set one four times as long.
get_property(tovix_all_tests DIRECTORY PROPERTY TESTS)
foreach(t IN LISTS tovix_all_tests)
    get_test_property(${t} TIMEOUT limit)
    if(limit)
        math(EXPR limit "${limit} * 4")
        set_tests_properties(${t} PROPERTIES TIMEOUT ${limit})
    endif()
endforeach()
