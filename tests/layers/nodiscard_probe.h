// Results declared without [[nodiscard]], one of each shape: the nodiscard
// check must name every one (never compiled).
#pragma once

#include <expected>

#include "core/store/mail_db.h"

namespace probe {

std::expected<int, core::store::StoreError> plain_expected();

template <class T>
core::store::Result<T> alias_template(T value);

class Holder {
public:
    static std::expected<std::vector<int>,
                         core::store::StoreError>
    split_over_lines();
    core::store::Statement::Bound non_template_alias() const;
};

// Kept: these have the attribute.
[[nodiscard]] std::expected<int, int> marked();
[[nodiscard]] inline core::store::Result<void> marked_inline() { return {}; }

}  // namespace probe
