// The stylesheet the landing page uses when none is given.
#pragma once

#include <string_view>

namespace web {

std::string_view DefaultLandingCSS();

}  // namespace web
