// A corpus of 200 generated newsletter pages for the renderer's benchmark and
// tests: table and div layouts as mail tools write them, head styles with
// media queries, inline styles on most cells, Outlook conditional comments,
// inline and remote images, tracking pixels, Japanese and English text,
// entities, and now and then a script or a form. Deterministic.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test {

struct NewsletterCorpus {
    std::vector<std::string> documents;
    // (content id, address) pairs of the inline images the pages refer to.
    std::vector<std::pair<std::string, std::string>> inline_images;
    std::size_t bytes = 0;
};

const NewsletterCorpus& newsletter_corpus();

}  // namespace test
