// Gmail labels of each account with their two unread counts: Gmail's own
// ("remote") and the shown one, which runs ahead by the effect of the user's
// queued operations that Gmail has not seen yet.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/types.h"
#include "core/store/mail_db.h"

namespace core::store::labels {

// One label for the page.
struct LabelRow {
    std::string id;
    std::string name;
    std::string type;
    std::int64_t messages_unread = 0;  // never negative

    bool operator==(const LabelRow&) const = default;
};

// {"id","name","type","messagesUnread"} in this order.
void to_json(nlohmann::ordered_json& j, const LabelRow& r);

// All stored columns of one label, compared to tell whether a refresh changed anything.
struct LabelDefinition {
    std::string id;
    std::string name;
    std::string type;
    std::optional<std::string> color_bg;
    std::optional<std::string> color_fg;
    std::int64_t messages_unread = 0;
    std::int64_t remote_messages_unread = 0;
    std::int64_t visible = 1;
    std::optional<std::int64_t> sort_order;
    bool operator==(const LabelDefinition&) const = default;
};

// (shown, remote).
struct UnreadPair {
    std::int64_t shown = 0;
    std::int64_t remote = 0;
    bool operator==(const UnreadPair&) const = default;
};

// What the account's open queued operations do to unread counts.
struct UnreadOverlayState {
    std::map<std::string, std::int64_t> deltas;  // summed over verified threads
    std::set<std::string> uncertain_labels;      // changed by an amount not yet known
};

// Label id -> number of the threads' messages carrying that label and UNREAD.
using UnreadContributions = std::map<std::string, std::int64_t>;

[[nodiscard]] Result<std::vector<LabelRow>> list_labels(Connection& conn, std::string_view account);
// Unread INBOX messages over all accounts, negative counts taken as 0.
[[nodiscard]] Result<std::int64_t> inbox_unread_total(Connection& conn);
// Replaces the account's labels; runs inside the caller's write transaction.
[[nodiscard]] Result<void> replace_labels_in_transaction(Connection& conn, std::string_view account,
                                           const std::vector<records::types::Label>& labels);
// Same, in its own immediate transaction; true when any stored column changed.
[[nodiscard]] Result<bool> refresh_label_definitions(Connection& conn, std::string_view account,
                                       const std::vector<records::types::Label>& labels);
[[nodiscard]] Result<UnreadContributions> unread_contributions(Connection& conn, std::string_view account,
                                                 const std::vector<std::string>& thread_ids);
[[nodiscard]] Result<UnreadContributions> unread_contributions(Connection& conn, std::string_view account,
                                                 std::string_view thread_id);
// Adds after - before to the shown counts; the remote counts stay.
[[nodiscard]] Result<void> apply_unread_contribution_delta(Connection& conn, std::string_view account,
                                             const UnreadContributions& before, const UnreadContributions& after);

}  // namespace core::store::labels
