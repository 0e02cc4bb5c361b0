// One-pass JSON reader that decodes Gmail replies straight into records, with
// the strict field rules (required/optional/list, duplicates, nesting budget)
// and positioned error texts. Other Gmail modules use it for their own reply records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/records/types.h"
#include "core/type_traits.h"

namespace core::records::types {

// Pull reader over one JSON document. Every call returns false on failure and
// keeps the first error; nothing is thrown.
class JsonReader {
public:
    explicit JsonReader(std::string_view input) : in_(input) {}

    // Position inside one object or array.
    struct Cursor {
        bool first = true;
    };

    // Enters an object decoded into a record named `expected` ("struct Message").
    bool begin_object(std::string_view expected);
    // Next key of the object; `done` at its closing brace (which leaves the object).
    bool next_member(Cursor& cursor, std::string& key, bool& done);
    // Enters an array decoded into a list.
    bool begin_array(std::string_view expected);
    // Moves to the next element; `done` at the closing bracket (which leaves the array).
    bool next_element(Cursor& cursor, bool& done);

    bool read_string(std::string& out);
    bool read_u64(std::uint64_t& out);
    // Consumes a literal null if one comes next.
    bool take_null();
    // Skips any well-formed value without keeping it or using the nesting budget.
    bool skip_value();

    // Failures found by the record layer, at the last key or closing brace.
    bool duplicate_field(std::string_view key);
    bool missing_field(std::string_view key);
    bool out_of_memory();

    // Only white space may follow the document.
    bool finish();

    // Where a part tree may be cut: the containers open now.
    struct Mark {
        int budget = 0;
    };
    Mark mark() const { return {budget_}; }
    // After a failure to enter a container past the nesting budget: skips
    // that container and the rest of every one opened since `at` (without
    // the budget, so the stack stays bounded), clears the failure and
    // counts a cut. Any other failure is kept: false.
    bool cut_to(Mark at);
    // Cuts made so far in this document.
    std::size_t cuts() const { return cuts_; }

    DecodeError error() const;

private:
    struct Number {
        std::string_view text;
        bool negative = false;
        bool integral = true;
    };

    bool fail(std::string message, std::size_t at);
    bool invalid_type(std::string_view expected);
    bool enter(std::size_t at);
    // Opens the container that starts with `open` (`{` or `[`).
    bool begin_container(char open, std::string_view expected);
    void skip_ws();
    // Skips values from the state `want` inside the open containers `open`
    // (outermost first; true: object) until all of them are closed.
    enum class Want { Value, Key, After };
    bool skip_from(std::vector<bool> open, Want want);
    bool at_end() const { return pos_ >= in_.size(); }
    bool scan_string(std::string* out);
    bool scan_number(Number& n);
    bool scan_literal(std::string_view word);
    bool utf8_sequence(std::string* out);
    bool hex4(std::uint32_t& cp);

    static constexpr int kBudget = 128;

