foreach(target event_batch detail_document rule_publication detail_query details_reply usage_rows)
    halvern_fuzzer(halvern_records_${target}_fuzzer
        SOURCES records/${target}.cpp
        LIBRARIES halvern_records)
endforeach()
# The pull reader every record decodes through, against the reference parser.
halvern_fuzzer(halvern_records_json_reader_fuzzer
    SOURCES records/json_reader.cpp
    LIBRARIES halvern_foundation)
