# Built from the reader's own sources, as the YAML target is (see yaml.cmake).
tarvik_fuzz(webconfig DEPS PkgConfig::YAML ${TARVIK_FMT})
target_sources(fuzz_webconfig PRIVATE
  ${PROJECT_SOURCE_DIR}/src/config/file_source.cpp
  ${PROJECT_SOURCE_DIR}/src/config/web_config.cpp
  ${PROJECT_SOURCE_DIR}/src/config/yaml_decode.cpp
  ${PROJECT_SOURCE_DIR}/src/config/yaml_document.cpp
  ${PROJECT_SOURCE_DIR}/src/config/yaml_scalar.cpp
  ${PROJECT_SOURCE_DIR}/src/utils/bcrypt_form.cpp
  ${PROJECT_SOURCE_DIR}/src/utils/duration.cpp
  ${PROJECT_SOURCE_DIR}/src/utils/fd.cpp
  ${PROJECT_SOURCE_DIR}/src/utils/text.cpp)
target_include_directories(fuzz_webconfig PRIVATE ${PROJECT_SOURCE_DIR}/src)
