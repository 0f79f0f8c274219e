# The least a server can spend per kept-alive request on this machine, for the
# per-request CPU figures to be read against.
add_executable(bench_floor_server ${CMAKE_CURRENT_SOURCE_DIR}/floor_server.c)
set_target_properties(bench_floor_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
