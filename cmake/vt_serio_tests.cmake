# ---- Host: the serial I/O bus's event queue, the PS/2 command exchange
# against a scripted device, the i8042 protocol against a scripted register
# file, AT keyboard decoding and its command bytes.  The sources are the
# kernel's own; tests/host/serio/serio_host_fakes.cpp stands in for the
# work item, the sender's sleep, the input core and the registers.
if(TOVIX_HOST_TESTS)
    add_executable(serio_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/serio/serio_queue_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/serio/libps2_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/serio/i8042_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/serio/atkbd_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/serio/serio_host_fakes.cpp
        ${CMAKE_SOURCE_DIR}/drivers/input/serio/serio_event.cpp
        ${CMAKE_SOURCE_DIR}/drivers/input/serio/libps2.cpp
        ${CMAKE_SOURCE_DIR}/drivers/input/serio/i8042_core.cpp
        ${CMAKE_SOURCE_DIR}/drivers/input/keyboard/atkbd_decode.cpp)
    target_compile_options(serio_host_tests PRIVATE
        -include ${CMAKE_SOURCE_DIR}/tests/host/serio/uapi_types_host.h)
    target_link_libraries(serio_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(serio_host_tests)
endif()
