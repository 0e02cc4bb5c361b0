// Label rows, the unread overlay of open queued operations and label refresh.
#include "core/store/labels.h"
#include "core/store/labels_internal.h"

#include <algorithm>
#include <limits>

#include "core/json.h"
#include "core/result.h"
#include "core/store/queue.h"
#include "core/records/queue.h"

namespace core::store::labels {
namespace {

using core::json::Json;

// Unreadable delta text counts as empty; non-integer entries are skipped.
std::map<std::string, std::map<std::string, std::int64_t>> read_delta(std::string_view text) {
    std::map<std::string, std::map<std::string, std::int64_t>> out;
    auto j = core::json::parse(text);
    if (!j || !j->is_object()) return out;
    for (const auto& [thread, labels] : j->items()) {
        if (!labels.is_object()) continue;
        for (const auto& [label, d] : labels.items()) {
            if (d.is_number_integer()) out[thread][label] = d.get<std::int64_t>();
        }
    }
    return out;
}

std::set<std::string> read_verified(std::string_view text) {
    std::set<std::string> out;
    auto j = core::json::parse(text);
    if (!j || !j->is_array()) return out;
    for (const auto& v : *j)
        if (v.is_string()) out.insert(v.get<std::string>());
    return out;
}

[[nodiscard]] Result<void> add_account_labels(Connection& conn, std::string_view account, std::set<std::string>& out) {
    auto st = QY_TRY(conn.prepare("SELECT id FROM labels WHERE account_id = ?1"));
    QY_TRY_VOID(st.bind(1, account));
    while (QY_TRY(st.step())) out.insert(QY_TRY(st.text(0)));
    return {};
}

[[nodiscard]] Result<void> add_thread_message_labels(Connection& conn, std::string_view account, std::string_view thread,
                                       std::set<std::string>& out) {
    auto st = QY_TRY(conn.prepare(
        "SELECT DISTINCT ml.label_id FROM messages m JOIN message_labels ml "
        "ON ml.account_id = m.account_id AND ml.message_id = m.id "
        "WHERE m.account_id = ?1 AND m.thread_id = ?2"));
    QY_TRY_VOID(st.bind_all(account, thread));
    while (QY_TRY(st.step())) out.insert(QY_TRY(st.text(0)));
    return {};
}

// The labels an operation whose delta is not computed yet may change.
[[nodiscard]] Result<void> add_possible_labels(Connection& conn, std::string_view account, const queue::QueueRow& row,
                                 std::set<std::string>& out) {
    auto op = records::queue::Op::from_json(row.payload);
    if (!op) return add_account_labels(conn, account, out);
    if (std::holds_alternative<records::queue::TrashThread>(op->value) ||
        std::holds_alternative<records::queue::UntrashThread>(op->value)) {
        out.insert("INBOX");
        out.insert("TRASH");
        return {};
    }
    if (const auto* m = std::get_if<records::queue::ModifyThread>(&op->value)) {
        out.insert(m->add.begin(), m->add.end());
        out.insert(m->remove.begin(), m->remove.end());
        auto has_unread = [](const std::vector<std::string>& v) {
            return std::find(v.begin(), v.end(), "UNREAD") != v.end();
        };
        if (has_unread(m->add) || has_unread(m->remove)) {
            for (const auto& t : m->thread_ids) QY_TRY_VOID(add_thread_message_labels(conn, account, t, out));
        }
    }
    return {};
}

std::int64_t to_count(std::uint64_t v) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(v, max));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LabelRow& r) {
    j = nlohmann::ordered_json::object();
    j["id"] = r.id;
    j["name"] = r.name;
    j["type"] = r.type;
    j["messagesUnread"] = r.messages_unread;
}

