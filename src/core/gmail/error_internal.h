// The steps of error.cpp that tests reach directly, kept out of error.h, whose
// entry points the rest of the program uses.
#pragma once

#include "core/gmail/error.h"

namespace core::gmail::error {

// One of the three guidance texts, or none. Reasons compare exactly;
// message searches are case-sensitive.
std::optional<std::string> friendly_google_error(std::string_view message, const std::vector<std::string>& reasons);

}  // namespace core::gmail::error
