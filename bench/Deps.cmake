# One lkv_bench_link(bench_<name> libraries...) line per benchmark.
find_package(spdlog REQUIRED)
# The simulated back end that bench_hst and bench_inp run the devices on (with the tests, if built).
include(${CMAKE_CURRENT_SOURCE_DIR}/../tests/support/sim_vmmgr.cmake)
lkv_bench_link(bench_conf lkv_conf)
lkv_bench_link(bench_xlog lkv_xpl spdlog::spdlog)
lkv_bench_link(bench_ipc lkv_plr_client lkv_ipc lkv_utl)
lkv_bench_link(bench_inp lkv_gcall lkv_hcall lkv_vmmgr lkv_platform_guest lkv_sim_vmmgr)
lkv_bench_link(bench_hst lkv_hst lkv_vmmgr lkv_platform_guest lkv_sim_vmmgr)
if(TARGET bench_hst AND TARGET lkv_renderer)
  add_dependencies(bench_hst lkv_renderer)
endif()
lkv_bench_link(bench_imap lkv_imap lkv_gcall lkv_hcall lkv_vmmgr lkv_platform_guest lkv_sim_vmmgr)
lkv_bench_link(bench_imgd lkv_imgd)