    std::string_view in_;
    std::size_t pos_ = 0;
    int budget_ = kBudget;
    // The kind ('{' or '[') of each open container, by depth from the outermost.
    std::array<char, kBudget> open_{};
    bool over_budget_ = false;  // the failure kept is the budget's
    std::size_t cuts_ = 0;
    std::size_t key_pos_ = 0;
    std::size_t close_pos_ = 0;
    std::string err_message_;
    std::size_t err_pos_ = 0;
};

// A record's layout: its expected-name and its fields as (JSON key, member).
// A member's presence follows from its type: std::optional is optional,
// std::vector is a list that is empty when absent, anything else is required.
template <class R, class M>
struct FieldDef {
    std::string_view key;
    M R::*member;
};

template <class R, class... M>
struct RecordDef {
    std::string_view name;
    std::tuple<FieldDef<R, M>...> fields;
};

template <class R, class M>
constexpr FieldDef<R, M> field(std::string_view key, M R::*member) {
    return {key, member};
}

template <class R, class... M>
constexpr RecordDef<R, M...> record(std::string_view name, FieldDef<R, M>... fields) {
    return {name, {fields...}};
}

namespace reader_detail {
template <class M>
inline constexpr bool is_required = !core::is_optional<M>::value && !core::is_vector<M>::value;
}  // namespace reader_detail

bool read_value(JsonReader& r, std::string& out);
bool read_value(JsonReader& r, std::uint64_t& out);

// The records; each is also usable as a member of another module's reply record.
bool read_value(JsonReader& r, Profile& out);
bool read_value(JsonReader& r, ThreadRef& out);
bool read_value(JsonReader& r, ThreadListPage& out);
bool read_value(JsonReader& r, Header& out);
bool read_value(JsonReader& r, Body& out);
bool read_value(JsonReader& r, Part& out);
bool read_value(JsonReader& r, Message& out);
bool read_value(JsonReader& r, Thread& out);
bool read_value(JsonReader& r, LabelColor& out);
bool read_value(JsonReader& r, Label& out);
bool read_value(JsonReader& r, HistoryMessageRef& out);
bool read_value(JsonReader& r, HistoryLabelChange& out);
bool read_value(JsonReader& r, HistoryRecord& out);
bool read_value(JsonReader& r, HistoryPage& out);
bool read_value(JsonReader& r, RemoteDraft& out);
bool read_value(JsonReader& r, DraftListPage& out);

template <class T>
bool read_list(JsonReader& r, std::vector<T>& out) {
    if (!r.begin_array("a sequence")) return false;
    JsonReader::Cursor cursor;
    for (;;) {
        bool done = false;
        if (!r.next_element(cursor, done)) return false;
        if (done) return true;
        out.emplace_back();
        if (!read_value(r, out.back())) return false;
    }
}

template <class T>
bool read_value(JsonReader& r, std::vector<T>& out) {
    return read_list(r, out);
}

// A part's child parts. A tree nested past the budget (a message forwarded
// as an attachment, again and again) is cut, not refused: the innermost
// list that does not fit is left out whole, and the message says so.
bool read_value(JsonReader& r, std::vector<Part>& out);

template <class T>
bool read_value(JsonReader& r, std::optional<T>& out) {
    if (r.take_null()) {
        out.reset();
        return true;
    }
    out.emplace();
    return read_value(r, *out);
}

// Decodes one object into `out` by the record's layout.
template <class R, class... M>
bool read_record(JsonReader& r, R& out, const RecordDef<R, M...>& def) {
    using Index = std::index_sequence_for<M...>;
    if (!r.begin_object(def.name)) return false;
    std::array<bool, sizeof...(M)> seen{};
    JsonReader::Cursor cursor;
    std::string key;
    for (;;) {
        bool done = false;
        if (!r.next_member(cursor, key, done)) return false;
        if (done) break;
        int status = 0;  // 0: no such field, 1: read, -1: failed
        auto try_field = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
            const auto& f = std::get<I>(def.fields);
            if (f.key != key) return false;
            if (seen[I]) {
                r.duplicate_field(key);
                status = -1;
            } else {
                seen[I] = true;
                status = read_value(r, out.*f.member) ? 1 : -1;
            }
            return true;
        };
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (try_field(std::integral_constant<std::size_t, I>{}) || ...);
        }(Index{});
        if (status < 0) return false;
        if (status == 0 && !r.skip_value()) return false;
    }
    // The first required field not seen, in declaration order.
    auto missing = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
        using Member = std::tuple_element_t<I, std::tuple<M...>>;
        if constexpr (reader_detail::is_required<Member>) {
            if (!seen[I]) return !r.missing_field(std::get<I>(def.fields).key);
        }
        return false;
    };
    return ![&]<std::size_t... I>(std::index_sequence<I...>) {
        return (missing(std::integral_constant<std::size_t, I>{}) || ...);
    }(Index{});
}

// Decodes a whole reply body: one record, then only white space.
template <class T>
[[nodiscard]] DecodeResult<T> decode_document(std::string_view input) {
    JsonReader r(input);
    try {
        T out{};
        if (read_value(r, out) && r.finish()) return out;
    } catch (const std::exception&) {
        // Only allocation can throw here (bad_alloc, length_error).
        r.out_of_memory();
    }
    return std::unexpected(r.error());
}

}  // namespace core::records::types
