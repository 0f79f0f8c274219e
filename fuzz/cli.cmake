# The parser and the value conversions it uses are compiled in directly: the
# logger and the rest of utils are not needed to fuzz them.
tarvik_fuzz(cli DEPS ${TARVIK_FMT})
file(GLOB fuzz_cli_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/cli/*.cpp)
target_sources(fuzz_cli PRIVATE ${fuzz_cli_sources}
                                ${PROJECT_SOURCE_DIR}/src/utils/duration.cpp
                                ${PROJECT_SOURCE_DIR}/src/utils/uri.cpp
                                ${PROJECT_SOURCE_DIR}/src/utils/number.cpp
                                ${PROJECT_SOURCE_DIR}/src/utils/text.cpp
                                ${PROJECT_SOURCE_DIR}/src/utils/fd.cpp)
target_include_directories(fuzz_cli PRIVATE ${PROJECT_SOURCE_DIR}/src)
