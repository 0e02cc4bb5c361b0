// Building the test mails.
#include "support/test_mail.h"

#include <glib.h>

#include <memory>

namespace test {

namespace {

std::string base64(const std::string& bytes) {
    // The smart pointer frees GLib's buffer with g_free once the copy is made. The Base64 stays on
    // one line.
    std::unique_ptr<gchar, decltype(&g_free)> s(
        g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()), g_free);
    return s.get();
}

std::string part(const MailPart& p, const char* disposition) {
    std::string s = "Content-Type: " + p.mime + "; name=\"" + p.filename + "\"\r\nContent-Transfer-Encoding: base64\r\n";
    // The cid is given bare; the angle brackets are added here, as Content-ID requires.
    if (!p.cid.empty()) s += "Content-ID: <" + p.cid + ">\r\n";
    return s + "Content-Disposition: " + disposition + "; filename=\"" + p.filename + "\"\r\n\r\n" + base64(p.bytes) +
           "\r\n";
}

}  // namespace

std::string html_mail(const std::string& html, const std::vector<MailPart>& parts, const std::string& from) {
    // The boundaries are fixed, so the HTML must not contain a line starting with "--mix" or
    // "--rel".
    std::string m = "From: " + from + "\r\nTo: user@example.com\r\nSubject: Report\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
                    "Content-Type: multipart/related; boundary=\"rel\"\r\n\r\n--rel\r\n"
                    "Content-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n";
    // Parts with a cid go beside the HTML in multipart/related, where it can refer to them by cid.
    // The others wait for the second pass, after the inner multipart is closed, and become
    // attachments. Order is kept within each group.
    for (const auto& p : parts)
        if (!p.cid.empty()) m += "--rel\r\n" + part(p, "inline");
    m += "--rel--\r\n";
    for (const auto& p : parts)
        if (p.cid.empty()) m += "--mix\r\n" + part(p, "attachment");
    return m + "--mix--\r\n";
}

std::string pixel_png() {
    gsize size = 0;
    std::unique_ptr<guchar, decltype(&g_free)> bytes(
        g_base64_decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
                        &size),
        g_free);
    // Built from the decoded size because PNG data contains zero bytes.
    return std::string(reinterpret_cast<const char*>(bytes.get()), size);
}

}  // namespace test
