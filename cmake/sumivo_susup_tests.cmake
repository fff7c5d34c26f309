# Sumivo's supervisor, questions and audit log from user space:
# /bin/t_su_query in the Sumivo user archive (the user.sumivo boots, at
# one and four CPUs) answers questions as a supervising program, reads the
# audit file and drives learning up to its limit.
tovix_user_program(t_su_query SOURCES ${CMAKE_SOURCE_DIR}/tests/user/sumivo/query_test.cpp)
add_dependencies(sumivo_user_archive user_t_su_query)
