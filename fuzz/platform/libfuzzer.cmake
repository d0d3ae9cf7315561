# libFuzzer builds with g++ (REZAZA_FUZZ=ON). clang++ here (14) cannot compile
# std::expected with libstdc++ 12, so g++ instruments the code under test with
# -fsanitize-coverage=trace-pc, coverage_shim.cpp turns that into counters libFuzzer reads,
# and a copy of libFuzzer's runtime with its own trace-pc hook made weak supplies main().
#
#   rezaza_gxx_fuzzer(NAME <exe> INSTRUMENTED <sources...> LIBS <targets...>)
# The instrumented sources must be whole objects of their libraries (not in a unity batch
# with other files the fuzzer pulls in), so the library's copy is not linked beside them.
file(GLOB REZAZA_LIBFUZZER_ARCHIVE "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a")
list(GET REZAZA_LIBFUZZER_ARCHIVE -1 REZAZA_LIBFUZZER_ARCHIVE)
set(REZAZA_LIBFUZZER_WEAK "${CMAKE_BINARY_DIR}/fuzz/libfuzzer_gxx.a")
if(NOT TARGET rezaza_libfuzzer_gxx)
  add_custom_command(
    OUTPUT "${REZAZA_LIBFUZZER_WEAK}"
    COMMAND objcopy --weaken-symbol=__sanitizer_cov_trace_pc "${REZAZA_LIBFUZZER_ARCHIVE}" "${REZAZA_LIBFUZZER_WEAK}"
    DEPENDS "${REZAZA_LIBFUZZER_ARCHIVE}"
    COMMENT "libFuzzer runtime for g++ coverage"
    VERBATIM)
  add_custom_target(rezaza_libfuzzer_gxx DEPENDS "${REZAZA_LIBFUZZER_WEAK}")
endif()

function(rezaza_gxx_fuzzer)
  cmake_parse_arguments(ARG "" "NAME" "INSTRUMENTED;LIBS" ${ARGN})
  add_executable(${ARG_NAME} "${CMAKE_SOURCE_DIR}/fuzz/platform/coverage_shim.cpp" ${ARG_INSTRUMENTED})
  add_dependencies(${ARG_NAME} rezaza_libfuzzer_gxx)
  target_include_directories(${ARG_NAME} PRIVATE "${CMAKE_SOURCE_DIR}/src")
  set_source_files_properties(${ARG_INSTRUMENTED} TARGET_DIRECTORY ${ARG_NAME} PROPERTIES
    COMPILE_OPTIONS "-fsanitize-coverage=trace-pc;-fsanitize=address,undefined;-g;-O1")
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=address,undefined)
  target_link_libraries(${ARG_NAME} PRIVATE "${REZAZA_LIBFUZZER_WEAK}" ${ARG_LIBS})
endfunction()
