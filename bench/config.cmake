# The bare tree reads of one getagtdashboardspecconfig request on the daemon's one session, from
# many threads (run by bench/config/config.sh, which needs the stack through dev/run).
add_executable(config_zk_reads ${CMAKE_CURRENT_LIST_DIR}/config/zk_reads.cpp)
target_compile_options(config_zk_reads PRIVATE ${VYR_WARNINGS})
target_link_libraries(config_zk_reads PRIVATE czk zk Threads::Threads)
