if(HALVERN_APP)
    halvern_benchmark(halvern_localization_bench
        SOURCES localization/LocalizationBenchmarks.cpp
        LIBRARIES halvern_localization)
endif()
