# target_link_libraries(bench_<name> PRIVATE lkv_<module>) lines, one per benchmark
target_link_libraries(bench_conf PRIVATE lkv_conf)
target_link_libraries(bench_xlog PRIVATE lkv_xpl)
find_package(spdlog REQUIRED)
target_link_libraries(bench_xlog PRIVATE spdlog::spdlog)
target_link_libraries(bench_ipc PRIVATE lkv_plr_client lkv_ipc lkv_utl)
target_link_libraries(bench_inp PRIVATE lkv_gcall lkv_hcall lkv_vmmgr lkv_platform_guest)
target_link_libraries(bench_hst PRIVATE lkv_hst lkv_vmmgr lkv_platform_guest)
add_dependencies(bench_hst lkv_renderer)
