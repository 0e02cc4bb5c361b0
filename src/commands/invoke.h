// Internal to the command layer: binding a command function to its table
// row. A command is a plain function; its parameter types say where each
// argument comes from: AppHandle& (the framework), const state::AppState&
// (the managed state, which can be missing), BlockingPool& and
// std::stop_token (the runtime), and every other type a keyed argument read
// from the payload with args::Keyed in parameter order. It returns
// Outcome<T> (T written as JSON; a failure as its error_text and error_kind) or void (null).
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/args.h"
#include "commands/dispatch.h"
#include "commands/error_text.h"
#include "commands/limits.h"
#include "core/type_traits.h"

namespace commands::detail {

// Lives for one run of one command. It refers to the payload and the runtime without owning them,
// so the caller keeps the invocation alive until the reply is made; state is shared, which keeps
// the application state alive for as long as the Call.
struct Call {
    std::string_view command;
    const Payload& payload;
    Runtime& runtime;
    std::stop_token stop;
    std::shared_ptr<const state::AppState> state;  // looked up when a parameter asks
};

// The fallback for every parameter type without a specialisation below, matched exactly. A
// BlockingPool taken by value, say, would land here and count as a keyed argument.
template <class P>
struct Param {
    static constexpr bool keyed = true;
    using Hold = std::decay_t<P>;
    // A bytes payload has no keys to look up, so the first keyed parameter fails on it, while a
    // command without keyed parameters still runs.
    [[nodiscard]] static std::expected<Hold, std::string> get(Call& c, std::string_view key) {
        if (std::holds_alternative<BytesPayload>(c.payload)) return std::unexpected(args::bytes_payload(c.command, key));
        const auto& payload = std::get<nlohmann::json>(c.payload);
        // Before anything is read or copied: an oversized argument never
        // reaches the command.
        if (payload.is_object())
            if (auto it = payload.find(key); it != payload.end())
                if (auto over = limits::over_limit(c.command, key, *it))
                    return std::unexpected(args::invalid_args(c.command, key, *over));
        // A missing key or a payload that is not an object also arrives here, unchecked by the
        // limits; Keyed decides whether that is an error or an absent value.
        return args::Keyed<Hold>::read(payload, c.command, key);
    }
    // Gives the held value away, so it may be called once per hold. The result binds to a
    // parameter taken by value, by const reference or by rvalue reference, but not by plain
    // non-const reference.
    static Hold&& take(Hold& h) { return std::move(h); }
};

template <>
struct Param<AppHandle&> {
    static constexpr bool keyed = false;
    using Hold = AppHandle*;
    [[nodiscard]] static std::expected<Hold, std::string> get(Call& c, std::string_view) { return &c.runtime.app(); }
    static AppHandle& take(Hold h) { return *h; }
};

template <>
struct Param<const state::AppState&> {
    static constexpr bool keyed = false;
    using Hold = const state::AppState*;
    [[nodiscard]] static std::expected<Hold, std::string> get(Call& c, std::string_view) {
        // Looked up at most once when found, so two state parameters see the same object. The raw
        // pointer returned below stays valid because c.state holds a share until the Call ends.
        if (!c.state) c.state = c.runtime.state();
        if (!c.state) return std::unexpected(args::state_missing(c.command));
        return c.state.get();
    }
    static const state::AppState& take(Hold h) { return *h; }
};

template <>
struct Param<BlockingPool&> {
    static constexpr bool keyed = false;
    using Hold = BlockingPool*;
    [[nodiscard]] static std::expected<Hold, std::string> get(Call& c, std::string_view) { return &c.runtime.blocking(); }
    static BlockingPool& take(Hold h) { return *h; }
};

template <>
struct Param<std::stop_token> {
    static constexpr bool keyed = false;
    using Hold = std::stop_token;
    // For a main command dispatch passes a default token, on which a stop is never requested; a
    // task gets the pool's token or, for a latest command, its own.
    [[nodiscard]] static std::expected<Hold, std::string> get(Call& c, std::string_view) { return c.stop; }
    static std::stop_token take(Hold& h) { return std::move(h); }
};

// ---- writing results ----

using core::is_optional;
using core::is_vector;
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// Records through their to_json (key order kept), an absent value as null,
// a pair as a two-element array.
template <class T>
Json encode(const T& v) {
    if constexpr (std::is_same_v<T, Json>) {
        return v;
    } else if constexpr (is_optional<T>::value) {
        // Encoding recurses, so wrappers nest: a vector holding an empty optional and an optional
        // pair of 3 and "a" becomes [null,[3,"a"]].
        return v ? encode(*v) : Json(nullptr);
    } else if constexpr (is_vector<T>::value) {
        Json a = Json::array();
        for (const auto& e : v) a.push_back(encode(e));
        return a;
    } else if constexpr (is_pair<T>::value) {
        // array() is named because bare braces would turn two elements that are themselves
        // [string, value] arrays into an object with two keys.
        return Json::array({encode(v.first), encode(v.second)});
    } else {
        return Json(v);
    }
}

template <class R>
Reply to_reply(R&& r) {
    static_assert(is_expected<std::decay_t<R>>::value, "a command returns Outcome<T> or void");
    // Must come before any use of the value, which does not exist in a failed result.
    if (!r) return failure_reply(Failure(std::move(r).error()));
    using T = typename std::decay_t<R>::value_type;
    if constexpr (std::is_void_v<T>) {
        return Reply::success(nullptr);
    } else if constexpr (std::is_same_v<T, WrittenResult>) {
        // The envelope is moved into the reply as it stands, without passing through encode.
        return Reply::success_written(std::move(r->envelope));
    } else
        return Reply::success(encode(*r));
}

template <auto F>
struct Handler;

// Takes the function's type apart so that the parameter list alone drives the binding. For
// (AppHandle&, std::string, bool) keyed_count is 2, takes_app is true and takes_state is false.
template <class R, class... A, R (*F)(A...)>
struct Handler<F> {
    static constexpr std::size_t keyed_count = (std::size_t{0} + ... + (Param<A>::keyed ? 1 : 0));
    static constexpr bool takes_app = (false || ... || std::is_same_v<A, AppHandle&>);
    static constexpr bool takes_state = (false || ... || std::is_same_v<A, const state::AppState&>);

