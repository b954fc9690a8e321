# Helpers that keep every module and test program built the same way.

set(LKV_WARNINGS -Wall -Wextra)

# lkv_add_module(<path> [DEPS targets...] [QT])
# <path> is the module's directory under src/ (for example "csm/client"); the target is lkv_ + path with "/" as "_".
# Sources are every .cpp under src/<path> that is not inside a nested module directory.
function(lkv_add_module path)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES" ${ARGN})
  string(REPLACE "/" "_" name "${path}")
  set(target lkv_${name})
  if(M_SOURCES)
    set(srcs ${M_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${LKV_SRC_ROOT})
  target_compile_options(${target} PRIVATE ${LKV_WARNINGS})
  target_link_libraries(${target} PUBLIC ${M_DEPS})
  set(LKV_LAST_TARGET ${target} PARENT_SCOPE)
endfunction()

# lkv_test_without_sanitizer(<target>): the program's tests are among those CI's build without a sanitizer
# runs (-DLKV_ONLY_UNSANITIZED_TESTS=ON, the ctest label "unsanitized"): a sanitizer build leaves the
# program out (a player on a display), or checks there more loosely (memory bounds that a sanitizer's
# quarantine widens, checks made only without one). Its sanitizer pass runs every other test program.
# Called after the program's tests are discovered: the label is set on the list they leave in ctest.
function(lkv_test_without_sanitizer target)
  set_target_properties(${target} PROPERTIES LKV_WITHOUT_SANITIZER ON)
  if(LKV_SANITIZE)
    return()
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(CONFIGURE OUTPUT ${file} @ONLY
       CONTENT "if(@target@_TESTS)\n  set_tests_properties(\${@target@_TESTS} PROPERTIES LABELS unsanitized)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# lkv_only_unsanitized_tests(<dir>): with -DLKV_ONLY_UNSANITIZED_TESTS=ON, the test programs under <dir>
# (named test_* or *_replay) that lkv_test_without_sanitizer did not name are left out of the build.
function(lkv_only_unsanitized_tests dir)
  lkv_targets_under(${dir} EXECUTABLE programs)
  foreach(t ${programs})
    get_target_property(keep ${t} LKV_WITHOUT_SANITIZER)
    if(NOT keep AND t MATCHES "^test_|_replay$")
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
endfunction()

# lkv_add_test(<name> SOURCES ... DEPS ...): one GoogleTest program registered with ctest.
function(lkv_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${LKV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock Threads::Threads)
  if(NOT TARGET lkv_test_main)
    message(FATAL_ERROR "lkv_test_main must be defined before tests")
  endif()
  target_link_libraries(${name} PRIVATE lkv_test_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${T_ENV}")
endfunction()
