// The view as the page's text, which its tests compare.
#pragma once

#include <string>

#include "core/sync/thread_view.h"

namespace core::sync::thread {

// The compact JSON text the page receives.
std::string to_json_text(const ThreadDetail& d);

}  // namespace core::sync::thread
