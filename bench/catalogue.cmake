if(HALVERN_APP)
    halvern_benchmark(halvern_catalogue_bench
        SOURCES catalogue/CatalogueBenchmarks.cpp
        LIBRARIES halvern_catalogue halvern_fake_workspace halvern_workspace halvern_codesign halvern_defaults
            halvern_dispatch halvern_paths halvern_test_support)
    target_compile_definitions(halvern_catalogue_bench PRIVATE QT_NO_KEYWORDS)
endif()
