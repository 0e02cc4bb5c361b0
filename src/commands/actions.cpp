// Mailbox action and queue commands.
#include "commands/actions.h"

namespace commands::actions {

void to_json(Json& j, const DiscardResult& r) {
    j = Json::object();
    j["restoredAccount"] = r.restored_account ? Json(*r.restored_account) : Json(nullptr);
    j["restoredDraft"] = r.restored_draft ? Json(*r.restored_draft) : Json(nullptr);
}

void to_json(Json& j, const OperationFailure& r) {
    j = Json::object();
    j["account"] = r.account;
    j["opId"] = r.op_id;
    j["error"] = r.error;
}

Answer thread_modify(AppHandle&, const state::AppState&, std::string, std::vector<std::string>,
                     std::vector<std::string>, std::vector<std::string>) {
    return not_implemented();
}
Answer thread_trash(AppHandle&, const state::AppState&, std::string, std::vector<std::string>) {
    return not_implemented();
}
Answer thread_untrash(AppHandle&, const state::AppState&, std::string, std::vector<std::string>) {
    return not_implemented();
}
Answer thread_mark_spam(AppHandle&, const state::AppState&, std::string, std::vector<std::string>) {
    return not_implemented();
}
Answer thread_mark_read(AppHandle&, const state::AppState&, std::string, std::vector<std::string>,
                        std::optional<bool>) {
    return not_implemented();
}
Answer op_undo(AppHandle&, const state::AppState&, std::int64_t) { return not_implemented(); }
Answer op_retry(const state::AppState&, std::int64_t) { return not_implemented(); }
Answer op_failure_get(const state::AppState&, std::string) { return not_implemented(); }
Answer op_discard(AppHandle&, const state::AppState&, std::int64_t) { return not_implemented(); }

}  // namespace commands::actions
