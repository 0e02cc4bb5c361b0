// Why a command failed, kept as the failing layer's own error until the
// answer is written, and the one place that turns it into the text the page
// shows, with the kind the page decides on. The prefix rules of the command
// edge live in error_text.cpp.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commands/reply.h"
#include "core/auth/account_lifecycle.h"
#include "core/auth/error.h"
#include "core/desktop_error.h"
#include "core/gmail/error.h"
#include "core/io_error.h"
#include "core/mime/build.h"
#include "core/store/error.h"
#include "core/sync/sync_error.h"

namespace commands {

class Failure {
public:
    enum class Kind {
        Store,       // a store call
        Unprefixed,  // the command's own pool, transaction or pragma step
        Staging,     // a staged attachment that could not be checked or read for a send
        Build,       // the message builder
        Io,          // a file step outside the store (the cache file, its mark, a copy)
        Gmail,
        Sync,
        Auth,
        Lifecycle,
        Desktop,     // an event or an application directory of the shell
        Text,        // a text already fixed: a sentence for the user, a lower layer's own text
    };

    Failure(core::store::StoreError e) : v_(std::move(e)) {}
    Failure(core::gmail::error::GmailError e) : v_(std::move(e)) {}
    Failure(core::sync::initial::SyncError e) : v_(std::move(e)) {}
    Failure(core::mime::build::BuildError e) : v_(std::move(e)) {}
    Failure(core::IoError e) : v_(std::move(e)) {}
    Failure(core::auth::AuthError e) : v_(std::move(e)) {}
    Failure(core::auth::account_lifecycle::LifecycleError e) : v_(std::move(e)) {}
    Failure(core::DesktopError e) : v_(std::move(e)) {}
    // A fixed text says nothing of its kind unless given one.
    Failure(std::string text, ErrorKind kind = ErrorKind::Unexpected) : v_(Text{std::move(text), kind}) {}
    Failure(std::string_view text) : v_(Text{std::string(text), ErrorKind::Unexpected}) {}
    Failure(const char* text) : v_(Text{std::string(text), ErrorKind::Unexpected}) {}
    // A store error answered with its inner text only: the pool's own text,
    // or the database's own for a step the command runs itself.
    static Failure unprefixed(core::store::StoreError e) { return Failure(Unprefixed{std::move(e)}); }
    static Failure staging(core::store::StoreError e) { return Failure(Staging{std::move(e)}); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }

private:
    friend std::string error_text(const Failure& f);
    friend ErrorKind error_kind(const Failure& f);
    struct Unprefixed {
        core::store::StoreError error;
    };
    struct Staging {
        core::store::StoreError error;
    };
    struct Text {
        std::string text;
        ErrorKind kind;
    };
    explicit Failure(Unprefixed e) : v_(std::move(e)) {}
    explicit Failure(Staging e) : v_(std::move(e)) {}

    // In the order of Kind.
    std::variant<core::store::StoreError, Unprefixed, Staging, core::mime::build::BuildError, core::IoError,
                 core::gmail::error::GmailError, core::sync::initial::SyncError, core::auth::AuthError,
                 core::auth::account_lifecycle::LifecycleError, core::DesktopError, Text>
        v_;
};

template <class T>
using Outcome = std::expected<T, Failure>;

// The page's text for a failure.
[[nodiscard]] std::string error_text(const Failure& f);
// What the page decides on for it.
[[nodiscard]] ErrorKind error_kind(const Failure& f);
// The answer of a failed command: its text and its kind.
[[nodiscard]] Reply failure_reply(const Failure& f);

// The kind of a failure text the operation queue kept: the queue stores the
// text alone, so its kind is read back from the prefixes the layers write
// (a test holds them to error_kind).
[[nodiscard]] ErrorKind stored_failure_kind(std::string_view text);
// What "op-failed" carries after such a text: "kind", and "form" unless raw.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> stored_failure_keys(std::string_view text);

}  // namespace commands
