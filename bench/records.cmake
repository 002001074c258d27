halvern_benchmark(halvern_records_bench
    SOURCES records/RecordsBenchmarks.cpp
    LIBRARIES halvern_records)
