# Test programs whose windows must really be drawn: they run on a virtual X display (xvfb-run, Qt's xcb
# platform) through cmake/lkv_xvfb_run.sh. Screenshots go to ${LKV_UI_ARTIFACTS_DIR}.
#
#   lkv_add_ui_test(<name> SOURCES ... DEPS ...)   a GoogleTest program like lkv_add_test, whose
#                                                  tests each run under Xvfb
#   lkv_add_qml_tests(<program> DIR <dir>)          one ctest test per <dir>/tst_*.qml, run by the Qt
#                                                  Quick Test program <program> under Xvfb
set(LKV_XVFB_RUN ${CMAKE_CURRENT_LIST_DIR}/lkv_xvfb_run.sh)
set(LKV_UI_ARTIFACTS_DIR ${PROJECT_BINARY_DIR}/artifacts/ui)
# A window test keeps about two processors busy while it runs: its own program, the X server that
# draws for it and, for most, a player with its drawing thread. ctest counts it so (`-j N` runs at
# most N/2 of them at once beside lighter tests): run beside each other beyond the processors there
# are, each one's waits stretch, and with them the time its programs spend redrawing and polling (in
# the sanitizer build the window tests took 40 % more processor time at eight at once than at four).
# In the normal build they wait far more than they compute (its 2,037 tests, 1,032 of their 1,426
# seconds in window tests, took 431 processor-seconds in 395 s on 8 processors): one processor each
# there, so that as many of them run at once as there are processors.
# On a machine of fewer than four processors (./test.sh passes how many tests it runs at once), a window
# test counts as one processor in a sanitizer build too: counted as two of two, each ran alone while it
# waited on its X server and window manager for a third of its time.
set(LKV_TEST_JOBS "" CACHE STRING "How many tests ctest runs at once (./test.sh sets it); empty: not known")
if(LKV_SANITIZE AND NOT (LKV_TEST_JOBS AND LKV_TEST_JOBS LESS 4))
  set(LKV_UI_TEST_PROCESSORS 2)
else()
  set(LKV_UI_TEST_PROCESSORS 1)
endif()
# They also start first: ctest runs tests in descending COST, and without the times of an earlier run
# (a fresh clone, as CI makes) it would take them in the order they are listed, so that the last
# minutes of a run could be window tests two processors wide beside idle ones. Lighter tests fill the
# processors the window tests leave free.
set(LKV_UI_TEST_COST 10)

