# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The C2 port core, the mevolo core and the 8255 subdevice are modules
# (built in dev_c2mev_tests.cmake); the image carries none of them.  Their
# protocol and library code runs on the host too, compiled into the host
# test program only.
list(APPEND TOVIX_HOST_TEST_SOURCES
    drivers/misc/c2port/c2port_proto.cpp
    drivers/mevolo/mevolo_lib.cpp
    drivers/mevolo/ppidio.cpp
    tests/host/mevolo/c2port_proto_test.cpp
    tests/host/mevolo/ppidio_test.cpp
)
# Each interface header compiles on its own.
list(APPEND TOVIX_CHECKED_HEADERS tovix/c2port.h tovix/mevolo.h tovix/mevolo_ppidio.h uapi/tovix/mevolo.h)
