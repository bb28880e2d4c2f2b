# Reads of a 2 KB node over one ZooKeeper connection from 1 and from 32 threads: shows that
# requests are pipelined. Needs the stack (VYR_TEST_ZK_*); skips with a message without it.
add_executable(zk_bench ${CMAKE_CURRENT_LIST_DIR}/zk_bench.cpp)
target_compile_options(zk_bench PRIVATE ${VYR_WARNINGS})
target_link_libraries(zk_bench PRIVATE zk)
