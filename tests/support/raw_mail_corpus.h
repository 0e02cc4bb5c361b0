// A corpus of generated raw RFC 822 mail for the parse benchmarks: plain and
// HTML mail, alternative and mixed multiparts with attachments, Japanese mail
// in ISO-2022-JP and Shift_JIS, quoted-printable and Base64 bodies, encoded
// words padded and not, replies with long reference chains, forwarded
// messages, and the trace and signature fields real mail carries.
// Deterministic for a given count and seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test {

struct RawMailCorpus {
    std::vector<std::string> messages;
    std::size_t bytes = 0;
};

RawMailCorpus raw_mail_corpus(std::size_t count = 20'000, std::uint64_t seed = 20261216);

}  // namespace test