function(lkv_add_ui_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${LKV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} lkv_test_main lkv_test_xdo GTest::gtest GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE LKV_UI_ARTIFACTS_DIR="${LKV_UI_ARTIFACTS_DIR}")
  set_target_properties(${name} PROPERTIES AUTOMOC ON CROSSCOMPILING_EMULATOR ${LKV_XVFB_RUN})
  include(GoogleTest)
  set(properties PROCESSORS ${LKV_UI_TEST_PROCESSORS} COST ${LKV_UI_TEST_COST})
  if(T_ENV)
    list(APPEND properties ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  set_target_properties(${name} PROPERTIES LKV_UI_TEST_PROPERTIES "${properties}")
endfunction()

function(lkv_add_qml_tests program)
  cmake_parse_arguments(Q "" "DIR" "ENV" ${ARGN})
  file(GLOB qml_tests CONFIGURE_DEPENDS ${Q_DIR}/tst_*.qml)
  # A sanitizer build runs several times slower: a test file is given longer before it counts as hung.
  set(timeout 120)
  if(LKV_SANITIZE)
    set(timeout 480)
  endif()
  # The scene graph draws on the GUI thread. Qt Quick Test's waitForRendering() counts the frames a
  # window swaps with a signal spy that the threaded render loop appends to from its drawing thread
  # while the test's thread destroys the spy when the wait ends (under AddressSanitizer: a double free
  # in the spy's list). Drawn on one thread, every window also shares one GL context, and the software
  # GL driver compiles its shaders once per program instead of once per window.
  set(env QSG_RENDER_LOOP=basic ${Q_ENV})
  foreach(file ${qml_tests})
    get_filename_component(stem ${file} NAME_WE)
    add_test(NAME ${program}.${stem} COMMAND ${LKV_XVFB_RUN} $<TARGET_FILE:${program}> -input ${file})
    set_tests_properties(${program}.${stem} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${timeout}
                                                       PROCESSORS ${LKV_UI_TEST_PROCESSORS}
                                                       COST ${LKV_UI_TEST_COST})
  endforeach()
endfunction()

# lkv_use_player(<target> [SANITIZED] [SANITIZED_TESTS <filter>]): a test program that starts the real
# player: LKV_PLAYER names the program, which is built first together with the platform stand-ins it
# loads at run time.
#
# A sanitizer build neither builds nor runs the programs that drive a real player on a virtual display
# (a program of lkv_add_ui_test), unless they are marked SANITIZED or LKV_SANITIZE_PLAYER_DISPLAY_TESTS
# is on. What those programs check is the windows as a user meets them (stacking, focus, clicks, what is
# drawn): the normal build runs every one of them. Under a sanitizer their time goes to waiting for the
# X server, the window manager and the software renderer, several times as long as in the normal build,
# while the player's code they reach runs under the sanitizer in the end-to-end tests (tests/e2e), the
# window code's own tests in the test program's process (dialogs, settings, toasts, the QML tests) and
# the programs marked SANITIZED: those whose subject is outside data the player reads (cloud replies,
# guest files, macro files), where memory faults are to be found. SANITIZED_TESTS names (as a
# --gtest_filter) the few tests of such a program that a sanitizer build still runs: the window code that
# only a player on a display reaches (the windows following the player away and back, the focus handed
# back, the X requests of src/ui/ui_xcb.cpp) runs under the sanitizers in them.
option(LKV_SANITIZE_PLAYER_DISPLAY_TESTS "Also build and run the player-on-a-display tests in a sanitizer build" OFF)
function(_lkv_drop_discovered_tests target)
  get_property(files DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  # The discovery of the tests named by SANITIZED_TESTS stays.
  get_target_property(kept ${target} LKV_SANITIZED_DISCOVERY)
  set(left "")
  foreach(f ${files})
    if(NOT f MATCHES "/${target}\\[([0-9]+)\\]_include\\.cmake$" OR CMAKE_MATCH_1 STREQUAL kept)
      list(APPEND left "${f}")
    endif()
  endforeach()
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES "${left}")
endfunction()
function(lkv_use_player target)
  cmake_parse_arguments(U "SANITIZED" "SANITIZED_TESTS" "" ${ARGN})
  target_compile_definitions(${target} PRIVATE LKV_PLAYER="$<TARGET_FILE:KV-Player>")
  add_dependencies(${target} KV-Player)
  foreach(runtime lkv_renderer ComputeCore ComputeNetwork VmDeviceHost VBoxCAPI KV-Vdes-Service KV-ComRegistrar LkvrVMMgr)
    if(TARGET ${runtime})
      add_dependencies(${target} ${runtime})
    endif()
  endforeach()
  get_target_property(emulator ${target} CROSSCOMPILING_EMULATOR)
  if(emulator AND NOT U_SANITIZED AND NOT LKV_SANITIZE_PLAYER_DISPLAY_TESTS)
    lkv_test_without_sanitizer(${target})
  endif()
  if(LKV_SANITIZE AND emulator AND NOT U_SANITIZED AND NOT LKV_SANITIZE_PLAYER_DISPLAY_TESTS)
    if(U_SANITIZED_TESTS)
      get_target_property(properties ${target} LKV_UI_TEST_PROPERTIES)
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${U_SANITIZED_TESTS}"
                           TEST_LIST ${target}_SANITIZED_TESTS PROPERTIES ${properties})
      get_target_property(discovery ${target} CTEST_DISCOVERED_TEST_COUNTER)
      set_target_properties(${target} PROPERTIES LKV_SANITIZED_DISCOVERY ${discovery})
    else()
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
    # At the directory's end: after every discovery of the program's tests, also those called later.
    # (The deferred call reads its arguments when it runs: the name goes in as it is now.)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _lkv_drop_discovered_tests [[${target}]])")
  endif()
endfunction()
