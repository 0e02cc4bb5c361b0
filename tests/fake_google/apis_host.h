// A second fake Google host on 127.0.0.1, beside FakeGoogle: Gmail's batch
// endpoint (each embedded GET answered by the fake Gmail API of the
// FakeGoogle it fronts) and attachment replies streamed in the ways that
// matter to a streaming reader: declared length or chunked, odd chunk sizes,
// cut short, oversize. Generated on the fly, never held whole.
// Google serves batches at "/batch" (the discovery document's batchPath, on
// gmail.googleapis.com) and at the older "/batch/gmail/v1"
// (www.googleapis.com); this host answers both. A batch whose token has
// expired is answered 200 with a 401 in every part, as Google does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_google/server.h"

namespace test::fake_google {

// An attachment whose content is pattern_byte(0 .. size-1).
struct StreamedAttachment {
    std::uint64_t size = 0;
    bool chunked = false;                          // else Content-Length
    std::optional<std::uint64_t> declared_length;  // a Content-Length that lies
    bool size_member = true;                       // "size" in the envelope
    std::optional<std::uint64_t> cut_after;        // body bytes sent before the cut
    bool cut_cleanly = false;                      // end the (chunked) body there instead of dropping
    // Shapes at the edges of the transfer bound and of the data's form.
    bool padded = false;                       // the data ends in "=" padding
    std::optional<std::uint64_t> body_length;  // spaces fill the envelope up to this body length
    std::optional<std::uint64_t> corrupt_at;   // this data character is sent as '!'
};

struct BatchReplyStyle {
    bool crlf = true;
    bool content_ids = true;      // "Content-ID: <response-ID>"
    bool response_prefix = true;  // else "<ID>"
    bool boundary_in_type = true;
};

struct BatchCall {
    std::string content_type;
    std::string body;
    std::string account;
    bool well_formed = false;
    std::vector<std::pair<std::string, std::string>> parts;  // content id, path
};

class FakeApisHost {
public:
    explicit FakeApisHost(FakeGoogle& upstream);
    ~FakeApisHost();
    FakeApisHost(const FakeApisHost&) = delete;
    FakeApisHost& operator=(const FakeApisHost&) = delete;

    bool start();
    void stop();
    // As FakeGoogle::set_reachable: refused connections on a held port.
    void set_reachable(bool reachable);
    std::string base_url() const;  // "http://127.0.0.1:<port>"
    std::string authority() const;  // "127.0.0.1:<port>"

    static unsigned char pattern_byte(std::uint64_t i) {
        return static_cast<unsigned char>((i * 131 + (i >> 9) * 7 + 17) & 0xFF);
    }

    // Served at "/gmail/v1/users/me/messages/<message>/attachments/<attachment>";
    // other attachments are fetched from the fake Gmail API.
    void add_streamed(const std::string& message_id, const std::string& attachment_id, StreamedAttachment a);

    void set_batch_style(BatchReplyStyle style);
    // The next `times` batch requests are answered with `status` as a whole.
    void fail_batch(int status, int times = 1);
    // Runs before each batch is answered (for a change "made meanwhile").
    void before_batch(std::function<void()> hook);
    std::vector<BatchCall> batch_calls() const;
    std::size_t attachment_requests() const;
    // Requests Google would refuse: malformed batches and unknown paths
    // (each as "METHOD path: why"). The embedded GETs are held against their
    // methods by the fake Gmail API, which keeps its own refusals.
    std::vector<std::string> refusals() const;

    // Answers one batch request; also where another host serves the route
    // (FakeGoogle::serve_batch), whose authority the parts then name.
    void answer_batch(const httplib::Request& req, httplib::Response& res) { on_batch(req, res); }
    void set_batch_authority(std::string authority);

private:
    void on_batch(const httplib::Request& req, httplib::Response& res);
    std::string batch_authority() const;
    std::string batch_authority_;  // empty: this host's own
    void on_attachment(const httplib::Request& req, httplib::Response& res);

    FakeGoogle& upstream_;
    bool serve();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    HostSwitch switch_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, StreamedAttachment> streamed_;
    BatchReplyStyle style_;
    std::vector<std::pair<int, int>> batch_faults_;  // status, times
    std::vector<BatchCall> calls_;
    std::size_t attachment_requests_ = 0;
    std::function<void()> before_batch_;
    std::vector<std::string> refused_;
};

}  // namespace test::fake_google
