// Builds a realistic mail store for benchmarks and tests: threads and
// messages over several accounts in Japanese and English, with the label
// skew of a real mailbox. Deterministic for a given seed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/store/mail_db.h"

namespace test {

struct MailStoreShape {
    int accounts = 2;
    int threads = 100'000;    // over all accounts
    int messages = 300'000;   // over all accounts
    std::uint64_t seed = 20261215;
};

// Bump whenever the generated content or the schema it is written through
// changes (cached stores are keyed by it; 3: the short-term index, which a
// program without its tokenizer cannot write).
inline constexpr int kMailStoreGeneratorVersion = 3;

// Planted words with known frequencies, for searches.
inline constexpr const char* kRareWord = "綿菓子";          // about one message in 10,000
inline constexpr const char* kRareAsciiWord = "quokka";     // about one message in 10,000
inline constexpr const char* kShortJapaneseWord = "請求";   // several per cent of messages
inline constexpr const char* kRareShortJapaneseWord = "鰻丼";  // about one message in 10,000

// "acct0@example.com", "acct1@example.com", ...
std::string generated_account(int index);
// The user label that is rarest ("Label_27"), for sparse-list tests.
inline constexpr const char* kSparseLabel = "Label_27";

// Fills an empty, migrated store in one immediate transaction.
core::store::Result<void> generate_mail_store(core::store::Connection& conn, const MailStoreShape& shape);

// A store of the shape at `dir`/name, generated once and reused while the
// generator version and shape match (key in the file name).
core::store::Result<std::filesystem::path> cached_mail_store(const std::filesystem::path& dir,
                                                             const MailStoreShape& shape);

}  // namespace test
