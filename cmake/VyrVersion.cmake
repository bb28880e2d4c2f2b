# The build's version, for --version and the Debian package: the project's version and the
# commit the build was made from. The commit is looked up at every build (one git call), so
# a binary built after a new commit names it; the header is rewritten only when its text
# changes, so an unchanged commit recompiles nothing.
set(VYR_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
set(VYR_VERSION_HEADER ${VYR_GENERATED_DIR}/vyr/version.hpp)
add_custom_target(vyr_version_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${VYR_VERSION_HEADER}
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/VyrVersionHeader.cmake
  BYPRODUCTS ${VYR_VERSION_HEADER}
  VERBATIM)

# Link it to use "vyr/version.hpp"; the header is written before the target's sources build.
add_library(vyrversion INTERFACE)
target_include_directories(vyrversion INTERFACE ${VYR_GENERATED_DIR})
add_dependencies(vyrversion vyr_version_header)
