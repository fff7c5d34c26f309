# Run once every test of the tree is declared (deferred to the end of the
# top directory, so that suites included after this file are covered too).
function(tovix_finish_tests)
    get_property(all_tests DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY TESTS)
    foreach(t IN LISTS all_tests)
        # The QEMU runners push a boot's deadline back by the time a busy
        # host kept the emulator waiting for a CPU, up to three times the
        # boot's own limit more.  CTest's limit is only the net under a
        # runner that never ends, so it gives every test that set one four
        # times as long.
        get_test_property(${t} TIMEOUT limit)
        if(limit)
            math(EXPR limit "${limit} * 4")
            set_tests_properties(${t} PROPERTIES TIMEOUT ${limit})
        endif()
        # `make check` gives CTest two slots per host CPU: a test that keeps
        # the host busy takes two, one that mostly waits on the guest's clock
        # (cmake/test_costs.cmake's list) one, so that such boots run beside
        # the busy ones instead of holding a CPU idle.
        if(t IN_LIST TOVIX_WAITING_TESTS)
            set_tests_properties(${t} PROPERTIES PROCESSORS 1)
        else()
            set_tests_properties(${t} PROPERTIES PROCESSORS 2)
        endif()
    endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tovix_finish_tests)
