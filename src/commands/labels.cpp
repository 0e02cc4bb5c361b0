// labels_list.
#include "commands/labels.h"

#include "commands/mod.h"

namespace commands::labels {

[[nodiscard]] std::expected<std::vector<core::store::labels::LabelRow>, std::string> labels_list(
    const state::AppState& state, std::string account) {
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    auto rows = core::store::labels::list_labels(**conn, account);
    if (!rows) return std::unexpected(rows.error().text());
    return std::move(*rows);
}

}  // namespace commands::labels
