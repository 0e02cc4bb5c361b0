// The core's sentences: holes filled in order, and a program that never
// handed words over told which sentence it lacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/sentences.h"
#include "core/sentences.h"

namespace core {
namespace {

TEST(Sentences, HolesAreFilledInOrderAndTheirValuesAreNotSearchedForMore) {
    struct Case {
        Sentence sentence;
        std::vector<std::string> holes;
        std::string text;
    };
    const std::string carried(commands::sentences::store::kDamagedCarried);
    const std::string unknown(commands::sentences::sync::kUnknownOutcomeText);  // its hole ends it
    const Case cases[] = {
        {Sentence::DamagedCarried, {"3", "1"}, "未送信の操作 3 件と下書き 1 件は引き継ぎました。"},
        // A value holding "{}" stays as it is; the next value goes to the next hole of the words.
        {Sentence::DamagedCarried, {"{}", "2"}, "未送信の操作 {} 件と下書き 2 件は引き継ぎました。"},
        // Missing values leave their holes; extra values are dropped.
        {Sentence::DamagedCarried, {"5"}, "未送信の操作 5 件と下書き {} 件は引き継ぎました。"},
        {Sentence::DamagedCarried, {}, carried},
        {Sentence::NoAccount, {"x"}, "アカウントがありません"},
        {Sentence::SendUnknownOutcome, {"transport: x"}, unknown.substr(0, unknown.size() - 2) + "transport: x"},
    };
    for (const auto& c : cases) {
        std::string got;
        switch (c.holes.size()) {
            case 0: got = sentence(c.sentence, {}); break;
            case 1: got = sentence(c.sentence, {c.holes[0]}); break;
            default: got = sentence(c.sentence, {c.holes[0], c.holes[1]}); break;
        }
        EXPECT_EQ(got, c.text);
    }
}

TEST(Sentences, WithoutWordsTheSentenceIsNamedByItsNumber) {
    use_sentence_words(nullptr);
    const std::string bare = sentence(Sentence::AuthTimeout);
    const std::string filled = sentence(Sentence::DamagedCarried, {"1", "2"});
    commands::sentences::hand_to_core();
    EXPECT_EQ(bare, "sentence " + std::to_string(static_cast<int>(Sentence::AuthTimeout)));
    EXPECT_EQ(filled, "sentence " + std::to_string(static_cast<int>(Sentence::DamagedCarried)));
    EXPECT_EQ(sentence(Sentence::AuthTimeout), commands::sentences::auth::kTimeout);
}

}  // namespace
}  // namespace core
