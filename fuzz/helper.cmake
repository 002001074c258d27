# The helper's decoding of event batches into reused storage and of the ledger file entry by entry
# (each against a plain decode), and the stored rules as the helper reads and serves them.
foreach(target event_batch ledger_file rules_file)
    halvern_fuzzer(halvern_helper_${target}_fuzzer
        SOURCES helper/${target}.cpp
        LIBRARIES halvern_helper)
endforeach()
