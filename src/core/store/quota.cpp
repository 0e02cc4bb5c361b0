// Reading and extending the persisted quota back-off.
#include "core/store/quota.h"

#include <algorithm>
#include <limits>

#include "core/json.h"

namespace core::store::quota {

std::string to_json(const Backoff& b) {
    core::json::OrderedJson j;
    j["until_ms"] = b.until_ms;
    j["failures"] = b.failures;
    return core::json::dump(j);
}

[[nodiscard]] Result<Backoff> from_json(std::string_view text) {
    auto parsed = core::json::parse(text);
    if (!parsed) return std::unexpected(StoreError(std::move(parsed.error())));
    const auto& j = *parsed;
    if (!j.is_object()) return std::unexpected(StoreError::json("quota back-off is not an object"));
    const auto until = j.find("until_ms");
    const auto failures = j.find("failures");
    if (until == j.end()) return std::unexpected(StoreError::json("missing field `until_ms`"));
    if (failures == j.end()) return std::unexpected(StoreError::json("missing field `failures`"));

    Backoff b;
    // The parser marks non-negative integers as unsigned, and is_number_integer is true for those
    // as well, so this branch takes just the negative ones. The next branch checks that a
    // non-negative value fits int64 before the cast; a fraction such as 5.0 matches neither and is
    // refused.
    if (until->is_number_integer() && !until->is_number_unsigned()) {
        b.until_ms = until->get<std::int64_t>();
    } else if (until->is_number_unsigned() &&
               until->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        b.until_ms = static_cast<std::int64_t>(until->get<std::uint64_t>());
    } else {
        return std::unexpected(StoreError::json("invalid `until_ms`"));
    }
    // Negative numbers and fractions fail the unsigned test and 4294967296 fails the range test,
    // so the cast below loses no bits.
    if (!failures->is_number_unsigned() || failures->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(StoreError::json("invalid `failures`"));
    b.failures = static_cast<std::uint32_t>(failures->get<std::uint64_t>());
    return b;
}

// An entry that does not parse is an error, not none, so defer and clear_expired stop on it and
// leave it as it is.
[[nodiscard]] Result<std::optional<Backoff>> read(Connection& conn, std::string_view account) {
    auto value = QY_TRY(get_kv(conn, keys::warmup_backoff(account)));
    if (!value || value->empty()) return std::optional<Backoff>{};
    return std::optional<Backoff>{QY_TRY(from_json(*value))};
}

namespace {
// The delay of defer, in seconds.
std::uint64_t delay_secs(std::optional<std::uint64_t> wait_hint_secs, std::uint32_t failures) {
    if (wait_hint_secs) return std::max<std::uint64_t>(*wait_hint_secs, 1);
    // The first failure keeps the base of 60 s: 3 failures give 60 << 2 = 240 s. From 7 on the
    // exponent stays at 6, and 3840 s is cut to 3600; the limit also keeps a huge count from
    // shifting out of range.
    const std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 6);
    return std::min<std::uint64_t>(60ull << exponent, 3600);
}
}  // namespace

[[nodiscard]] Result<void> defer(Connection& conn, std::string_view account, std::int64_t now_ms,
                   std::optional<std::uint64_t> wait_hint_secs, std::uint32_t failure_increment) {
    // Takes the write lock before the account check and the read, so no other connection can
    // change the entry between reading it and writing it back.
    auto tx = QY_TRY(Transaction::immediate(conn));
    {
        auto exists = QY_TRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM accounts WHERE id = ?1)"));
        QY_TRY_VOID(exists.bind(1, account));
        QY_TRY_VOID(exists.one());
        if (QY_TRY(exists.int64(0)) == 0) return {};  // removed account: tx rolls back
    }

    const std::optional<Backoff> current = QY_TRY(read(conn, account));
    Backoff next;
    // Added in 64 bits, so that a count near the 32-bit limit stops there and does not wrap round
    // to a small one with a short delay.
    const std::uint64_t failures = std::uint64_t{current ? current->failures : 0u} + failure_increment;
    next.failures = static_cast<std::uint32_t>(std::min<std::uint64_t>(failures, std::numeric_limits<std::uint32_t>::max()));

    // A hint near 2^64 no longer fits 64 bits once multiplied by 1000, so the sum is formed in 128
    // bits and capped afterwards.
    const __int128 until = static_cast<__int128>(now_ms) + static_cast<__int128>(delay_secs(wait_hint_secs, next.failures)) * 1000;
    next.until_ms = static_cast<std::int64_t>(std::min<__int128>(until, std::numeric_limits<std::int64_t>::max()));
    if (current) next.until_ms = std::max(next.until_ms, current->until_ms);

    QY_TRY_VOID(set_kv(conn, keys::warmup_backoff(account), to_json(next)));
    return tx.commit();
}

[[nodiscard]] Result<void> clear_expired(Connection& conn, std::string_view account, std::int64_t now_ms) {
    auto tx = QY_TRY(Transaction::immediate(conn));
    const std::optional<Backoff> current = QY_TRY(read(conn, account));
    const bool in_force = current && current->until_ms > now_ms;
    // Also runs when read found none, which clears an entry with an empty value. An until_ms equal
    // to now_ms counts as expired.
    if (!in_force) QY_TRY_VOID(delete_kv(conn, keys::warmup_backoff(account)));
    return tx.commit();
}

}  // namespace core::store::quota
