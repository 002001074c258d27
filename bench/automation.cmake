if(HALVERN_APP)
    halvern_benchmark(halvern_automation_bench
        SOURCES automation/AutomationBenchmarks.cpp
        LIBRARIES halvern_automation_decision halvern_automation_configuration halvern_localization)
endif()
