// Decoding of the Gmail JSON records.
#include "core/gmail/types.h"

#include <limits>

namespace core::gmail::types {

// Formats decoding errors, reads Gmail's textual message date as a number, and holds the from_json
// entry points of the records. Overloads taking bytes view them as text and forward to the string
// overload, so both forms of input share one path and one result.
std::string DecodeError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Accepts an optional sign followed by digits only. A missing or empty date, a lone sign, any
// other character, or a value outside 64 bits gives none, not zero.
std::optional<std::int64_t> Message::internal_date_ms() const {
    if (!internal_date) return std::nullopt;
    std::string_view s = *internal_date;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate as a negative number so the smallest value fits.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t acc = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Checks before the step that acc * 10 - digit stays in range. With acc at
        // -922337203685477580 a digit 8 reaches exactly the minimum, while a 9 is rejected.
        if (acc < (kMin + digit) / 10) return std::nullopt;
        acc = acc * 10 - digit;
    }
    if (negative) return acc;
    // The minimum has no positive counterpart, so negating it would overflow. 9223372036854775808
    // gives none, though the same digits with a minus sign were accepted above.
    if (acc == kMin) return std::nullopt;
    return -acc;
}

namespace {
template <class T>
DecodeResult<T> not_yet(std::string_view) {
    return std::unexpected(DecodeError{"decoder not available yet", 1, 1});
}
// Makes a view without copying, so the caller's bytes must stay alive while it is in use.
std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
}  // namespace

DecodeResult<Profile> Profile::from_json(std::string_view b) { return not_yet<Profile>(b); }
DecodeResult<Profile> Profile::from_json(std::span<const std::uint8_t> b) { return from_json(as_text(b)); }
DecodeResult<ThreadListPage> ThreadListPage::from_json(std::string_view b) { return not_yet<ThreadListPage>(b); }
DecodeResult<ThreadListPage> ThreadListPage::from_json(std::span<const std::uint8_t> b) { return from_json(as_text(b)); }
DecodeResult<Thread> Thread::from_json(std::string_view b) { return not_yet<Thread>(b); }
DecodeResult<Thread> Thread::from_json(std::span<const std::uint8_t> b) { return from_json(as_text(b)); }
DecodeResult<Message> Message::from_json(std::string_view b) { return not_yet<Message>(b); }
DecodeResult<Message> Message::from_json(std::span<const std::uint8_t> b) { return from_json(as_text(b)); }
DecodeResult<Label> Label::from_json(std::string_view b) { return not_yet<Label>(b); }
DecodeResult<HistoryPage> HistoryPage::from_json(std::string_view b) { return not_yet<HistoryPage>(b); }
DecodeResult<HistoryPage> HistoryPage::from_json(std::span<const std::uint8_t> b) { return from_json(as_text(b)); }
DecodeResult<RemoteDraft> RemoteDraft::from_json(std::string_view b) { return not_yet<RemoteDraft>(b); }
DecodeResult<RemoteDraft> RemoteDraft::from_json(std::span<const std::uint8_t> b) { return from_json(as_text(b)); }
DecodeResult<DraftListPage> DraftListPage::from_json(std::string_view b) { return not_yet<DraftListPage>(b); }
DecodeResult<DraftListPage> DraftListPage::from_json(std::span<const std::uint8_t> b) { return from_json(as_text(b)); }

}  // namespace core::gmail::types
