// Thread view, remote-image and attachment commands.
#include "commands/messages.h"

namespace commands::messages {

Answer thread_get(AppHandle&, const state::AppState&, std::stop_token, std::string, std::string,
                  std::optional<std::vector<std::string>>, std::optional<bool>) {
    return not_implemented();
}
Answer images_always_allow(const state::AppState&, std::string, std::string) { return not_implemented(); }
Answer attachment_open(AppHandle&, const state::AppState&, std::stop_token, std::string, std::string, std::string) {
    return not_implemented();
}
Answer attachment_save(AppHandle&, const state::AppState&, BlockingPool&, std::stop_token, std::string, std::string,
                       std::string) {
    return not_implemented();
}

}  // namespace commands::messages
