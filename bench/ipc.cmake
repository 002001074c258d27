halvern_benchmark(halvern_ipc_bench
    SOURCES ipc/IpcBenchmarks.cpp
    LIBRARIES halvern_dispatch halvern_xpc halvern_test_support)
