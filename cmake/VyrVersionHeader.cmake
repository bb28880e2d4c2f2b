# cmake -DSOURCE_DIR=... -DOUT=... -DVERSION=x.y.z -P VyrVersionHeader.cmake
# Writes OUT (vyr/version.hpp) unless it already holds the same text. Outside a git checkout
# (a source tarball) the commit is left empty.
find_package(Git QUIET)
set(VYR_COMMIT "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE VYR_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(VYR_COMMIT "")
  endif()
endif()
set(text "#pragma once
// Written by cmake/VyrVersionHeader.cmake at build time; do not edit.
#include <string_view>

namespace vyr {
// The release, from project(VERSION) in the top-level CMakeLists.txt.
inline constexpr std::string_view kVersion = \"${VERSION}\";
// The commit built (12 hex digits), empty outside a git checkout.
inline constexpr std::string_view kCommit = \"${VYR_COMMIT}\";
}  // namespace vyr
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
