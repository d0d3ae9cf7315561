include(CheckLinkerFlag)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()
# REZAZA_CPU_LOG (a file): every compile step appends its CPU time there
# (scripts/cpu-time-launcher), for the compile budget of scripts/measure-build.
set(REZAZA_CPU_LOG "" CACHE FILEPATH "Record each compile step's CPU time in this file")
if(REZAZA_CPU_LOG)
  list(PREPEND CMAKE_C_COMPILER_LAUNCHER "${CMAKE_SOURCE_DIR}/scripts/cpu-time-launcher" "${REZAZA_CPU_LOG}")
  list(PREPEND CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_SOURCE_DIR}/scripts/cpu-time-launcher" "${REZAZA_CPU_LOG}")
endif()

check_linker_flag(CXX "-fuse-ld=mold" REZAZA_HAVE_MOLD)
if(REZAZA_HAVE_MOLD)
  add_link_options(-fuse-ld=mold)
else()
  check_linker_flag(CXX "-fuse-ld=lld" REZAZA_HAVE_LLD)
  if(REZAZA_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# g++ collects its own garbage each time its heap has grown past a bound that starts at
# 128 MB: a large unity batch (1-3 GB of compiler memory) is collected five or six times, and
# each collection walks everything still held. A higher first bound leaves the large batches
# one or two collections: 5-10 % less compile time for them (docs/performance.md), at the
# cost of up to about 0.5 GB more memory each. The bound is the smaller of
# REZAZA_GCC_MIN_HEAP_MB and what this machine's memory gives each of its cores (half of the
# share: the rest stays for the other steps, the links and the machine), so that a build with
# one job per core keeps within the memory it has. 0 leaves g++'s own bound.
set(REZAZA_GCC_MIN_HEAP_MB 1024 CACHE STRING "Most heap g++ fills before its first collection (0: g++'s own)")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND REZAZA_GCC_MIN_HEAP_MB GREATER 0)
  cmake_host_system_information(RESULT rezaza_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
  # nproc counts the cores this process may run on, as the Makefile's job count does.
  execute_process(COMMAND nproc OUTPUT_VARIABLE rezaza_cores OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rezaza_nproc_status)
  if(NOT rezaza_nproc_status EQUAL 0 OR NOT rezaza_cores GREATER 0)
    cmake_host_system_information(RESULT rezaza_cores QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  math(EXPR rezaza_gcc_heap_mb "${rezaza_memory_mb} / (2 * ${rezaza_cores})")
  if(rezaza_gcc_heap_mb GREATER REZAZA_GCC_MIN_HEAP_MB)
    set(rezaza_gcc_heap_mb ${REZAZA_GCC_MIN_HEAP_MB})
  endif()
  # Below g++'s own bound the setting would only add collections.
  if(rezaza_gcc_heap_mb GREATER 128)
    math(EXPR rezaza_gcc_heap_kb "${rezaza_gcc_heap_mb} * 1024")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-heapsize=${rezaza_gcc_heap_kb}>)
  endif()
endif()

# The full build has no warnings; -Werror keeps it so.
add_compile_options(
  $<$<COMPILE_LANGUAGE:CXX>:-Wall>
  $<$<COMPILE_LANGUAGE:CXX>:-Wextra>
  $<$<COMPILE_LANGUAGE:CXX>:-Wshadow>
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-unused-parameter>
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>
  $<$<COMPILE_LANGUAGE:CXX>:-Werror>)

# REZAZA_SANITIZE: OFF, ON or "address" (AddressSanitizer and UBSan), or "thread"
# (ThreadSanitizer). Both keep frame pointers and line tables for readable reports. g++'s
# flow analysis sees through the instrumentation less well and reports uninitialised reads
# that are not there (in Boost.Beast's parser, for one): those stay warnings there.
if(REZAZA_SANITIZE)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-error=maybe-uninitialized>)
endif()
if(REZAZA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=thread)
elseif(REZAZA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
endif()
