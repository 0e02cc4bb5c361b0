// Records decoded from the Gmail REST API's JSON replies, and their decode functions.
// Members are snake_case; the JSON key of each member is Gmail's camelCase name, given beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::records::types {

// A reply that does not decode: the reader's message and where it was detected
// (1-based line; 1-based column counted in characters).
struct DecodeError {
    std::string message;
    std::uint64_t line = 1;
    std::uint64_t column = 1;

    // message + " at line L column C"
    std::string text() const;
    bool operator==(const DecodeError&) const = default;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

// Reply of the mailbox profile request.
struct Profile {
    std::string email_address;                  // emailAddress
    std::optional<std::uint64_t> messages_total;  // messagesTotal
    std::optional<std::uint64_t> threads_total;   // threadsTotal
    std::string history_id;                     // historyId

    [[nodiscard]] static DecodeResult<Profile> from_json(std::string_view body);
    [[nodiscard]] static DecodeResult<Profile> from_json(std::span<const std::uint8_t> body);
    bool operator==(const Profile&) const = default;
};

// One entry of a thread-list page.
struct ThreadRef {
    std::string id;                         // id
    std::optional<std::string> snippet;     // snippet
    std::optional<std::string> history_id;  // historyId
    bool operator==(const ThreadRef&) const = default;
};

// One page of the thread list or of a remote search.
struct ThreadListPage {
    std::vector<ThreadRef> threads;                      // threads
    std::optional<std::string> next_page_token;          // nextPageToken
    std::optional<std::uint64_t> result_size_estimate;   // resultSizeEstimate

    [[nodiscard]] static DecodeResult<ThreadListPage> from_json(std::string_view body);
    [[nodiscard]] static DecodeResult<ThreadListPage> from_json(std::span<const std::uint8_t> body);
    bool operator==(const ThreadListPage&) const = default;
};

// One header field of a part.
struct Header {
    std::string name;   // name
    std::string value;  // value
    bool operator==(const Header&) const = default;
};

// The content of a part, or the reference to it.
struct Body {
    std::optional<std::string> attachment_id;  // attachmentId
    std::optional<std::uint64_t> size;         // size
    std::optional<std::string> data;           // data (Base64url)
    bool operator==(const Body&) const = default;
};

// One MIME part. A plain tree: copying a Part copies every header, the body and
// every child part to any depth.
struct Part {
    std::optional<std::string> part_id;    // partId
    std::optional<std::string> mime_type;  // mimeType
    std::optional<std::string> filename;   // filename
    std::vector<Header> headers;           // headers
    std::optional<Body> body;              // body
    std::vector<Part> parts;               // parts
    bool operator==(const Part&) const = default;
};

// One message.
struct Message {
    std::string id;                                // id
    std::optional<std::string> thread_id;          // threadId
    std::vector<std::string> label_ids;            // labelIds
    std::optional<std::string> snippet;            // snippet
    std::optional<std::string> history_id;         // historyId
    std::optional<std::string> internal_date;      // internalDate (epoch ms as decimal text)
    std::optional<Part> payload;                   // payload
    std::optional<std::uint64_t> size_estimate;    // sizeEstimate
    std::optional<std::string> raw;                // raw (Base64url RFC 822)
    // Not in the JSON: the part tree nested past the decoder's budget, and
    // the child parts that did not fit were left out (the parts above keep
    // their headers and bodies).
    bool parts_cut = false;

    // internalDate read as a signed 64-bit decimal; none when absent or not a number.
    std::optional<std::int64_t> internal_date_ms() const;

    [[nodiscard]] static DecodeResult<Message> from_json(std::string_view body);
    [[nodiscard]] static DecodeResult<Message> from_json(std::span<const std::uint8_t> body);
    bool operator==(const Message&) const = default;
};

// One thread.
struct Thread {
    std::string id;                         // id
    std::optional<std::string> history_id;  // historyId
    std::optional<std::string> snippet;     // snippet
    std::vector<Message> messages;          // messages

    [[nodiscard]] static DecodeResult<Thread> from_json(std::string_view body);
    [[nodiscard]] static DecodeResult<Thread> from_json(std::span<const std::uint8_t> body);
    bool operator==(const Thread&) const = default;
};

// The colours of a label.
struct LabelColor {
    std::optional<std::string> text_color;        // textColor
    std::optional<std::string> background_color;  // backgroundColor
    bool operator==(const LabelColor&) const = default;
};

// One label.
struct Label {
    std::string id;                                // id
    std::string name;                              // name
    std::optional<std::string> type;               // type ("system" or "user")
    std::optional<std::uint64_t> messages_unread;  // messagesUnread
    std::optional<LabelColor> color;               // color

    [[nodiscard]] static DecodeResult<Label> from_json(std::string_view text);
    bool operator==(const Label&) const = default;
};

// One added or deleted message of a history record.
struct HistoryMessageRef {
    Message message;  // message
    bool operator==(const HistoryMessageRef&) const = default;
};

// One label change of a message.
struct HistoryLabelChange {
    Message message;                     // message
    std::vector<std::string> label_ids;  // labelIds
    bool operator==(const HistoryLabelChange&) const = default;
};

// One history record. Gmail's "messages" member is not kept.
struct HistoryRecord {
    std::string id;                                     // id
    std::vector<HistoryMessageRef> messages_added;      // messagesAdded
    std::vector<HistoryMessageRef> messages_deleted;    // messagesDeleted
    std::vector<HistoryLabelChange> labels_added;       // labelsAdded
    std::vector<HistoryLabelChange> labels_removed;     // labelsRemoved
    bool operator==(const HistoryRecord&) const = default;
};

// One page of the mailbox history.
struct HistoryPage {
    std::vector<HistoryRecord> history;          // history
    std::optional<std::string> next_page_token;  // nextPageToken
    std::optional<std::string> history_id;       // historyId

    [[nodiscard]] static DecodeResult<HistoryPage> from_json(std::string_view body);
    [[nodiscard]] static DecodeResult<HistoryPage> from_json(std::span<const std::uint8_t> body);
    bool operator==(const HistoryPage&) const = default;
};

// One Gmail draft.
struct RemoteDraft {
    std::string id;   // id
    Message message;  // message

    [[nodiscard]] static DecodeResult<RemoteDraft> from_json(std::string_view body);
    [[nodiscard]] static DecodeResult<RemoteDraft> from_json(std::span<const std::uint8_t> body);
    bool operator==(const RemoteDraft&) const = default;
};

// One page of the draft list.
struct DraftListPage {
    std::vector<RemoteDraft> drafts;             // drafts
    std::optional<std::string> next_page_token;  // nextPageToken

    [[nodiscard]] static DecodeResult<DraftListPage> from_json(std::string_view body);
    [[nodiscard]] static DecodeResult<DraftListPage> from_json(std::span<const std::uint8_t> body);
    bool operator==(const DraftListPage&) const = default;
};

}  // namespace core::records::types
