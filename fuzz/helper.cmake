# The helper's own readers: event batches and the ledger file (each against the shared decoder,
# which must give the same answers), and the stored rules as the helper reads and serves them.
foreach(target event_batch ledger_file rules_file)
    halvern_fuzzer(halvern_helper_${target}_fuzzer
        SOURCES helper/${target}.cpp
        LIBRARIES halvern_helper)
endforeach()
