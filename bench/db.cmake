# The run check against 100k runs of history, with and without the run-history index. Needs
# the local stack's MariaDB (VYR_TEST_DB_*); it refills QELDashboard's tables.
add_executable(db_bench ${CMAKE_CURRENT_LIST_DIR}/db_bench.cpp)
target_compile_options(db_bench PRIVATE ${VYR_WARNINGS})
target_link_libraries(db_bench PRIVATE db czk zk benchmark::benchmark)
