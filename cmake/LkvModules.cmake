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
