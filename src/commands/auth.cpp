// Account commands.
#include "commands/auth.h"

namespace commands::auth {

void to_json(Json& j, const AuthStartResult& r) {
    j = Json::object();
    j["email"] = r.email;
    j["warning"] = r.warning ? Json(*r.warning) : Json(nullptr);
}

void to_json(Json& j, const AuthRemoveResult& r) {
    j = Json::object();
    j["warning"] = r.warning ? Json(*r.warning) : Json(nullptr);
}

Answer auth_start(AppHandle&, const state::AppState&, BlockingPool&, std::stop_token) { return not_implemented(); }
Answer auth_list_accounts(const state::AppState&) { return not_implemented(); }
Answer auth_set_active(const state::AppState&, std::string) { return not_implemented(); }
Answer auth_remove_account(AppHandle&, const state::AppState&, BlockingPool&, std::stop_token, std::string) {
    return not_implemented();
}

}  // namespace commands::auth
