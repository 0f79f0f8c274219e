// The stylesheet the landing page uses when none is given.
#pragma once

#include <string_view>

namespace server {

std::string_view DefaultLandingCSS();

}  // namespace server
