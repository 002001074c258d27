foreach(target event_batch detail_document rule_publication detail_query details_reply usage_rows)
    halvern_fuzzer(halvern_records_${target}_fuzzer
        SOURCES records/${target}.cpp
        LIBRARIES halvern_records)
endforeach()
