// The dock badge refresh.
#include "commands/badge.h"

#include "core/store/labels.h"

namespace commands {

void refresh_unread(AppHandle& app, const core::store::ConnectionPool& pool) {
    std::int64_t total = 0;
    {
        auto conn = pool.get();
        if (!conn) return;
        auto sum = core::store::labels::inbox_unread_total(**conn);
        if (!sum) return;
        total = *sum;
    }  // the connection goes back before the badge is posted
    app.set_badge(total > 0 ? std::optional<std::int64_t>(total) : std::nullopt);
}

}  // namespace commands
