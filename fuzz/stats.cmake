# Only the pure line and number code is compiled in: the process, logging and
# other utilities are not needed to fuzz it.
tarvik_fuzz(stats DEPS ${TARVIK_FMT})
target_sources(fuzz_stats PRIVATE ${PROJECT_SOURCE_DIR}/src/resolver/stats_lines.cpp
                                  ${PROJECT_SOURCE_DIR}/src/utils/number.cpp
                                  ${PROJECT_SOURCE_DIR}/src/utils/text.cpp)
target_include_directories(fuzz_stats PRIVATE ${PROJECT_SOURCE_DIR}/src)
