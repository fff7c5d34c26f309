# Sumivo conditions and groups from user space (t_su_cond, in the
# user.sumivo boots): requests in an enforcing domain granted exactly when
# their conditions hold (task ids, file and parent attributes and mode
# bits, argument and environment tests of an execution), path, number and
# address groups, each with its audit line.
tovix_user_program(t_su_cond SOURCES ${CMAKE_SOURCE_DIR}/tests/user/sumivo/cond_test.cpp)
add_dependencies(sumivo_user_archive user_t_su_cond)
