// Mails for the fake Gmail service in command and shell tests: an HTML body
// that shows its inline parts (those with a content id) and carries the
// other parts as attachments, every part Base64-encoded.
#pragma once

#include <string>
#include <vector>

namespace test {

struct MailPart {
    std::string filename, mime, bytes;
    std::string cid;  // set: an inline part of the HTML body
};

std::string html_mail(const std::string& html, const std::vector<MailPart>& parts,
                      const std::string& from = "Tanaka <tanaka@example.jp>");

// A 1×1 PNG.
std::string pixel_png();

}  // namespace test
