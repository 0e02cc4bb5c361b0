// Decoding of the Gmail JSON records.
#include "core/records/types.h"

#include "core/records/record_reader.h"
#include "core/text.h"

namespace core::records::types {

std::string DecodeError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The date stays text while decoding and is parsed on each call, so an unreadable internalDate
// does not make the whole message fail to decode.
std::optional<std::int64_t> Message::internal_date_ms() const {
    if (!internal_date) return std::nullopt;
    return core::text::parse_int64(*internal_date);
}

// Field order is the records' declaration order; the first missing required
// field in that order is the one reported.
bool read_value(JsonReader& r, Profile& out) {
    // The two strings are required and the two totals optional, going by the member types alone.
    // An empty object therefore fails on emailAddress, the first required field in this order, and
    // historyId is not mentioned.
    static constexpr auto def = record("struct Profile", field("emailAddress", &Profile::email_address),
                                       field("messagesTotal", &Profile::messages_total),
                                       field("threadsTotal", &Profile::threads_total),
                                       field("historyId", &Profile::history_id));
    return read_record(r, out, def);
}

// Only id is required. A null snippet or historyId reads the same as an absent one, because the
// std::optional overload takes the null first.
bool read_value(JsonReader& r, ThreadRef& out) {
    static constexpr auto def = record("struct ThreadRef", field("id", &ThreadRef::id),
                                       field("snippet", &ThreadRef::snippet),
                                       field("historyId", &ThreadRef::history_id));
    return read_record(r, out, def);
}

// Nothing here is required, so an empty object decodes to a page with no threads and no token.
bool read_value(JsonReader& r, ThreadListPage& out) {
    static constexpr auto def = record("struct ThreadListPage", field("threads", &ThreadListPage::threads),
                                       field("nextPageToken", &ThreadListPage::next_page_token),
                                       field("resultSizeEstimate", &ThreadListPage::result_size_estimate));
    return read_record(r, out, def);
}

bool read_value(JsonReader& r, Header& out) {
    static constexpr auto def =
        record("struct Header", field("name", &Header::name), field("value", &Header::value));
    return read_record(r, out, def);
}

// All three members are optional, so a body may carry data, an attachment reference, both or
// neither.
bool read_value(JsonReader& r, Body& out) {
    static constexpr auto def = record("struct Body", field("attachmentId", &Body::attachment_id),
                                       field("size", &Body::size), field("data", &Body::data));
    return read_record(r, out, def);
}

// Recursive: the parts member goes to the std::vector<Part> overload below, which calls back here
// for each child.
bool read_value(JsonReader& r, Part& out) {
    static constexpr auto def = record("struct Part", field("partId", &Part::part_id),
                                       field("mimeType", &Part::mime_type), field("filename", &Part::filename),
                                       field("headers", &Part::headers), field("body", &Part::body),
                                       field("parts", &Part::parts));
    return read_record(r, out, def);
}

// Overload resolution prefers this over the std::vector template, so only lists of parts can be
// cut; other lists pass a budget failure up to the nearest enclosing parts list, if there is one.
bool read_value(JsonReader& r, std::vector<Part>& out) {
    // Taken before the list opens, so that cut_to can also close the list itself and the
    // containers left open inside it. Each level of child parts opens two containers, the list and
    // the part object, against a budget of 128 for the document.
    const JsonReader::Mark mark = r.mark();
    if (read_list(r, out)) return true;
    if (!r.cut_to(mark)) return false;
    // Children read before the failure go too, so the list is empty rather than partly filled.
    // Returning true lets the parent part carry on with its next member.
    out.clear();
    return true;
}

// Only id is required. parts_cut has no entry in the layout, so it can only be set from the
// reader's count.
bool read_value(JsonReader& r, Message& out) {
    static constexpr auto def = record(
        "struct Message", field("id", &Message::id), field("threadId", &Message::thread_id),
        field("labelIds", &Message::label_ids), field("snippet", &Message::snippet),
        field("historyId", &Message::history_id), field("internalDate", &Message::internal_date),
        field("payload", &Message::payload), field("sizeEstimate", &Message::size_estimate),
        field("raw", &Message::raw));
    // The count runs over the whole document, so it is compared before and after this message. In
    // a thread whose first message is cut once, that message sees 0 then 1 and is marked; the next
    // sees 1 then 1 and is not.
    const std::size_t cuts = r.cuts();
    if (!read_record(r, out, def)) return false;
    out.parts_cut = r.cuts() != cuts;
    return true;
}

bool read_value(JsonReader& r, Thread& out) {
    static constexpr auto def =
        record("struct Thread", field("id", &Thread::id), field("historyId", &Thread::history_id),
               field("snippet", &Thread::snippet), field("messages", &Thread::messages));
    return read_record(r, out, def);
}

bool read_value(JsonReader& r, LabelColor& out) {
    static constexpr auto def = record("struct LabelColor", field("textColor", &LabelColor::text_color),
                                       field("backgroundColor", &LabelColor::background_color));
    return read_record(r, out, def);
}

bool read_value(JsonReader& r, Label& out) {
    static constexpr auto def =
        record("struct Label", field("id", &Label::id), field("name", &Label::name), field("type", &Label::type),
               field("messagesUnread", &Label::messages_unread), field("color", &Label::color));
    return read_record(r, out, def);
}

// A plain wrapper object: its message is required, and that message in turn needs its id.
bool read_value(JsonReader& r, HistoryMessageRef& out) {
    static constexpr auto def = record("struct HistoryMessageRef", field("message", &HistoryMessageRef::message));
    return read_record(r, out, def);
}

bool read_value(JsonReader& r, HistoryLabelChange& out) {
    static constexpr auto def = record("struct HistoryLabelChange", field("message", &HistoryLabelChange::message),
                                       field("labelIds", &HistoryLabelChange::label_ids));
    return read_record(r, out, def);
}

// Keys outside this layout, such as "messages", are passed over by skip_value, which does not use
// the nesting budget.
bool read_value(JsonReader& r, HistoryRecord& out) {
    static constexpr auto def = record(
        "struct HistoryRecord", field("id", &HistoryRecord::id),
        field("messagesAdded", &HistoryRecord::messages_added),
        field("messagesDeleted", &HistoryRecord::messages_deleted),
        field("labelsAdded", &HistoryRecord::labels_added), field("labelsRemoved", &HistoryRecord::labels_removed));
    return read_record(r, out, def);
}

// historyId is optional here but required in Profile, so callers must handle a page without one.
bool read_value(JsonReader& r, HistoryPage& out) {
    static constexpr auto def = record("struct HistoryPage", field("history", &HistoryPage::history),
                                       field("nextPageToken", &HistoryPage::next_page_token),
                                       field("historyId", &HistoryPage::history_id));
    return read_record(r, out, def);
}

bool read_value(JsonReader& r, RemoteDraft& out) {
    static constexpr auto def =
        record("struct RemoteDraft", field("id", &RemoteDraft::id), field("message", &RemoteDraft::message));
    return read_record(r, out, def);
}

bool read_value(JsonReader& r, DraftListPage& out) {
    static constexpr auto def = record("struct DraftListPage", field("drafts", &DraftListPage::drafts),
                                       field("nextPageToken", &DraftListPage::next_page_token));
    return read_record(r, out, def);
}

namespace {
// Views the bytes in place without a copy, so the result is valid only as long as the caller's
// buffer.
std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
}  // namespace

// Defines both from_json overloads of a record; the byte form only changes the view, so both give
// the same result for the same bytes.
#define QY_GMAIL_DECODERS(T)                                                                 \
    [[nodiscard]] DecodeResult<T> T::from_json(std::string_view body) { return decode_document<T>(body); } \
    [[nodiscard]] DecodeResult<T> T::from_json(std::span<const std::uint8_t> body) { return decode_document<T>(as_text(body)); }

// A type listed here must declare both overloads in its struct. Label declares only the text one,
// so it is written out below.
QY_GMAIL_DECODERS(Profile)
QY_GMAIL_DECODERS(ThreadListPage)
QY_GMAIL_DECODERS(Thread)
QY_GMAIL_DECODERS(Message)
QY_GMAIL_DECODERS(HistoryPage)
QY_GMAIL_DECODERS(RemoteDraft)
QY_GMAIL_DECODERS(DraftListPage)

#undef QY_GMAIL_DECODERS

[[nodiscard]] DecodeResult<Label> Label::from_json(std::string_view text) { return decode_document<Label>(text); }

}  // namespace core::records::types
