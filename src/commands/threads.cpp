// Thread list and synchronisation commands.
#include "commands/threads.h"

namespace commands::threads {

void to_json(Json& j, const ThreadListResult& r) {
    j = Json::object();
    j["items"] = r.items;
    j["nextCursor"] = r.next_cursor ? Json(*r.next_cursor) : Json(nullptr);
}

void to_json(Json& j, const FetchMoreResult& r) {
    j = Json::object();
    j["added"] = r.added;
}

Answer threads_list(const state::AppState&, std::string, std::string,
                    std::optional<core::store::threads::ThreadListCursor>, std::optional<std::uint32_t>) {
    return not_implemented();
}
Answer threads_fetch_more(const state::AppState&, std::stop_token, std::string, std::string, std::optional<bool>) {
    return not_implemented();
}
Answer sync_now(AppHandle&, const state::AppState&, std::stop_token, std::string) { return not_implemented(); }
Answer resync_full(AppHandle&, const state::AppState&, std::stop_token, std::string) { return not_implemented(); }

}  // namespace commands::threads
