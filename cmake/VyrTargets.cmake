# Helpers that give every target of ours the same standard and warnings.

set(VYR_WARNINGS -Wall -Wextra -Werror)
# GCC 12 with -fsanitize=address reports -Wmaybe-uninitialized false positives inside
# libstdc++'s std::regex compiler (GCC bug 105616), and GCC's manual advises against -Werror
# with sanitizers. Those builds keep the warning but not the error; the unsanitized build
# still fails on it.
if(VYR_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VYR_WARNINGS -Wno-error=maybe-uninitialized)
endif()
# GCC 12's -Wtsan says that ThreadSanitizer does not model std::atomic_thread_fence, which
# Asio's handler completion uses (boost/asio/detail/std_fenced_block.hpp); our own code uses
# no fence. TSan builds keep the warning but not the error.
if(VYR_TSAN AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VYR_WARNINGS -Wno-error=tsan)
endif()

# vyr_library(NAME SOURCES <files...> DEPS <targets...>)
# A package library. With no sources it is an interface (header-only) library.
function(vyr_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_compile_options(${name} PRIVATE ${VYR_WARNINGS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# vyr_test(NAME LABEL unit|integration|e2e SOURCES <files...> DEPS <targets...>)
function(vyr_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VYR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT})
endfunction()
