# The file, mount and network checks in the user archive's boots
# (user.sumivo, user.sumivo.smp4): each request of a table in every mode
# of a confined copy's domain, with its audit record and learned line.
tovix_user_program(t_su_files SOURCES ${CMAKE_SOURCE_DIR}/tests/user/sumivo/files_test.cpp)
tovix_user_program(t_su_net SOURCES ${CMAKE_SOURCE_DIR}/tests/user/sumivo/net_test.cpp)
add_dependencies(sumivo_user_archive user_t_su_files user_t_su_net)
