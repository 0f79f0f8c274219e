# Built from the sources it needs, as the varlink target is (see varlink.cmake).
tarvik_fuzz(query_results DEPS ${TARVIK_FMT})
target_sources(fuzz_query_results PRIVATE
  ${PROJECT_SOURCE_DIR}/src/resolver/query_results.cpp
  ${PROJECT_SOURCE_DIR}/src/varlink/connection.cpp
  ${PROJECT_SOURCE_DIR}/src/varlink/framing.cpp
  ${PROJECT_SOURCE_DIR}/src/varlink/json.cpp
  ${PROJECT_SOURCE_DIR}/src/utils/fd.cpp
  ${PROJECT_SOURCE_DIR}/src/utils/text.cpp)
target_include_directories(fuzz_query_results PRIVATE ${PROJECT_SOURCE_DIR}/src)
