// The label list of one account as the page shows it.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "commands/error_text.h"
#include "core/store/labels.h"
#include "state/state.h"

namespace commands::labels {

// The account's visible labels by sort order, then name; an unknown account
// gives an empty list. Fails with the pool's text or the store error's text.
[[nodiscard]] Outcome<std::vector<core::store::labels::LabelRow>> labels_list(
    const state::AppState& state, std::string account);

}  // namespace commands::labels
