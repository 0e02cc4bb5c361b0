// The 46 commands: name, where each runs, and the payload keys of its
// keyed parameters in order (the parameter types come from the functions).
#include "commands/actions.h"
#include "commands/auth.h"
#include "commands/compose.h"
#include "commands/invoke.h"
#include "commands/labels.h"
#include "commands/messages.h"
#include "commands/mod.h"
#include "commands/search.h"
#include "commands/settings.h"
#include "commands/threads.h"

namespace commands::detail {

namespace {

// The keys pair with the function's keyed parameters by position. Parameters such as the
// application handle, the state, a stop token or the blocking pool take no key:
// threads_fetch_more(state, stop, account, label_id, bootstrap_only) lists just "account",
// "labelId" and "bootstrapOnly". Adding, removing or reordering a keyed parameter means changing
// its row too. In settings_set both keyed parameters are strings, so swapping "key" and "value"
// here would hand the value over as the key, with no type difference to reveal it.
std::vector<CommandDef> build() {
    using enum Runs;
    // An optional parameter still needs its key listed: "limit" is named here, and threads_list
    // itself falls back to kDefaultListLimit when it is empty. Among the settings and thread
    // commands, the ones marked Task are those whose functions take a blocking pool or a stop
    // token, such as cache_vacuum and resync_full; the ones marked Main take neither. Keep the
    // mark in step when a signature changes. The vector copies its rows from this braced list, so
    // CommandDef has to stay copyable.
    return {
        def<&ping>("ping", Main),
        def<&app_finish_exit>("app_finish_exit", Main),
        def<&compose::draft_open_remote>("draft_open_remote", Task, {"account", "messageId"}),
        def<&auth::auth_start>("auth_start", Task),
        def<&auth::auth_list_accounts>("auth_list_accounts", Main),
        def<&auth::auth_set_active>("auth_set_active", Main, {"email"}),
        def<&auth::auth_remove_account>("auth_remove_account", Task, {"email"}),
        def<&labels::labels_list>("labels_list", Main, {"account"}),
        def<&threads::threads_list>("threads_list", Main, {"account", "labelId", "cursor", "limit", "threadIds"}),
        def<&threads::threads_fetch_more>("threads_fetch_more", Task, {"account", "labelId", "bootstrapOnly"}),
        def<&threads::sync_now>("sync_now", Task, {"account"}),
        def<&threads::resync_full>("resync_full", Task, {"account"}),
        def<&messages::thread_get>("thread_get", Task, {"account", "threadId", "allowedRemoteMessageIds", "cacheOnly"}),
        def<&messages::images_always_allow>("images_always_allow", Main, {"account", "messageId"}),
        def<&messages::attachment_open>("attachment_open", Task, {"account", "messageId", "attachmentId"}),
        def<&messages::attachment_save>("attachment_save", Task, {"account", "messageId", "attachmentId"}),
        def<&actions::thread_modify>("thread_modify", Main, {"account", "threadIds", "add", "remove"}),
        def<&actions::thread_trash>("thread_trash", Main, {"account", "threadIds"}),
        def<&actions::thread_untrash>("thread_untrash", Main, {"account", "threadIds"}),
        def<&actions::thread_mark_spam>("thread_mark_spam", Main, {"account", "threadIds"}),
        def<&actions::thread_mark_read>("thread_mark_read", Main, {"account", "threadIds", "undoable"}),
        def<&actions::op_undo>("op_undo", Main, {"opId"}),
        def<&actions::op_retry>("op_retry", Main, {"opId"}),
        def<&actions::op_failure_get>("op_failure_get", Main, {"account"}),
        def<&actions::op_discard>("op_discard", Main, {"opId"}),
        def<&compose::draft_save>("draft_save", Main, {"account", "payload"}),
        def<&compose::draft_list>("draft_list", Main, {"account"}),
        def<&compose::draft_delete>("draft_delete", Task, {"account", "localId"}),
        def<&compose::compose_send>("compose_send", Main, {"account", "payload"}),
        def<&compose::compose_pick_attachments>("compose_pick_attachments", Task, {"account", "localId"}),
        def<&compose::compose_forward_attachments>("compose_forward_attachments", Task,
                                                   {"account", "localId", "messageId"}),
        def<&compose::contacts_suggest>("contacts_suggest", Main, {"account", "query"}),
        def<&search::search_local>("search_local", Latest, {"account", "query"}),
        def<&search::search_remote>("search_remote", Task, {"account", "query"}),
        def<&search::notify_take>("notify_take", Main),
        def<&search::net_offline>("net_offline", Main),
        def<&search::network_wake>("network_wake", Main),
        def<&settings::settings_get>("settings_get", Main, {"key"}),
        def<&settings::settings_set>("settings_set", Main, {"key", "value"}),
        def<&settings::settings_all>("settings_all", Main),
        def<&settings::cache_stats>("cache_stats", Task),
        def<&settings::cache_vacuum>("cache_vacuum", Task),
        def<&settings::logs_path>("logs_path", Main),
        def<&settings::logs_open>("logs_open", Main),
        def<&settings::autostart_get>("autostart_get", Main),
        def<&settings::autostart_set>("autostart_set", Main, {"enabled"}),
    };
}

}  // namespace

// Each call returns a reference to the same table, so callers may keep it, or pointers to its
// rows, without copying. Nothing can be added through it, as the vector is const.
const std::vector<CommandDef>& definitions() {
    // Built on the first call. The language makes threads that arrive meanwhile wait for that one
    // build, and if it throws, the next call builds again.
    static const std::vector<CommandDef> table = build();
    return table;
}

}  // namespace commands::detail
