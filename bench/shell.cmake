if(HALVERN_APP)
    halvern_benchmark(halvern_shell_bench
        SOURCES shell/PanelRefreshBenchmarks.cpp
        LIBRARIES halvern_panel_content Qt6::Widgets)
    target_compile_definitions(halvern_shell_bench PRIVATE QT_NO_KEYWORDS)
endif()
