# The agent client fanning out to 500 agents next to a bare libcurl-multi client (run by
# bench/agents/fanout.sh against tools/fake-agent).
find_package(CURL REQUIRED)
add_executable(fanout_vyr2agent ${CMAKE_CURRENT_LIST_DIR}/agents/fanout_vyr2agent.cpp)
target_compile_options(fanout_vyr2agent PRIVATE ${VYR_WARNINGS})
target_link_libraries(fanout_vyr2agent PRIVATE vyr2agent context Threads::Threads)
add_executable(fanout_bare ${CMAKE_CURRENT_LIST_DIR}/agents/fanout_bare.cpp)
target_compile_options(fanout_bare PRIVATE ${VYR_WARNINGS})
target_include_directories(fanout_bare PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(fanout_bare PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
