halvern_benchmark(halvern_extension_bench
    SOURCES extension/ProviderBenchmarks.cpp
    LIBRARIES halvern_provider halvern_netfilter halvern_dispatch halvern_test_support)
