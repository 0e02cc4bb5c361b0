/*
 * Turns a StoreError into text from the message it holds and a label looked up by the variant's
 * index, so the variant's types, Kind and both label tables must keep one order.
 */
#include "core/store/error.h"

namespace core::store {

const std::string& StoreError::inner_text() const {
    // The explicit return type avoids a copy; the reference must not outlive this error.
    return std::visit(
        [](const auto& e) -> const std::string& {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, IoError>)
                return e.text();
            else
                return e.message;
        },
        v_);
}

std::string StoreError::text() const {
    static const char* const prefixes[] = {"sqlite: ", "pool: ", "io: ", "json: ", "invariant: "};
    return prefixes[v_.index()] + inner_text();
}

std::string_view StoreError::name(Kind k) {
    static constexpr std::string_view names[] = {"Sqlite", "Pool", "Io", "Json", "Invariant"};
    return names[static_cast<std::size_t>(k)];
}

std::string StoreError::debug() const { return std::string(name(kind())) + "(\"" + inner_text() + "\")"; }

}  // namespace core::store
