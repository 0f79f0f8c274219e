# The least a client can spend on one reading of the resolver over the bus.
add_executable(bench_dbus_floor ${CMAKE_CURRENT_SOURCE_DIR}/dbus_floor.c)
target_link_libraries(bench_dbus_floor PRIVATE PkgConfig::SYSTEMD)
set_target_properties(bench_dbus_floor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