[[nodiscard]] Result<std::vector<LabelRow>> list_labels(Connection& conn, std::string_view account) {
    auto st = QY_TRY(conn.prepare(
        "SELECT id, name, type, messages_unread FROM labels WHERE account_id = ?1 AND visible = 1 "
        "ORDER BY sort_order ASC, name ASC"));
    QY_TRY_VOID(st.bind(1, account));
    std::vector<LabelRow> out;
    while (QY_TRY(st.step())) {
        LabelRow r;
        r.id = QY_TRY(st.text(0));
        r.name = QY_TRY(st.text(1));
        r.type = QY_TRY(st.text(2));
        auto n = st.int64(3);  // NULL or non-integer shows as 0
        r.messages_unread = n ? std::max<std::int64_t>(*n, 0) : 0;
        out.push_back(std::move(r));
    }
    return out;
}

[[nodiscard]] Result<std::vector<LabelDefinition>> label_definitions(Connection& conn, std::string_view account) {
    auto st = QY_TRY(conn.prepare(
        "SELECT id, name, type, color_bg, color_fg, messages_unread, remote_messages_unread, visible, sort_order "
        "FROM labels WHERE account_id = ?1 ORDER BY id"));
    QY_TRY_VOID(st.bind(1, account));
    std::vector<LabelDefinition> out;
    while (QY_TRY(st.step())) {
        LabelDefinition d;
        d.id = QY_TRY(st.text(0));
        d.name = QY_TRY(st.text(1));
        d.type = QY_TRY(st.text(2));
        d.color_bg = st.opt_text(3);
        d.color_fg = st.opt_text(4);
        d.messages_unread = QY_TRY(st.int64(5));
        d.remote_messages_unread = QY_TRY(st.int64(6));
        d.visible = QY_TRY(st.int64(7));
        d.sort_order = st.opt_int(8);
        out.push_back(std::move(d));
    }
    return out;
}

[[nodiscard]] Result<std::int64_t> inbox_unread_total(Connection& conn) {
    auto st = QY_TRY(conn.prepare(
        "SELECT COALESCE(SUM(MAX(messages_unread, 0)), 0) FROM labels WHERE id = 'INBOX'"));
    QY_TRY_VOID(st.one());
    return st.int64(0);
}

[[nodiscard]] Result<std::map<std::string, UnreadPair>> existing_unread_counts(Connection& conn, std::string_view account) {
    auto st = QY_TRY(conn.prepare(
        "SELECT id, messages_unread, remote_messages_unread FROM labels WHERE account_id = ?1"));
    QY_TRY_VOID(st.bind(1, account));
    std::map<std::string, UnreadPair> out;
    while (QY_TRY(st.step())) {
        auto id = QY_TRY(st.text(0));
        out[std::move(id)] = UnreadPair{st.int_or(1, 0), QY_TRY(st.int64(2))};
    }
    return out;
}

[[nodiscard]] Result<UnreadOverlayState> unread_overlay_state(Connection& conn, std::string_view account) {
    UnreadOverlayState state;
    const auto rows = QY_TRY(queue::list_open(conn, account));
    for (const auto& row : rows) {
        const auto delta = read_delta(row.unread_delta);
        const auto verified = read_verified(row.unread_delta_verified_threads);
        if (!row.unread_delta_initialized && row.kind != "send_mail")
            QY_TRY_VOID(add_possible_labels(conn, account, row, state.uncertain_labels));
        for (const auto& [thread, labels] : delta) {
            const bool is_verified = verified.contains(thread);
            for (const auto& [label, d] : labels) {
                if (is_verified)
                    state.deltas[label] += d;
                else
                    state.uncertain_labels.insert(label);
            }
        }
    }
    return state;
}

UnreadPair refreshed_unread_counts(const records::types::Label& label, std::optional<UnreadPair> stored,
                                   const UnreadOverlayState& overlay) {
    if (!label.messages_unread) return stored.value_or(UnreadPair{});
    const std::int64_t s = to_count(*label.messages_unread);
    if (overlay.uncertain_labels.contains(label.id)) return stored.value_or(UnreadPair{s, s});
    auto it = overlay.deltas.find(label.id);
    return UnreadPair{s + (it == overlay.deltas.end() ? 0 : it->second), s};
}

