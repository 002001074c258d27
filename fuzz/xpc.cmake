# The frames of the service sockets: any peer may send any bytes.
halvern_fuzzer(halvern_xpc_frame_fuzzer
    SOURCES xpc/FrameFuzzer.cpp LIBRARIES halvern_xpc)
