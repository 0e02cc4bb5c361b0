// The text the page shows for each kind of command failure.
#include "commands/error_text.h"

namespace commands {

std::string error_text(const Failure& f) {
    struct Text {
        // "sqlite: ", "pool: ", "io: ", "json: " or "invariant: " before the inner text.
        std::string operator()(const core::store::StoreError& e) const { return e.text(); }
        std::string operator()(const Failure::Unprefixed& e) const { return e.error.inner_text(); }
        std::string operator()(const Failure::Staging& e) const { return "mime: " + e.error.text(); }
        std::string operator()(const core::mime::build::BuildError& e) const { return e.text(); }
        std::string operator()(const core::IoError& e) const { return e.text(); }
        std::string operator()(const core::gmail::error::GmailError& e) const { return e.text(); }
        std::string operator()(const core::sync::initial::SyncError& e) const { return e.text(); }
        std::string operator()(const core::auth::AuthError& e) const { return e.text(); }
        std::string operator()(const core::auth::account_lifecycle::LifecycleError& e) const { return e.text(); }
        std::string operator()(const core::DesktopError& e) const { return e.text(); }
        std::string operator()(const Failure::Text& e) const { return e.text; }
    };
    return std::visit(Text{}, f.v_);
}

}  // namespace commands