    using Holds = std::tuple<std::optional<typename Param<A>::Hold>...>;

    // Only keyed parameters advance next_key. With parameters (AppHandle&, std::string, const
    // state::AppState&, bool) and keys {"a", "b"}, the string reads "a" and the bool reads "b";
    // the other two get an empty key, which they ignore.
    template <std::size_t I>
    static bool read_one(Call& c, std::span<const std::string_view> keys, std::size_t& next_key, Holds& holds,
                         std::string& error) {
        using P = std::tuple_element_t<I, std::tuple<A...>>;
        std::string_view key;
        if constexpr (Param<P>::keyed) key = keys[next_key++];
        auto got = Param<P>::get(c, key);
        if (!got) {
            error = std::move(got.error());
            return false;
        }
        std::get<I>(holds).emplace(std::move(*got));
        return true;
    }

    template <std::size_t... I>
    static Reply run(Call& c, std::span<const std::string_view> keys, std::index_sequence<I...>) {
        // Each slot is an optional because it is filled only when its argument has been read. The
        // tuple outlives the call of F, so reference parameters can bind to the held values.
        Holds holds;
        std::string error;
        // Shared by all reads. The && fold fixes their order and stops at the first failure, and
        // the key positions depend on that order.
        std::size_t next_key = 0;
        // Left to right; the first failing parameter answers.
        if (!(read_one<I>(c, keys, next_key, holds, error) && ...))
            return Reply::failure(std::move(error), ErrorKind::Internal);
        if constexpr (std::is_void_v<R>) {
            // Every slot is filled by now, since the fold above returned early otherwise.
            F(Param<A>::take(*std::get<I>(holds))...);
            return Reply::success(nullptr);
        } else {
            return to_reply(F(Param<A>::take(*std::get<I>(holds))...));
        }
    }

    static Reply call(Call& c, std::span<const std::string_view> keys) {
        try {
            // The try covers reading the arguments, the command itself and the encoding of its
            // result. A throw in any of them becomes a failure reply, so dispatch still has
            // something to answer with.
            return run(c, keys, std::index_sequence_for<A...>{});
        } catch (...) {
            return Reply::failure(std::string(kCommandCrashedText), ErrorKind::Internal);
        }
    }
};

// The plain function pointer hides the command's own signature, so commands of different types fit
// in one table. dispatch passes info.keys back into call.
struct CommandDef {
    CommandInfo info;
    Reply (*call)(Call&, std::span<const std::string_view>);
};

// N comes from the array of keys. The assertion catches a wrong number of keys, not a wrong name
// or order. Only views are stored, so the key and command names must outlive the table, as string
// literals do.
template <auto F, std::size_t N>
CommandDef def(std::string_view name, Runs runs, const std::string_view (&keys)[N]) {
    static_assert(Handler<F>::keyed_count == N, "one key per keyed parameter");
    return CommandDef{CommandInfo{name, runs, std::vector<std::string_view>(keys, keys + N), Handler<F>::takes_app,
                                  Handler<F>::takes_state},
                      &Handler<F>::call};
}

// A separate overload because an array of zero keys cannot be written in C++.
template <auto F>
CommandDef def(std::string_view name, Runs runs) {
    static_assert(Handler<F>::keyed_count == 0, "one key per keyed parameter");
    return CommandDef{CommandInfo{name, runs, {}, Handler<F>::takes_app, Handler<F>::takes_state}, &Handler<F>::call};
}

// The table, built once (table.cpp).
const std::vector<CommandDef>& definitions();

}  // namespace commands::detail
