// Gmail's per-method quota units, as Google publishes them in the Gmail API
// usage limits, beside the discovery names of the methods they price. Every
// request takes its method's units from the account's limiter.
#pragma once

#include <cstdint>
#include <string_view>

namespace core::gmail::quota {

struct MethodCost {
    std::string_view method;  // the discovery document's method id
    std::uint32_t units;
};

inline constexpr MethodCost kGetProfile{"gmail.users.getProfile", 1};
inline constexpr MethodCost kLabelsList{"gmail.users.labels.list", 1};
inline constexpr MethodCost kLabelsGet{"gmail.users.labels.get", 1};  // per batch part
inline constexpr MethodCost kThreadsList{"gmail.users.threads.list", 10};
inline constexpr MethodCost kThreadsGet{"gmail.users.threads.get", 10};
inline constexpr MethodCost kThreadsModify{"gmail.users.threads.modify", 10};
inline constexpr MethodCost kThreadsTrash{"gmail.users.threads.trash", 10};
inline constexpr MethodCost kThreadsUntrash{"gmail.users.threads.untrash", 10};
inline constexpr MethodCost kHistoryList{"gmail.users.history.list", 2};
inline constexpr MethodCost kMessagesGet{"gmail.users.messages.get", 5};
inline constexpr MethodCost kMessagesSend{"gmail.users.messages.send", 100};
inline constexpr MethodCost kAttachmentsGet{"gmail.users.messages.attachments.get", 5};
inline constexpr MethodCost kDraftsList{"gmail.users.drafts.list", 5};
inline constexpr MethodCost kDraftsGet{"gmail.users.drafts.get", 5};
inline constexpr MethodCost kDraftsCreate{"gmail.users.drafts.create", 10};
inline constexpr MethodCost kDraftsUpdate{"gmail.users.drafts.update", 15};
inline constexpr MethodCost kDraftsDelete{"gmail.users.drafts.delete", 10};

inline constexpr MethodCost kTable[] = {
    kGetProfile,  kLabelsList,    kLabelsGet,   kThreadsList,  kThreadsGet,     kThreadsModify,
    kThreadsTrash, kThreadsUntrash, kHistoryList, kMessagesGet, kMessagesSend,  kAttachmentsGet,
    kDraftsList,  kDraftsGet,     kDraftsCreate, kDraftsUpdate, kDraftsDelete,
};

}  // namespace core::gmail::quota
