if(HALVERN_APP)
    halvern_benchmark(halvern_inspector_bench
        SOURCES inspector/InspectorBenchmarks.cpp
        LIBRARIES halvern_inspector_model halvern_localization)
endif()
