# target_link_libraries(bench_<name> PRIVATE lkv_<module>) lines, one per benchmark
