# CPU reverse maps (tests/kernel/lib/cpu_rmap_ktest.cpp).
#
# Two packages of two cores: an object's package neighbour and the other
# package are at different distances.
tovix_boot_test(kernel.cpu_rmap.sockets2 SMP 4,sockets=2,cores=2
    APPEND "${TOVIX_TEST_CONSOLE} ktest=cpu_rmap ktest.rmap_topology")
