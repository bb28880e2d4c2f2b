# The SQL pool next to a bare Connector/C client on the stack's MariaDB (run by hand: it needs
# the VYR_TEST_DB_* settings of a running stack).
add_executable(sql_bench ${CMAKE_CURRENT_LIST_DIR}/sql_bench.cpp)
target_compile_options(sql_bench PRIVATE ${VYR_WARNINGS})
target_link_libraries(sql_bench PRIVATE sql_mysql PkgConfig::VYR_SQL_MARIADB Threads::Threads)
