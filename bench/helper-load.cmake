halvern_benchmark(halvern_helper_load_bench
    SOURCES helper/LedgerLoadBenchmarks.cpp
    LIBRARIES halvern_helper halvern_test_support)
