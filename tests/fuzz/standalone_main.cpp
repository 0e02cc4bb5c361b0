// Driver for the fuzz target where libFuzzer is unavailable (g++): runs each
// file given, then random byte mutations of them, for a fixed number of rounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The fuzz target linked in defines this. C linkage has to match on both sides, or the link fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    std::vector<std::string> seeds;
    long rounds = 20000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A match at position 0 makes this a prefix test, and 6 is the length of "-runs=". Text
        // that is no number gives 0 rounds, so just the seeds run.
        if (a.rfind("-runs=", 0) == 0) {
            rounds = std::atol(a.c_str() + 6);
            continue;
        }
        std::ifstream f(a, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // The loop below takes a remainder by the seed count, so the list must not be empty.
    if (seeds.empty()) seeds.emplace_back("Subject: =?UTF-8?B?SGVsbG8=?=\r\n\r\nx");
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    // The constant seed makes a run repeatable: the same files and round count give the same
    // mutations in the same order.
    std::mt19937_64 rng(12345);
    const char* tokens[] = {"=?", "?=", "?B?", "?Q?", "\x1b$B", "\x1b(B", "\r\n", "--b\r\n", ";", "*0*=", "'", "%",
                            "\"", "<", ">", ",", "Content-Type: multipart/mixed; boundary=b\r\n",
                            "Content-Type: message/rfc822\r\n", "charset=iso-2022-jp", "charset=shift_jis", "=", "\x87",
                            "\x1b(J", "\x1b(I", "\x1b$@", "\x8e", "\x8f", "\x81\x30", "\xe6\r\n \x9c",
                            "charset=ks_c_5601-1987", "charset=big5", "charset=gb18030"};
    for (long r = 0; r < rounds; ++r) {
        // A fresh copy each round keeps edits from piling up across rounds.
        std::string s = seeds[rng() % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the length, which is valid for an insert at the end but not
            // for the overwrite or erase, hence their own bounds checks.
            std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
            switch (rng() % 4) {
                case 0: if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng()); break;
                // An erase running past the end is cut short there.
                case 1: if (pos < s.size()) s.erase(pos, 1 + rng() % 16); break;
                case 2: s.insert(pos, tokens[rng() % std::size(tokens)]); break;
                default: if (!s.empty()) s.insert(pos, s.substr(rng() % s.size(), rng() % 64)); break;
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
    std::printf("ran %ld mutated inputs\n", rounds);
    return 0;
}
