# Documents of other programs that flow identity reads from the application group's defaults: the
# observed-owner registry (also written by the app) and the published application catalogue.
halvern_fuzzer(halvern_identity_registry_fuzzer
    SOURCES identity/ObservedOwnerRegistryFuzzer.cpp LIBRARIES halvern_ownership)
halvern_fuzzer(halvern_identity_catalogue_fuzzer
    SOURCES identity/ApplicationCatalogueFuzzer.cpp LIBRARIES halvern_ownership)
