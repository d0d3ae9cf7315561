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
