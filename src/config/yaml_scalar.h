// What a scalar node means: plain scalars are classified by the YAML 1.1
// rules; quoted and block scalars are text; explicit tags decide for
// themselves.
#pragma once

#include <cstdint>
#include <string>

#include "config/yaml_document.h"

namespace config::yaml {

enum class ScalarKind {
  Null,
  Bool,
  Int,
  Float,
  Timestamp,
  Str,
  Other,     // a tag this reader gives no meaning (!local, !!binary)
  Mismatch,  // a standard tag whose text does not have its form (!!int abc)
};

struct Scalar {
  ScalarKind kind = ScalarKind::Str;
  std::string tag;  // short form for messages: "!!int", "!local"
  bool boolValue = false;
  bool intFits = false;  // integer within the signed 64-bit range
  std::int64_t intValue = 0;
  double floatValue = 0;
};

Scalar ResolveScalar(const Node& node);

}  // namespace config::yaml
