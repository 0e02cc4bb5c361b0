// Prepares one signed-in installation for bench/app_cold_start.mjs and
// bench/app_list_bench.mjs: copies the generated store (one account, 10,000
// threads, or THREADS with three messages each) to the given mail.db and
// saves the account's refresh token in the Secret Service under the given
// service name. Run inside the D-Bus session whose keyring the app will use.
// Usage: app_cold_start_seed CACHE_DIR MAIL_DB SERVICE REFRESH_TOKEN [THREADS]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/auth/keychain.h"
#include "support/mail_store_generator.h"

int main(int argc, char** argv) {
    const int threads = argc == 6 ? std::atoi(argv[5]) : 10'000;
    if ((argc != 5 && argc != 6) || threads <= 0) {
        std::fprintf(stderr, "usage: app_cold_start_seed CACHE_DIR MAIL_DB SERVICE REFRESH_TOKEN [THREADS]\n");
        return 2;
    }
    const test::MailStoreShape shape{.accounts = 1, .threads = threads, .messages = 3 * threads};
    auto store = test::cached_mail_store(argv[1], shape);
    if (!store) {
        std::fprintf(stderr, "app_cold_start_seed: store: %s\n", store.error().text().c_str());
        return 1;
    }
    std::error_code ec;
    const std::filesystem::path out = argv[2];
    std::filesystem::create_directories(out.parent_path(), ec);
    std::filesystem::copy_file(*store, out, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        std::fprintf(stderr, "app_cold_start_seed: copy: %s\n", ec.message().c_str());
        return 1;
    }
    core::auth::keychain::KeychainStore keyring(argv[3]);
    if (auto saved = keyring.save(test::generated_account(0), argv[4]); !saved) {
        std::fprintf(stderr, "app_cold_start_seed: keyring refused the token\n");
        return 1;
    }
    std::printf("%s\n", test::generated_account(0).c_str());
    return 0;
}
