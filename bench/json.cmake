# JSON writer and reader on a realistic health answer.
add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp)
target_compile_options(json_bench PRIVATE ${VYR_WARNINGS})
target_link_libraries(json_bench PRIVATE model json benchmark::benchmark)
