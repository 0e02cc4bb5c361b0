// The next-page tokens one listing has followed, so that a server naming an
// empty token or one it named before cannot keep a listing (and with it the
// account's synchronisation lock) going for ever.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace core::sync {

class PageTokens {
public:
    // True when the listing may go on with `token`: it is not empty (sent
    // back, it would start the listing over) and was not named before in
    // this listing. A refused token is not remembered.
    [[nodiscard]] bool accept(std::string_view token) {
        if (token.empty()) return false;
        return seen_.emplace(token).second;
    }

private:
    std::set<std::string, std::less<>> seen_;
};

}  // namespace core::sync
