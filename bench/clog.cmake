# The logging facade: cost of a call below the level (the hot path) and of a written line.
add_executable(clog_bench ${CMAKE_CURRENT_LIST_DIR}/clog_bench.cpp)
target_compile_options(clog_bench PRIVATE ${VYR_WARNINGS})
target_link_libraries(clog_bench PRIVATE clog benchmark::benchmark)
