// Mailboxes as headers write them: one mailbox's display name and address,
// splitting an address list at its separating commas, and the Participant
// record that message parsing, the thread store and the page share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::mime::address {

// One mailbox: display name (may be empty) and address.
struct Participant {
    std::string name;
    std::string email;
    bool operator==(const Participant&) const = default;
};

// {"name":…,"email":…} in that order.
void to_json(nlohmann::ordered_json& j, const Participant& p);
// Accepts an object with both keys (others ignored) or a [name, email] array.
std::optional<Participant> participant_from_json(const nlohmann::json& j);
// A JSON array of participants; none when the text is not such an array.
std::optional<std::vector<Participant>> participants_from_json(std::string_view text);
// Compact JSON array text.
std::string participants_to_json(const std::vector<Participant>& list);

// A display name followed by an address in angle brackets, or a bare address.
struct Mailbox {
    std::optional<std::string> name;
    std::optional<std::string> address;
    bool operator==(const Mailbox&) const = default;
};

// A bare address followed or preceded by a comment ("root@host (Cron Daemon)")
// gives the address without the comment, and the comment's text as the name.
Mailbox parse_mailbox(std::string_view text);

// No more mailboxes than this are read from one header; the rest of the
// header is not looked at.
inline constexpr std::size_t kMaxMailboxesPerHeader = 1000;

// One piece of an address list without the group names in front of it:
// "Team: a@x" gives " a@x", "undisclosed-recipients:" gives "". A ":" inside
// quotes or a comment, or after a "<" or "@", is no group name's end.
std::string_view strip_group_names(std::string_view piece);

// Splits an address-list header value at the commas (and the semicolons that
// end groups) that separate mailboxes: those inside double quotes (with
// backslash escapes), angle brackets or parenthesised comments do not split.
// Group names are removed from the pieces, which are otherwise returned as
// written (not trimmed), empty ones included; at most kMaxMailboxesPerHeader.
std::vector<std::string> split_address_list(std::string_view text);

}  // namespace core::mime::address
