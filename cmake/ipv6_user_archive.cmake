# The IPv6 user programs share one archive: each boots as /init's stand-in
# (rdinit=/bin/t_NAME) beside the others, which stay unused.
set(TOVIX_IPV6_USER_ARCHIVE ${TOVIX_USER_DIR}/ipv6_user.cpio.gz)
configure_file(${CMAKE_SOURCE_DIR}/usr/ipv6_user.list ${TOVIX_USER_DIR}/ipv6_user.list COPYONLY)
tovix_newc_archive(ipv6_user_archive ${TOVIX_USER_DIR}/ipv6_user.list ${TOVIX_IPV6_USER_ARCHIVE}
    COMPRESS gzip)
add_dependencies(ipv6_user_archive user_t_rx6 user_t_frag6 user_t_icmp6 user_t_rtnl6)
add_custom_target(ipv6_user_tests ALL DEPENDS ipv6_user_archive)
