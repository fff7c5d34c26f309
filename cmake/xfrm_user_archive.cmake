# The IPsec user programs share one archive: each boots as /init's stand-in
# (rdinit=/bin/t_NAME) beside the others, which stay unused.  The test key
# manager module lies in lib/ for the programs that load it.
set(TOVIX_XFRM_USER_ARCHIVE ${TOVIX_USER_DIR}/xfrm_user.cpio.gz)
configure_file(${CMAKE_SOURCE_DIR}/usr/xfrm_user.list ${TOVIX_USER_DIR}/xfrm_user.list COPYONLY)
tovix_newc_archive(xfrm_user_archive ${TOVIX_USER_DIR}/xfrm_user.list ${TOVIX_XFRM_USER_ARCHIVE}
    COMPRESS gzip)
add_custom_target(xfrm_user_tests ALL DEPENDS xfrm_user_archive)
