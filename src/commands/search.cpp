// Search, network-state and notification-target commands.
#include "commands/search.h"

namespace commands::search {

void to_json(Json& j, const NotifyTarget& r) {
    j = Json::object();
    j["account"] = r.account;
    j["threadId"] = r.thread_id;
}

Answer search_local(const state::AppState&, std::string, std::string) { return not_implemented(); }
Answer search_remote(const state::AppState&, std::stop_token, std::string, std::string) { return not_implemented(); }
Answer notify_take(const state::AppState&) { return not_implemented(); }
Answer net_offline(const state::AppState&) { return not_implemented(); }
Answer network_wake(const state::AppState&) { return not_implemented(); }

}  // namespace commands::search
