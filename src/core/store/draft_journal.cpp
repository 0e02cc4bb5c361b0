// The statements behind the draft creation journal; see draft_journal.h.
#include "core/store/draft_journal.h"

#include "core/result.h"

namespace core::store::draft_journal {

[[nodiscard]] Result<std::vector<Entry>> list(Connection& conn) {
    // Entry is filled by position, so the columns must stay in the order of its fields.
    auto st = QY_TRY(conn.prepare("SELECT account_id, local_id, generation FROM draft_creates"));
    std::vector<Entry> rows;
    while (QY_TRY(st.step())) rows.push_back(Entry{QY_TRY(st.text(0)), QY_TRY(st.text(1)), QY_TRY(st.int64(2))});
    return rows;
}

[[nodiscard]] Result<std::int64_t> add(Connection& conn, std::string_view account, std::string_view local_id,
                                       std::int64_t generation) {
    // An existing row keeps its old generation: with a row at 3, adding at 5 returns 0 and list
    // still gives 3. Recording the newer attempt takes a remove first.
    return conn.execute("INSERT OR IGNORE INTO draft_creates(account_id,local_id,generation) VALUES (?1,?2,?3)",
                        account, local_id, generation);
}

[[nodiscard]] Result<void> remove(Connection& conn, std::string_view account, std::string_view local_id) {
    // The generation is not compared, so this drops the row whichever attempt it stands for.
    QY_TRY_VOID(conn.execute("DELETE FROM draft_creates WHERE account_id=?1 AND local_id=?2", account, local_id));
    return {};
}

}  // namespace core::store::draft_journal
