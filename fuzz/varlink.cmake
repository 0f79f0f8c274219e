# Built from the client's own sources, as the YAML target is (see yaml.cmake).
tarvik_fuzz(varlink DEPS ${TARVIK_FMT})
target_sources(fuzz_varlink PRIVATE
  ${PROJECT_SOURCE_DIR}/src/varlink/connection.cpp
  ${PROJECT_SOURCE_DIR}/src/varlink/framing.cpp
  ${PROJECT_SOURCE_DIR}/src/varlink/json.cpp
  ${PROJECT_SOURCE_DIR}/src/utils/fd.cpp
  ${PROJECT_SOURCE_DIR}/src/utils/text.cpp)
target_include_directories(fuzz_varlink PRIVATE ${PROJECT_SOURCE_DIR}/src)
