# What reaches the content filter from outside: control-socket messages (and the saved configuration),
# halvern-traffic's scenario files, and the helper's rules document.
halvern_fuzzer(halvern_netfilter_control_fuzzer
    SOURCES netfilter/ControlMessageFuzzer.cpp LIBRARIES halvern_netfilter)
halvern_fuzzer(halvern_netfilter_scenario_fuzzer
    SOURCES netfilter/ScenarioFuzzer.cpp LIBRARIES halvern_traffic_scenario)
halvern_fuzzer(halvern_netfilter_rules_fuzzer
    SOURCES netfilter/AccessRulesFuzzer.cpp LIBRARIES halvern_provider)
