# Property lists from other programs: the Info.plists of every bundle the catalogue scans.
halvern_fuzzer(halvern_bundles_property_list_fuzzer
    SOURCES bundles/PropertyListFuzzer.cpp LIBRARIES halvern_bundles)
