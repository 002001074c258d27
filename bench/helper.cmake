halvern_benchmark(halvern_helper_bench
    SOURCES helper/HelperBenchmarks.cpp
    LIBRARIES halvern_helper halvern_test_support)
