// Thread lists by label with keyset paging, one thread's row and labels, and
// the small records shared with message parsing (Participant).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace core::store::threads {

// One mailbox: display name (may be empty) and address.
struct Participant {
    std::string name;
    std::string email;
    bool operator==(const Participant&) const = default;
};

}  // namespace core::store::threads
