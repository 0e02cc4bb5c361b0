// Display texts of the synchronisation error.
#include "core/sync/sync_error.h"

namespace core::sync::initial {

const std::string& SyncError::detail() const {
    static const std::string kNone;
    if (const auto* h = std::get_if<HistoryId>(&v_)) return h->text;
    if (const auto* r = std::get_if<HistoryRecord>(&v_)) return r->text;
    return kNone;
}

std::string SyncError::text() const {
    if (const auto* s = store()) return s->text();
    if (const auto* g = gmail()) return g->text();
    if (const auto* h = std::get_if<HistoryId>(&v_)) return "invalid Gmail history id: " + h->text;
    return "invalid Gmail history record: " + std::get<HistoryRecord>(v_).text;
}

}  // namespace core::sync::initial
