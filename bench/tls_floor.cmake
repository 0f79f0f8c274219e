# The least a TLS server can spend per new connection on this machine, and the
# sequential new-connection client it and the exporters are measured with.
add_executable(bench_tls_floor_server ${CMAKE_CURRENT_SOURCE_DIR}/tls_floor_server.c)
add_executable(bench_tls_client ${CMAKE_CURRENT_SOURCE_DIR}/tls_client.c)
foreach(t bench_tls_floor_server bench_tls_client)
  target_link_libraries(${t} PRIVATE OpenSSL::SSL)
  set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endforeach()
