halvern_benchmark(halvern_codesign_bench
    SOURCES codesign/CodeSigningBenchmarks.cpp
    LIBRARIES halvern_codesign halvern_test_support)
