# Flow identity: the per-flow decision from a cached identity, cold and warm resolution of signed
# processes, the catalogue's load and scan, and the observed-owner registry's write.
halvern_benchmark(halvern_identity_bench
    SOURCES identity/IdentityBenchmarks.cpp
    LIBRARIES halvern_identity halvern_ownership halvern_records halvern_codesign halvern_defaults
              halvern_bundles halvern_paths halvern_test_support)
