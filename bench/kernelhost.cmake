# The kernel host on real connections (root): the connect time it adds for a known and a new process with
# about 120 and 300 processes on the machine, throughput through it, and new connections a second. A
# program of its own rather than a Google Benchmark: it sets up two network namespaces joined by a veth
# pair and prints its figures. Run it from a Release build: sudo bench/halvern_kernel_host_bench
if(TARGET halvern_netfilter_kernel)
    add_executable(halvern_kernel_host_bench kernelhost/KernelHostBench.cpp)
    target_include_directories(halvern_kernel_host_bench PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(halvern_kernel_host_bench PRIVATE halvern_netfilter_kernel halvern_netfilter)
endif()

# The kernel host at rest (root): the helper and the extension filtering a namespace of the program's own, their
# processor time per thread over a minute with nothing connecting, and with --app the app's beside them. Runs the
# build's programs.
if(TARGET halvern_netfilter_kernel AND TARGET halvern_end_to_end_support)
    add_executable(halvern_kernel_host_rest_bench kernelhost/KernelHostRestBench.cpp kernelhost/FilteringHost.cpp
        ${PROJECT_SOURCE_DIR}/tests/kernel-host/LocalServers.cpp)
    target_include_directories(halvern_kernel_host_rest_bench PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(halvern_kernel_host_rest_bench PRIVATE HALVERN_BUILD_FOLDER="${PROJECT_BINARY_DIR}")
    target_link_libraries(halvern_kernel_host_rest_bench PRIVATE halvern_end_to_end_support halvern_netfilter
        halvern_records)
    add_dependencies(halvern_kernel_host_rest_bench HalvernTrafficBridge halvern-bridge com.tovesmark.halvern.Proxy)
    if(TARGET Halvern)
        add_dependencies(halvern_kernel_host_rest_bench Halvern)
    endif()
endif()

# What process starts cost the kernel host (root): the helper and the extension filtering a namespace of the
# program's own while processes that never send start a thousand times a second, elsewhere on the machine and in
# the filtered namespace, alternated with windows without. Runs the build's programs.
if(TARGET halvern_netfilter_kernel AND TARGET halvern_end_to_end_support)
    add_executable(halvern_kernel_host_process_start_bench kernelhost/KernelHostProcessStartBench.cpp kernelhost/TinyProgram.cpp
        kernelhost/ProcessorTime.cpp kernelhost/FilteringHost.cpp ${PROJECT_SOURCE_DIR}/tests/kernel-host/LocalServers.cpp)
    target_include_directories(halvern_kernel_host_process_start_bench PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(halvern_kernel_host_process_start_bench PRIVATE
        HALVERN_BUILD_FOLDER="${PROJECT_BINARY_DIR}")
    target_link_libraries(halvern_kernel_host_process_start_bench PRIVATE halvern_end_to_end_support
        halvern_netfilter halvern_records)
    add_dependencies(halvern_kernel_host_process_start_bench HalvernTrafficBridge halvern-bridge
        com.tovesmark.halvern.Proxy)
endif()

# What ending a flow costs the flow judge against the number of flows its socket has, its kernel played at a
# constant cost per lookup.
if(TARGET halvern_netfilter_kernel)
    halvern_benchmark(halvern_flow_judge_bench SOURCES kernelhost/FlowJudgeBench.cpp
        LIBRARIES halvern_netfilter_kernel halvern_netfilter)
endif()

# What a storm of one user's program starts costs the kernel host (root): the helper and the extension filtering a
# namespace of the program's own while nobody starts a program the host has seen send, the same code never seen
# sending, and /usr/bin/true, with windows at rest between; and another user's new connections meanwhile. Runs the
# build's programs.
if(TARGET halvern_netfilter_kernel AND TARGET halvern_end_to_end_support)
    add_executable(halvern_kernel_host_start_storm_bench kernelhost/KernelHostStartStormBench.cpp kernelhost/TinyProgram.cpp
        kernelhost/ProcessorTime.cpp kernelhost/FilteringHost.cpp ${PROJECT_SOURCE_DIR}/tests/kernel-host/LocalServers.cpp)
    target_include_directories(halvern_kernel_host_start_storm_bench PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(halvern_kernel_host_start_storm_bench PRIVATE
        HALVERN_BUILD_FOLDER="${PROJECT_BINARY_DIR}")
    target_link_libraries(halvern_kernel_host_start_storm_bench PRIVATE halvern_end_to_end_support
        halvern_netfilter halvern_records)
    add_dependencies(halvern_kernel_host_start_storm_bench HalvernTrafficBridge halvern-bridge
        com.tovesmark.halvern.Proxy)
endif()

# The memory and processor time of the helper and the extension under a steady load (root): the kernel host filtering a namespace of
# the program's own while new connections and new processes come at a steady rate, their resident memory sampled.
# Runs the build's programs.
if(TARGET halvern_netfilter_kernel AND TARGET halvern_end_to_end_support)
    add_executable(halvern_kernel_host_trickle_bench kernelhost/KernelHostTrickleBench.cpp
        kernelhost/ProcessorTime.cpp kernelhost/FilteringHost.cpp ${PROJECT_SOURCE_DIR}/tests/kernel-host/LocalServers.cpp)
    target_include_directories(halvern_kernel_host_trickle_bench PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(halvern_kernel_host_trickle_bench PRIVATE HALVERN_BUILD_FOLDER="${PROJECT_BINARY_DIR}")
    target_link_libraries(halvern_kernel_host_trickle_bench PRIVATE halvern_end_to_end_support halvern_netfilter
        halvern_records)
    add_dependencies(halvern_kernel_host_trickle_bench HalvernTrafficBridge halvern-bridge com.tovesmark.halvern.Proxy)
endif()
