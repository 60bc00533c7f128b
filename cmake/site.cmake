# One helper per target kind. Every target of the project is made through these, so that
# warnings, sanitizers and the layering check apply alike.

include(${CMAKE_CURRENT_LIST_DIR}/layering.cmake)
# Once every directory has been read, each target gets the check of its includes.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL site_layering_finalize)

function(site_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  # g++ 12 reports std::string appends as overlapping copies once inlined at -O2 and above
  # (GCC bug 105329); the warning says nothing about this code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(SITE_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # Every header is named from the root; which of them a target may include is the layering
  # check's business (cmake/layering.cmake).
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  site_layering_register(${target})
endfunction()

function(site_sanitize target)
  if(SITE_SANITIZE)
    target_compile_options(${target} PUBLIC -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
  if(SITE_TSAN)
    target_compile_options(${target} PUBLIC -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=thread)
  endif()
endfunction()

# site_add_unit(NAME SRCS a.cpp ... DEPS lib ...)
function(site_add_unit name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  site_target_options(${name})
  site_sanitize(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# site_add_executable(NAME SRCS ... DEPS ...)
function(site_add_executable name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  site_target_options(${name})
  site_sanitize(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# site_add_test(NAME SRCS ... DEPS ... [LABELS l ...] [DEFINITIONS NAME="value" ...])
# Tests run from the build tree; SITE_SOURCE_DIR and SITE_BINARY_DIR tell them where things are.
function(site_add_test name)
  if(NOT SITE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;LABELS;DEFINITIONS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  site_target_options(${name})
  site_sanitize(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    SITE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" SITE_BINARY_DIR="${PROJECT_BINARY_DIR}" ${ARG_DEFINITIONS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
