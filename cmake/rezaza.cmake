# Helpers that give every folder the same shape.
#
#   rezaza_library(DEPS <targets...> [SUBDIRS <dirs...>] [NO_UNITY_SOURCES <files...>] [EXCLUDE <files...>])
#     in src/<path>/CMakeLists.txt: a static library rezaza_<path with _> from the
#     folder's .cpp files (and those of SUBDIRS), unity-built.
#   rezaza_test(DEPS <targets...> [WRAPPER <command...>])
#     in tests/<path>/CMakeLists.txt: one GoogleTest executable rezaza_<path>_tests
#     from the folder's .cpp files, registered with CTest (run by WRAPPER when given, e.g. a
#     virtual display). A long program (tests/test-costs.txt) runs as shards, one ctest
#     entry each: set its test properties with rezaza_test_property.

function(rezaza_add_tree root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${root}/*CMakeLists.txt")
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(dir "${f}" DIRECTORY)
    if(NOT dir MATCHES "/fixtures(/|$)")
      add_subdirectory("${dir}")
    endif()
  endforeach()
endfunction()

function(rezaza_target_name out root)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/${root}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" name "${rel}")
  set(${out} "rezaza_${name}" PARENT_SCOPE)
endfunction()

function(rezaza_library)
  cmake_parse_arguments(ARG "" "" "DEPS;SUBDIRS;NO_UNITY_SOURCES;EXCLUDE" ${ARGN})
  rezaza_target_name(target src)
  set(globs "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(sub IN LISTS ARG_SUBDIRS)
    list(APPEND globs "${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp")
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  foreach(f IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  # Each batch reads the headers its files share once, and a file alone costs mostly those
  # headers (an engine source alone 12-21 s, the whole library in one batch 54 s), so every
  # library is one batch up to 64 files (docs/performance.md), at up to 1.8 GB of compiler
  # memory.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  rezaza_defer_even_unity_batches(${target} ${REZAZA_UNITY_LIB_BATCH})
  foreach(f IN LISTS ARG_NO_UNITY_SOURCES)
    set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/${f}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# The precompiled header of what nearly every test file reads (GoogleTest, {fmt}'s core, the
# standard library), built once for the whole tree and used by every test program's batches:
# a batch no longer parses them again. It holds only what nearly every batch includes anyway:
# what a batch does not use still costs it the instantiations the header leaves pending
# (GoogleMock, the JSON library and {fmt}'s formatting made small batches slower, and large
# ones no faster than without them; docs/performance.md). With REZAZA_UNITY_TESTS=OFF each
# file compiles alone and the header adds those three, so that an edited file is not parsed
# from scratch.
# g++ takes a precompiled header only where every macro defined when it was built is defined
# alike, so the header's target has just the definitions every test program has (those of
# GoogleTest and {fmt}) and test code's flags; a mismatch fails the build (-Winvalid-pch
# with -Werror), it is never silently slower.
function(rezaza_test_pch)
  if(NOT REZAZA_TEST_PCH)
    return()
  endif()
  set(source "${CMAKE_BINARY_DIR}/rezaza_test_pch.cpp")
  file(GENERATE OUTPUT "${source}" CONTENT "// The precompiled header's own translation unit.\n")
  add_library(rezaza_test_pch OBJECT "${source}")
  target_link_libraries(rezaza_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
  # -pthread reaches every test program through the base kit's RE2 (its pkg-config flags).
  target_compile_options(rezaza_test_pch PRIVATE ${REZAZA_TEST_OPTIMIZE} -Wno-array-bounds -pthread)
  set(headers <gtest/gtest.h> <fmt/core.h>
    <chrono> <filesystem> <functional> <map> <memory> <optional> <string> <string_view>
    <thread> <vector>)
  if(NOT REZAZA_UNITY_TESTS)
    list(APPEND headers <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>)
  endif()
  target_precompile_headers(rezaza_test_pch PRIVATE ${headers})
  rezaza_pch_launcher(rezaza_test_pch)
endfunction()

# ccache caches a compile that reads a precompiled header only with these sloppiness
# settings (the header's macros and time stamps are then the .gch file's, which ccache
# hashes); without them every test batch would bypass the cache.
function(rezaza_pch_launcher target)
  get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
  if(launcher AND CCACHE_PROGRAM)
    list(FIND launcher "${CCACHE_PROGRAM}" at)
    if(at GREATER_EQUAL 0)
      list(INSERT launcher ${at} env CCACHE_SLOPPINESS=pch_defines,time_macros)
      set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
    endif()
  endif()
endfunction()

function(rezaza_use_test_pch target)
  if(REZAZA_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM rezaza_test_pch)
    rezaza_pch_launcher(${target})
  endif()
endfunction()

# Unity batches of at most `max` files, evened out: 33 files make two batches of 17, not one
# of 32 and a lone file that reads every header again for itself. Called once the folder's
# CMakeLists.txt has added all the target's sources (some add fixtures after the target).
function(rezaza_even_unity_batches target max)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  set(count 0)
  foreach(source IN LISTS sources)
    get_source_file_property(alone "${source}" SKIP_UNITY_BUILD_INCLUSION)
    if(NOT alone)
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  math(EXPR batches "(${count} + ${max} - 1) / ${max}")
  if(batches LESS 1)
    set(batches 1)
  endif()
  math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
endfunction()

# A deferred call reads its arguments when it runs, so the values are written into it now.
macro(rezaza_defer_even_unity_batches target max)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL rezaza_even_unity_batches [[${target}]] [[${max}]])")
endmacro()

function(rezaza_test)
  cmake_parse_arguments(ARG "" "" "DEPS;WRAPPER" ${ARGN})
  rezaza_target_name(target tests)
  set(target "${target}_tests")
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} rezaza_testing GTest::gmock GTest::gtest_main)
  # Fresh builds (CI, make test) compile test files in unity batches: every test file
  # instantiates the same header-defined code (GoogleTest, JSON, the base kit), so a batch
  # pays for it once. A developer's incremental build sets REZAZA_UNITY_TESTS=OFF so that an
  # edited test file recompiles alone.
  if(REZAZA_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    rezaza_defer_even_unity_batches(${target} ${REZAZA_UNITY_TEST_BATCH})
  else()
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endif()
  rezaza_use_test_pch(${target})
  # Test code builds at REZAZA_TEST_OPTIMIZE (-Og): test bodies are long runs of inlined
  # JSON and GoogleTest code, and -Og optimises them in a fraction of -O2's time (less than
  # -O1, and less than -O0, which emits every inline function out of line). Test code runs
  # little of its own; the libraries it calls and the program keep -O2.
  # g++ 12 reports out-of-bounds accesses inside libstdc++'s string concatenation that are not
  # there (its known false positive at -O1 and above), depending on what else a translation
  # unit holds; test code is spared that warning so batches and single files build alike.
  target_compile_options(${target} PRIVATE ${REZAZA_TEST_OPTIMIZE} -Wno-array-bounds)
  set(env "REZAZA_FIXTURES=${CMAKE_SOURCE_DIR}/tests/fixtures;REZAZA_BUILD_DIR=${CMAKE_BINARY_DIR}")
  rezaza_test_cost(${target} cost shards)
  if(shards GREATER 1)
    # A long program runs as several ctest entries, <program>/<i>, each a share of its tests
    # (GoogleTest's sharding), so that its end is not the end of a parallel run.
    set(names)
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${target}/${i} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${target}>)
      set_tests_properties(${target}/${i} PROPERTIES
        ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
      list(APPEND names ${target}/${i})
    endforeach()
    math(EXPR cost "${cost} / ${shards}")
  else()
    add_test(NAME ${target} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${target}>)
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${env}")
    set(names ${target})
  endif()
  set_property(GLOBAL PROPERTY REZAZA_TESTS_OF_${target} ${names})
  set_tests_properties(${names} PROPERTIES TIMEOUT 600)
  if(cost)
    set_tests_properties(${names} PROPERTIES COST ${cost})
  endif()
endfunction()

# A property of a test program, set on each of its ctest entries (one, or one per shard):
#   rezaza_test_property(<program target> <property> <value>...)
function(rezaza_test_property target property)
  get_property(names GLOBAL PROPERTY REZAZA_TESTS_OF_${target})
  if(NOT names)
    message(FATAL_ERROR "rezaza_test_property: ${target} is not a test program")
  endif()
  set_property(TEST ${names} PROPERTY ${property} ${ARGN})
endfunction()

# ctest -j starts the tests of the highest COST first. A fresh build folder (CI) has no
# timings of its own, so without a cost the longest programs could start last and run on
# alone at the end while the other cores idle. tests/test-costs.txt holds each program's
# measured seconds and, for the longest, the number of shards it runs in
# (scripts/measure-tests prints the seconds). Once a build folder has run its tests, ctest
# orders by its own timings instead.
function(rezaza_test_cost name cost_out shards_out)
  set(costs "${CMAKE_SOURCE_DIR}/tests/test-costs.txt")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${costs}")
  file(STRINGS "${costs}" line REGEX "^${name} ")
  set(cost "")
  set(shards 1)
  if(line)
    string(REGEX MATCHALL "[^ ]+" fields "${line}")
    list(GET fields 1 cost)
    list(LENGTH fields n)
    if(n GREATER 2)
      list(GET fields 2 shards)
    endif()
  endif()
  set(${cost_out} "${cost}" PARENT_SCOPE)
  set(${shards_out} ${shards} PARENT_SCOPE)
endfunction()
