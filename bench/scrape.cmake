# Cost of one statistics read against a direct spawn of the same fake tool,
# and how spawning scales with the exporter's resident memory.
add_executable(bench_fake_tool ${CMAKE_CURRENT_SOURCE_DIR}/fake_tool.c)
target_link_options(bench_fake_tool PRIVATE -static)
set_target_properties(bench_fake_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

tarvik_bench(scrape DEPS resolver logger)
target_compile_definitions(bench_scrape PRIVATE FAKE_TOOL="$<TARGET_FILE:bench_fake_tool>")
add_dependencies(bench_scrape bench_fake_tool)
