# lkv_sim_vmmgr: the VmmgrMachine over the simulated machine that device tests and benchmarks share.
# Included by tests/ and bench/; whichever comes first defines it.
if(NOT TARGET lkv_sim_vmmgr)
  add_library(lkv_sim_vmmgr STATIC ${CMAKE_CURRENT_LIST_DIR}/sim_vmmgr.cpp)
  target_include_directories(lkv_sim_vmmgr PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_options(lkv_sim_vmmgr PRIVATE ${LKV_WARNINGS})
  target_link_libraries(lkv_sim_vmmgr PUBLIC lkv_vmmgr lkv_platform_machine)
endif()
