// labels_list.
#include "commands/labels.h"

#include "commands/mod.h"

namespace commands::labels {

// Borrows one pooled connection for the single query and moves the rows out of the store's result;
// a failure of either step becomes the command's error.
[[nodiscard]] Outcome<std::vector<core::store::labels::LabelRow>> labels_list(
    const state::AppState& state, std::string account) {
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    auto rows = core::store::labels::list_labels(**conn, account);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return std::move(*rows);
}

}  // namespace commands::labels
