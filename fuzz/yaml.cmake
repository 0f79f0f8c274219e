# Built from the decoder's own sources rather than the component libraries:
# those pull in the process logger, whose caller capture needs a newer clang
# than the one that provides libFuzzer here.
tarvik_fuzz(yaml DEPS PkgConfig::YAML ${TARVIK_FMT})
target_sources(fuzz_yaml PRIVATE
  ${PROJECT_SOURCE_DIR}/src/config/bytesize.cpp
  ${PROJECT_SOURCE_DIR}/src/config/yaml_decode.cpp
  ${PROJECT_SOURCE_DIR}/src/config/yaml_document.cpp
  ${PROJECT_SOURCE_DIR}/src/config/yaml_scalar.cpp
  ${PROJECT_SOURCE_DIR}/src/utils/duration.cpp
  ${PROJECT_SOURCE_DIR}/src/utils/text.cpp)
target_include_directories(fuzz_yaml PRIVATE ${PROJECT_SOURCE_DIR}/src)
