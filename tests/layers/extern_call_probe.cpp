// Pretends to stand in the message-format layer and calls up into the store
// with no include at all: a declaration of its own of a store function.
#include <string_view>

namespace core::store::attachment_cache {
bool canonical_handle(std::string_view text);
}

namespace probe {
bool reaches_up(std::string_view text) { return core::store::attachment_cache::canonical_handle(text); }
}  // namespace probe