[[nodiscard]] Result<void> replace_labels_in_transaction(Connection& conn, std::string_view account,
                                           const std::vector<records::types::Label>& labels) {
    const auto existing = QY_TRY(existing_unread_counts(conn, account));
    const auto overlay = QY_TRY(unread_overlay_state(conn, account));
    QY_TRY_VOID(conn.execute("DELETE FROM labels WHERE account_id = ?1", account));
    auto st = QY_TRY(conn.prepare(
        "INSERT INTO labels (account_id, id, name, type, color_bg, color_fg, messages_unread, "
        "remote_messages_unread, visible, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9)"));
    std::int64_t n = 0;
    for (const auto& label : labels) {
        std::optional<UnreadPair> stored;
        if (auto it = existing.find(label.id); it != existing.end()) stored = it->second;
        const auto pair = refreshed_unread_counts(label, stored, overlay);
        std::optional<std::string> bg, fg;
        if (label.color) {
            bg = label.color->background_color;
            fg = label.color->text_color;
        }
        st.reset();
        QY_TRY_VOID(st.bind_all(account, label.id, label.name, label.type.value_or("user"), bg, fg, pair.shown,
                                pair.remote, n++));
        QY_TRY_VOID(st.run());
    }
    return {};
}

[[nodiscard]] Result<bool> refresh_label_definitions(Connection& conn, std::string_view account,
                                       const std::vector<records::types::Label>& labels) {
    auto tx = QY_TRY(Transaction::immediate(conn));
    const auto before = QY_TRY(label_definitions(conn, account));
    QY_TRY_VOID(replace_labels_in_transaction(conn, account, labels));
    const auto after = QY_TRY(label_definitions(conn, account));
    QY_TRY_VOID(tx.commit());
    return before != after;
}

[[nodiscard]] Result<UnreadContributions> unread_contributions(Connection& conn, std::string_view account,
                                                 const std::vector<std::string>& thread_ids) {
    const std::set<std::string> distinct(thread_ids.begin(), thread_ids.end());
    UnreadContributions out;
    auto st = QY_TRY(conn.prepare(
        "SELECT label.label_id, COUNT(*) FROM messages m "
        "JOIN message_labels unread ON unread.account_id = m.account_id AND unread.message_id = m.id "
        "AND unread.label_id = 'UNREAD' "
        "JOIN message_labels label ON label.account_id = m.account_id AND label.message_id = m.id "
        "WHERE m.account_id = ?1 AND m.thread_id = ?2 GROUP BY label.label_id"));
    for (const auto& thread : distinct) {
        st.reset();
        QY_TRY_VOID(st.bind_all(account, thread));
        while (QY_TRY(st.step())) {
            auto label = QY_TRY(st.text(0));
            out[std::move(label)] += QY_TRY(st.int64(1));
        }
    }
    return out;
}

[[nodiscard]] Result<UnreadContributions> unread_contributions(Connection& conn, std::string_view account,
                                                 std::string_view thread_id) {
    return unread_contributions(conn, account, std::vector<std::string>{std::string(thread_id)});
}

[[nodiscard]] Result<void> apply_unread_contribution_delta(Connection& conn, std::string_view account,
                                             const UnreadContributions& before, const UnreadContributions& after) {
    std::set<std::string> ids;
    for (const auto& [k, _] : before) ids.insert(k);
    for (const auto& [k, _] : after) ids.insert(k);
    for (const auto& id : ids) {
        auto b = before.find(id);
        auto a = after.find(id);
        const std::int64_t diff = (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
        if (diff == 0) continue;
        QY_TRY_VOID(conn.execute(
            "UPDATE labels SET messages_unread = messages_unread + ?3 WHERE account_id = ?1 AND id = ?2", account,
            id, diff));
    }
    return {};
}

}  // namespace core::store::labels
