# libFuzzer targets (clang only, -DLKV_FUZZ=ON; ./test.sh fuzz builds them in build-fuzz/ and runs each
# on its seed corpus). Every target is compiled and linked with libFuzzer, ASan and UBSan; the libraries
# it exercises are instrumented too (INSTRUMENT), so the fuzzer sees their branches and the sanitizers
# their accesses. The targets and their corpora are listed in <build>/fuzz-targets.txt, one
# "name path corpus [leak suppressions]" line each, for the runner. NO_UBSAN leaves UBSan out for a
# target whose libraries compile third-party code with undefined behaviour of its own.
#
# Every other build makes each target with the build's own compiler and flags as <name>_replay, whose
# main (tests/support/fuzz_replay_main.cpp) replays the seed corpus through the target's entry point:
# the ctest test FuzzReplay.<name> fails when a target no longer builds or a seed no longer passes.
set(LKV_FUZZ_UBSAN -fsanitize=undefined -fno-sanitize-recover=undefined -fno-sanitize=vptr)
add_custom_target(lkv_fuzz_targets)
set_property(GLOBAL PROPERTY LKV_FUZZ_LIST "")

function(lkv_add_fuzz_target name)
  cmake_parse_arguments(F "NO_UBSAN" "CORPUS;LSAN_SUPP" "SOURCES;DEPS;INSTRUMENT;DEFINITIONS" ${ARGN})
  if(NOT LKV_FUZZ)
    # The main declares the optional initializer weak: it stays out of the target's unity batch.
    lkv_unity_skip(${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    target_compile_definitions(${name}_replay PRIVATE ${F_DEFINITIONS})
    target_compile_options(${name}_replay PRIVATE ${LKV_WARNINGS})
    target_link_libraries(${name}_replay PRIVATE ${F_DEPS} lkv_test_main)
    add_test(NAME FuzzReplay.${name} COMMAND ${name}_replay ${F_CORPUS})
    if(F_LSAN_SUPP)
      # The target's own leak suppressions beside the suite's (the leak checker reads one file).
      file(READ ${PROJECT_SOURCE_DIR}/tests/sanitizer/lsan.supp suite_supp)
      file(READ ${F_LSAN_SUPP} own_supp)
      set(supp ${CMAKE_CURRENT_BINARY_DIR}/${name}_lsan.supp)
      file(WRITE ${supp} "${suite_supp}${own_supp}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${F_LSAN_SUPP}
                   ${PROJECT_SOURCE_DIR}/tests/sanitizer/lsan.supp)
      set_tests_properties(FuzzReplay.${name} PROPERTIES ENVIRONMENT "LSAN_OPTIONS=suppressions=${supp}")
    endif()
    return()
  endif()
  set(flags -fsanitize=fuzzer,address)
  set(lib_flags -fsanitize=fuzzer-no-link,address)
  if(NOT F_NO_UBSAN)
    list(APPEND flags ${LKV_FUZZ_UBSAN})
    list(APPEND lib_flags ${LKV_FUZZ_UBSAN})
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_definitions(${name} PRIVATE ${F_DEFINITIONS})
  target_compile_options(${name} PRIVATE ${LKV_WARNINGS} ${flags})
  target_link_options(${name} PRIVATE ${flags})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  foreach(lib ${F_INSTRUMENT})
    get_property(done TARGET ${lib} PROPERTY LKV_FUZZ_INSTRUMENTED)
    if(NOT done)
      target_compile_options(${lib} PRIVATE ${lib_flags})
      set_property(TARGET ${lib} PROPERTY LKV_FUZZ_INSTRUMENTED ON)
    endif()
  endforeach()
  add_dependencies(lkv_fuzz_targets ${name})
  set(line "${name} $<TARGET_FILE:${name}> ${F_CORPUS}")
  if(F_LSAN_SUPP)
    string(APPEND line " ${F_LSAN_SUPP}")
  endif()
  set_property(GLOBAL APPEND PROPERTY LKV_FUZZ_LIST "${line}")
endfunction()

# Called once all targets are defined.
function(lkv_write_fuzz_list)
  get_property(lines GLOBAL PROPERTY LKV_FUZZ_LIST)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz-targets.txt CONTENT "${text}\n")
endfunction()
