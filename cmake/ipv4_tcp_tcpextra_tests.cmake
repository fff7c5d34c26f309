# ---- TCP's extras in the kernel (ktest=tcp_tcpextra): MD5 digests and the
# inbound check, SYN cookies, the Fast Open server's fallbacks, the metrics
# cache and its netlink family, and the /proc/net/tcp listing.
tovix_boot_test(kernel.tcp_tcpextra APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_tcpextra")
tovix_boot_test(kernel.tcp_tcpextra-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_tcpextra")
