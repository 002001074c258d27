# Decoders of outside input in code signing: requirement texts (from other applications'
# Info.plists), signature blocks (at the end of any executable examined) and Info.plists.
halvern_fuzzer(halvern_codesign_requirement_fuzzer
    SOURCES codesign/RequirementFuzzer.cpp LIBRARIES halvern_codesign)
halvern_fuzzer(halvern_codesign_signature_fuzzer
    SOURCES codesign/SignatureBlockFuzzer.cpp LIBRARIES halvern_codesign)
halvern_fuzzer(halvern_codesign_info_dictionary_fuzzer
    SOURCES codesign/InfoDictionaryFuzzer.cpp LIBRARIES halvern_codesign)
