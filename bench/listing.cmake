# The floor of one getallagents listing: the page reads, the runs' statements on a few
# connections and the health calls in one libcurl multi handle, with nothing in between (run
# by bench/agents/listing.sh, which needs the stack through dev/run).
find_package(CURL REQUIRED)
add_executable(listing_floor ${CMAKE_CURRENT_LIST_DIR}/agents/listing_floor.cpp)
target_compile_options(listing_floor PRIVATE ${VYR_WARNINGS})
target_link_libraries(listing_floor PRIVATE CURL::libcurl PkgConfig::VYR_SQL_MARIADB
  Threads::Threads)
