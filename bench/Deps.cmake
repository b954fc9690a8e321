# target_link_libraries(bench_<name> PRIVATE lkv_<module>) lines, one per benchmark
target_link_libraries(bench_conf PRIVATE lkv_conf)
target_link_libraries(bench_xlog PRIVATE lkv_xpl)
find_package(spdlog REQUIRED)
target_link_libraries(bench_xlog PRIVATE spdlog::spdlog)
