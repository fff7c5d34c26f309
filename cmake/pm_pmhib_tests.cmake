# ---- Hibernation and the snapshot device, and the runner's tools for
# sleeping guests: the wake-up's state machine and the disk file on the
# host.
add_test(NAME host.run-qemu-wake COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/test-run-qemu-wake.py)
