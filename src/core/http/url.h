// Absolute URL parsing (libcurl's parser): scheme, host, path and query of
// endpoint and redirect URLs, with dot segments removed from the path.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/http/error.h"

namespace core::http {

class Url {
public:
    [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view text);

    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }
    const std::string& path() const { return path_; }
    // The raw query without "?"; empty when there is none.
    const std::string& query() const { return query_; }
    // The URL as parsed, normalised.
    const std::string& text() const { return text_; }
    // The same URL with its query replaced (an empty query drops the "?").
    std::string with_query(std::string_view query) const;

private:
    std::string scheme_, host_, path_, query_, text_;
};

}  // namespace core::http
