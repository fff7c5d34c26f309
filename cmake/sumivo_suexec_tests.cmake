# Sumivo program execution in the user archive: one program, run under
# three names (usr/sumivo_user.list): /bin/t_su_pre_exec before
# activation, /bin/t_su_exec with the transitions, aggregators, targets
# and the environment in every mode, and /bin/t_su_z_namespace last with
# the cases that need a second namespace.
tovix_user_program(t_su_exec SOURCES ${CMAKE_SOURCE_DIR}/tests/user/sumivo/exec_test.cpp)
add_dependencies(sumivo_user_archive user_t_su_exec)
