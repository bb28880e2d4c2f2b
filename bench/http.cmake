# Load helpers for the HTTP benchmarks in bench/http (run by bench/http/liveness.sh).
add_executable(conn_hold ${CMAKE_CURRENT_SOURCE_DIR}/http/conn_hold.cpp)
target_compile_options(conn_hold PRIVATE ${VYR_WARNINGS})
