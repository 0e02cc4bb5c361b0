// Settings, start-at-login, log and storage commands.
#include "commands/settings.h"

namespace commands::settings {

Answer settings_get(const state::AppState&, std::string) { return not_implemented(); }
Answer settings_set(const state::AppState&, std::string, std::string) { return not_implemented(); }
Answer settings_all(const state::AppState&) { return not_implemented(); }
Answer cache_stats(AppHandle&, const state::AppState&, BlockingPool&) { return not_implemented(); }
Answer cache_vacuum(AppHandle&, const state::AppState&, BlockingPool&) { return not_implemented(); }
Answer logs_path(AppHandle&) { return not_implemented(); }
Answer logs_open(AppHandle&) { return not_implemented(); }
Answer autostart_get(AppHandle&) { return not_implemented(); }
Answer autostart_set(AppHandle&, bool) { return not_implemented(); }

}  // namespace commands::settings
