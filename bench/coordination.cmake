# The coordinator's work on the GUI thread at every usage refresh: mapping a usage reply onto the rows,
# and the list it publishes.
if(HALVERN_APP)
    halvern_benchmark(halvern_coordination_bench
        SOURCES coordination/CoordinatorBenchmarks.cpp
        LIBRARIES halvern_coordination halvern_automation halvern_built_in_tables halvern_catalogue
            halvern_fake_workspace halvern_app_icons halvern_defaults halvern_dispatch halvern_paths
            halvern_test_support)
    target_compile_definitions(halvern_coordination_bench PRIVATE QT_NO_KEYWORDS)
endif()
