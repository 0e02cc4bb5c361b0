// URL parsing over libcurl's CURLU parser.
#include "core/http/url.h"

#include <curl/curl.h>

#include <memory>

namespace core::http {

namespace {

// Gives an empty string for a component the URL lacks, so callers cannot tell an absent query from
// an empty one. The text is copied before curl_free releases curl's own buffer.
std::string part(CURLU* u, CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, 0) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
}

}  // namespace

[[nodiscard]] std::expected<Url, UrlError> Url::parse(std::string_view text) {
    // Control characters and spaces are never part of a URL we accept.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return std::unexpected(UrlError{"invalid character in url"});
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return std::unexpected(UrlError{"out of memory"});
    std::string s(text);
    // The flag admits schemes this libcurl cannot transfer, so the caller has to check scheme()
    // itself. No default scheme is set, so "host/path" alone is an error.
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return std::unexpected(UrlError{curl_url_strerror(rc)});
    Url url;
    url.scheme_ = part(u.get(), CURLUPART_SCHEME);
    url.host_ = part(u.get(), CURLUPART_HOST);
    url.path_ = part(u.get(), CURLUPART_PATH);
    url.query_ = part(u.get(), CURLUPART_QUERY);
    url.text_ = part(u.get(), CURLUPART_URL);
    if (url.host_.empty()) return std::unexpected(UrlError{"empty host"});
    return url;
}

std::string Url::with_query(std::string_view query) const {
    std::string base = text_;
    auto hash = base.find('#');
    std::string fragment;
    if (hash != std::string::npos) {
        fragment = base.substr(hash);
        base.resize(hash);
    }
    auto q = base.find('?');
    if (q != std::string::npos) base.resize(q);
    if (!query.empty()) {
        base += '?';
        base += query;
    }
    return base + fragment;
}

}  // namespace core::http
