# Socket buffers: the suite on one CPU, on two and on four (fragment
# blocks and the slab stacks buffers are taken from are per CPU,
# reference counts are shared); pushing below a buffer's head stops
# the system with the room report.
tovix_boot_test(kernel.skb APPEND "${TOVIX_TEST_CONSOLE} ktest=skb")
tovix_boot_test(kernel.skb-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=skb")
tovix_boot_test(kernel.skb-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=skb")
tovix_boot_test(kernel.skb.under-panic EXPECT_FAILURE
    APPEND "${TOVIX_TEST_CONSOLE} ktest.skb_under_panic ktest=skb"
    EXPECT "skbuff: skb_under_panic: text:[^ ]+ len:17 put:17 head:[^ ]+ data:[^ ]+ tail:0x10 end:0x[0-9a-f]+ dev:<NULL>")
