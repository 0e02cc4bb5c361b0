// Runs the fake Google service (OAuth and the Gmail API) until interrupted
// and prints its address, for trying the application against it by hand or
// from a test in another process. A second line names a control address on
// 127.0.0.1 where such a test reads what the fake saw: GET /requests (the
// Gmail requests, oldest first) and GET /messages (the account's messages
// with their labels and RFC 822 text). --signed-in prints a third line,
// "refresh-token " and a refresh token of the account, as if it had signed
// in before. --state FILE keeps the mailbox and the refresh tokens the fake
// issued in FILE when it stops, and starts from it when it is there (the
// seed and generation are then left alone), so a client signed in against
// one run keeps working against the next. --slow OPERATION:MS answers
// every Gmail request of that operation ("threads.get", …) MS milliseconds
// late, as a slow link would.
// Usage: fake_google [--account EMAIL] [--gmail-seed DIR] [--generate THREADS] [--signed-in] [--state FILE]
//                    [--slow OPERATION:MS]
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/text.h"
#include "fake_google/apis_host.h"
#include "fake_google/server.h"

namespace {

void control_routes(httplib::Server& control, test::fake_google::FakeGoogle& google, const std::string& account) {
    control.Get("/requests", [&google](const httplib::Request&, httplib::Response& res) {
        auto out = nlohmann::json::array();
        for (const auto& r : google.gmail().requests())
            out.push_back({{"operation", r.operation},
                           {"method", r.method},
                           {"account", r.account},
                           {"path", core::text::utf8_lossy(r.raw_path)},
                           {"body", core::text::utf8_lossy(r.body)}});
        res.set_content(out.dump(), "application/json");
    });
    control.Get("/messages", [&google, account](const httplib::Request&, httplib::Response& res) {
        auto out = nlohmann::json::array();
        for (const auto& id : google.gmail().message_ids(account))
            out.push_back({{"id", id},
                           {"labels", google.gmail().message_labels(account, id).value_or(std::vector<std::string>{})},
                           {"raw", core::text::utf8_lossy(google.gmail().message_raw(account, id).value_or(""))}});
        res.set_content(out.dump(), "application/json");
    });
}

std::string base64(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// RFC 2047 for a header text that is not ASCII.
std::string header_text(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return "=?UTF-8?B?" + base64(text) + "?=";
    return text;
}

// A mailbox to show what the client does: of every six threads one plain
// English, one Japanese, one HTML newsletter with a remote image, one HTML
// mail with an inline image, one with attachments and one in a user label,
// with stars, categories and replies.
void generate_mailbox(test::fake_google::FakeGmail& gmail, const std::string& account, std::size_t threads) {
    const std::string work = gmail.add_label(account, "仕事");
    const std::string travel = gmail.add_label(account, "Travel", test::fake_google::LabelColor{"#ffffff", "#16a766"});
    // The 1×1 PNG, as an inline image.
    const std::string pixel =
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    for (std::size_t t = 0; t < threads; ++t) {
        const std::string n = std::to_string(t);
        const std::string id = "<gen-" + n + "-0@example.org>";
        std::string from = "Sender " + n + " <sender" + n + "@example.org>";
        std::string subject = "Thread " + n;
        std::string body;
        std::vector<std::string> labels{"INBOX", "UNREAD"};
        std::string reply = "Message 1 of thread " + n + ".";
        const std::string plain = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        switch (t % 6) {
            case 0:
                body = "Content-Type: text/plain; charset=utf-8\r\n\r\nMessage 0 of thread " + n + ".\r\n";
                break;
            case 1:
                from = header_text("山田 花子") + " <hanako" + n + "@example.jp>";
                subject = "週次ミーティングの議事録 " + n;
                body = plain + base64("お疲れさまです。\r\n今週の議事録を共有します。\r\n\r\n山田") + "\r\n";
                reply = "ありがとうございます。確認しました。";
                labels.push_back("CATEGORY_PERSONAL");
                break;
            case 2:
                from = "Example Travel News <news@travel.example.com>";
                subject = "Autumn offers, issue " + n;
                body = "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body><h1>Autumn offers</h1>"
                       "<p><img src=\"https://images.example.com/banner-" + n + ".png\" alt=\"Autumn banner\" width=\"600\"></p>"
                       "<p>Ten cities, <b>half price</b>. <a href=\"https://travel.example.com/offers\">See the offers</a>"
                       " or <a href=\"mailto:desk@travel.example.com\">write to us</a>.</p></body></html>\r\n";
                labels = {"INBOX", "UNREAD", "CATEGORY_PROMOTIONS"};
                break;
            case 3: {
                from = header_text("佐藤 健") + " <ken" + n + "@example.jp>";
                subject = "東京オフィスへの地図 " + n;
                const std::string b = "rel-" + n;
                body = "Content-Type: multipart/related; boundary=\"" + b + "\"\r\n\r\n--" + b +
                       "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                       base64("<p>地図を添付します。</p><p><img src=\"cid:map-" + n +
                              "@example.jp\" alt=\"地図\" width=\"32\" height=\"32\"></p><p>佐藤</p>") +
                       "\r\n--" + b + "\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
                       "Content-ID: <map-" + n + "@example.jp>\r\nContent-Disposition: inline\r\n\r\n" + pixel +
                       "\r\n--" + b + "--\r\n";
                reply = "地図をありがとうございます。";
                break;
            }
            case 4: {
                from = "Accounts <accounts@example.com>";
                subject = "請求書と報告書 " + n;
                const std::string b = "mix-" + n;
                body = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + plain +
                       base64("請求書と報告書を添付します。") + "\r\n--" + b +
                       "\r\nContent-Type: application/pdf; name=\"invoice-" + n +
                       ".pdf\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"invoice-" +
                       n + ".pdf\"\r\n\r\n" + base64("%PDF-1.4\n% demo invoice " + n + "\n%%EOF\n") + "\r\n--" + b +
                       "\r\nContent-Type: text/csv; name=\"figures.csv\"\r\nContent-Transfer-Encoding: base64\r\n"
                       "Content-Disposition: attachment; filename=\"figures.csv\"\r\n\r\n" +
                       base64("month,total\n10,1200\n11,1350\n") + "\r\n--" + b + "--\r\n";
                labels = {"INBOX", "UNREAD", "STARRED", work};
                break;
            }
            default:
                subject = "Trip to Lisbon, " + n;
                body = "Content-Type: text/plain; charset=utf-8\r\n\r\nThe tickets are booked.\r\n";
                labels = {"INBOX", "IMPORTANT", travel};
                break;
        }
        const std::string first = "From: " + from + "\r\nTo: " + account + "\r\nSubject: " + header_text(subject) +
                                  "\r\nMessage-ID: " + id + "\r\nMIME-Version: 1.0\r\n" + body;
        const std::string thread = gmail.add_message(account, first, labels);
        std::vector<std::string> later = labels;
        std::erase(later, std::string("UNREAD"));
        const std::string second = "From: " + from + "\r\nTo: " + account + "\r\nSubject: " +
                                   header_text("Re: " + subject) + "\r\nMessage-ID: <gen-" + n +
                                   "-1@example.org>\r\nIn-Reply-To: " + id + "\r\nMIME-Version: 1.0\r\n" + plain +
                                   base64(reply) + "\r\n";
        (void)gmail.add_message(account, second, t % 3 == 0 ? labels : later, thread);
    }
}

bool load_state(test::fake_google::FakeGoogle& google, const std::string& account, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    if (!j.is_object() || j.value("account", "") != account || !j.contains("mailbox") ||
        !google.gmail().restore(account, j["mailbox"])) {
        std::fprintf(stderr, "fake_google: %s does not read; starting afresh\n", path.c_str());
        return false;
    }
    for (const auto& t : j.value("refresh_tokens", nlohmann::json::array()))
        if (t.is_string()) google.accept_refresh_token(t.get<std::string>(), account);
    return true;
}

// Written beside, then renamed over the old file: a stop half-way leaves the old state.
void save_state(test::fake_google::FakeGoogle& google, const std::string& account, const std::string& path) {
    const nlohmann::json j = {{"account", account},
                              {"mailbox", google.gmail().state(account)},
                              {"refresh_tokens", google.refresh_tokens_of(account)}};
    const std::string text = j.dump();
    const std::string tmp = path + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    if (fd >= 0 && (::fsync(fd) != 0 || ::close(fd) != 0)) ok = false;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "fake_google: could not write %s\n", path.c_str());
        std::remove(tmp.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string account = "user@example.com";
    const char* seed = nullptr;
    long generate = 0;
    bool signed_in = false;
    std::string state_file;
    std::string slow_operation;
    long slow_ms = 0;
    for (int i = 1; i < argc; ++i) {
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "fake_google: %s needs a value\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (std::strcmp(argv[i], "--account") == 0) account = value();
        else if (std::strcmp(argv[i], "--gmail-seed") == 0) seed = value();
        else if (std::strcmp(argv[i], "--generate") == 0) generate = std::strtol(value(), nullptr, 10);
        else if (std::strcmp(argv[i], "--signed-in") == 0) signed_in = true;
        else if (std::strcmp(argv[i], "--state") == 0) state_file = value();
        else if (std::strcmp(argv[i], "--slow") == 0) {
            const std::string spec = value();
            const auto colon = spec.rfind(':');
            slow_operation = spec.substr(0, colon == std::string::npos ? 0 : colon);
            slow_ms = colon == std::string::npos ? 0 : std::strtol(spec.c_str() + colon + 1, nullptr, 10);
            if (slow_operation.empty() || slow_ms <= 0) {
                std::fprintf(stderr, "fake_google: --slow needs OPERATION:MS\n");
                return 2;
            }
        } else {
            std::fprintf(stderr,
                         "usage: fake_google [--account EMAIL] [--gmail-seed DIR] [--generate THREADS] [--signed-in]"
                         " [--state FILE] [--slow OPERATION:MS]\n");
            return 2;
        }
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start

    test::fake_google::FakeGoogle google;
    google.set_signin_account(account);
    const bool restored = !state_file.empty() && load_state(google, account, state_file);
    if (!restored && seed && google.gmail().seed_from_dir(account, seed) == 0)
        std::fprintf(stderr, "fake_google: no .eml files in %s\n", seed);
    if (!restored && generate > 0) generate_mailbox(google.gmail(), account, static_cast<std::size_t>(generate));
    if (!slow_operation.empty()) {
        google.gmail().set_slow_delay(std::chrono::milliseconds(slow_ms));
        google.gmail().inject(test::fake_google::GmailFault(test::fake_google::GmailFault::Slow, -1, slow_operation));
    }
    // Gmail's batch route on the same host, as the demo's one base address expects.
    test::fake_google::FakeApisHost apis{google};
    google.serve_batch([&apis](const httplib::Request& req, httplib::Response& res) { apis.answer_batch(req, res); });
    if (!google.start()) {
        std::fprintf(stderr, "fake_google: could not start\n");
        return 1;
    }
    httplib::Server control;
    control.set_keep_alive_timeout(1);
    control.set_read_timeout(90, 0);  // safety nets for a loaded machine
    control.set_write_timeout(90, 0);
    control_routes(control, google, account);
    const int control_port = control.bind_to_any_port("127.0.0.1");
    if (control_port <= 0) {
        std::fprintf(stderr, "fake_google: could not open the control address\n");
        google.stop();
        return 1;
    }
    std::thread control_thread([&control] { control.listen_after_bind(); });
    std::printf("%s\ncontrol http://127.0.0.1:%d\n", google.base_url().c_str(), control_port);
    apis.set_batch_authority(google.base_url().substr(std::string_view("http://").size()));
    if (signed_in) std::printf("refresh-token %s\n", google.issue_refresh_token(account).c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    control.stop();
    control_thread.join();
    google.stop();
    if (!state_file.empty()) save_state(google, account, state_file);
    return 0;
}
