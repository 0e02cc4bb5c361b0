// Routes of the fake batch endpoint and of the streamed attachment replies.
#include "fake_google/apis_host.h"
#include "support/eventually.h"

#include <httplib.h>

#include <regex>

namespace test::fake_google {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Sizes of successive body pieces, used round and round. All are odd, so a piece often ends inside
// a four-character Base64 group, and a reader has to carry the rest over to the next piece.
constexpr std::size_t kChunkCycle[] = {1, 7, 4093, 8191, 65537, 13, 30011};

// Length of unpadded Base64 for n bytes: whole groups of three give four characters, and a rest of
// one or two bytes gives two or three. For n = 5 that is 4 + 3 = 7.
std::uint64_t b64_len(std::uint64_t n) { return 4 * (n / 3) + (n % 3 ? n % 3 + 1 : 0); }

// The reply body of a streamed attachment, produced front to back.
struct BodyStream {
    std::string prefix, suffix;
    std::uint64_t size = 0;
    // Characters between prefix and suffix, set by shape_body(). With padding it exceeds
    // b64_len(size), and data_char() fills the difference with "=".
    std::uint64_t data_chars = 0;
    std::uint64_t pos = 0;  // in the whole body
    std::size_t cycle = 0;
    std::optional<std::uint64_t> corrupt_at;

    std::uint64_t length() const { return prefix.size() + data_chars + suffix.size(); }

    // Works out one character from its index alone, so a body of any size needs no buffer. For k =
    // 5 the group is 1 and covers bytes 3 to 5; the place in the group is 1, so the bits are
    // shifted right by 12.
    char data_char(std::uint64_t k) const {
        if (k == corrupt_at) return '!';
        if (k >= b64_len(size)) return '=';
        const std::uint64_t group = k / 4, at = k % 4, base = group * 3;
        std::uint32_t bits = 0;
        // Bytes past the end count as zero, which is how Base64 fills the last incomplete group.
        for (std::uint64_t j = 0; j < 3; ++j)
            bits = (bits << 8) | (base + j < size ? FakeApisHost::pattern_byte(base + j) : 0u);
        return kB64[(bits >> (18 - 6 * at)) & 63];
    }

    // Gives the next piece of the body and moves pos past it. The caller must keep pos at or below
    // limit, since the subtraction is unsigned; at pos == limit the piece is empty.
    std::string next(std::uint64_t limit) {
        std::uint64_t want = std::min<std::uint64_t>(kChunkCycle[cycle++ % std::size(kChunkCycle)], limit - pos);
        std::string out;
        out.reserve(want);
        while (want-- > 0) {
            if (pos < prefix.size()) out.push_back(prefix[pos]);
            else if (pos < prefix.size() + data_chars) out.push_back(data_char(pos - prefix.size()));
            else out.push_back(suffix[pos - prefix.size() - data_chars]);
            ++pos;
        }
        return out;
    }
};

// Padding, a corrupt character and an envelope filled to a body length.
void shape_body(BodyStream& body, const StreamedAttachment& a) {
    // For 4 bytes the padded form has 4 * (6 / 3) = 8 characters and the unpadded one 6.
    body.data_chars = a.padded ? 4 * ((a.size + 2) / 3) : b64_len(a.size);
    body.corrupt_at = a.corrupt_at;
    // Has to follow the setting of data_chars, which length() adds in. The spaces go in after the
    // opening brace, where JSON allows them; a body_length that is not larger than the body
    // changes nothing.
    if (a.body_length && *a.body_length > body.length())
        body.prefix.insert(1, std::string(static_cast<std::size_t>(*a.body_length - body.length()), ' '));
}

std::string reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

FakeApisHost::FakeApisHost(FakeGoogle& upstream) : upstream_(upstream) {}
FakeApisHost::~FakeApisHost() { stop(); }

// Port 0 makes serve() take a free port. Later calls of serve() find port_ set and bind that one
// again, so base_url() stays the same.
bool FakeApisHost::start() {
    port_ = 0;
    return serve();
}

void FakeApisHost::set_reachable(bool reachable) {
    switch_.set(reachable, port_, server_.get(), thread_, [this] { return serve(); });
}

bool FakeApisHost::serve() {
    server_ = std::make_unique<httplib::Server>();
    server_->set_keep_alive_timeout(1);
    server_->set_socket_options(reusable_socket_options);
    // Safety nets for a loaded machine, like the fake service's own.
    server_->set_read_timeout(90, 0);
    server_->set_write_timeout(90, 0);
    for (const char* path : {"/batch", "/batch/gmail/v1"})
        server_->Post(path, [this](const httplib::Request& q, httplib::Response& r) { on_batch(q, r); });
    server_->Get(R"(/gmail/v1/users/me/messages/[^/]+/attachments/[^/]+)",
                 [this](const httplib::Request& q, httplib::Response& r) { on_attachment(q, r); });
    // httplib tries handlers in the order they were registered, so this catch-all has to come
    // after the batch and attachment routes.
    on_every_method(*server_, ".*", [this](const httplib::Request& q, httplib::Response& r) {
        {
            std::lock_guard lock(mutex_);
            refused_.push_back(q.method + " " + q.path + ": no such path");
        }
        r.status = 404;
        r.set_content("Not Found", "text/plain");
    });
    // Binding happens here, before the thread starts, so the port is known and a failure can be
    // returned to the caller.
    if (port_ == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return false;
    } else if (!server_->bind_to_port("127.0.0.1", port_)) {
        return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A loaded machine may start the thread late; the limit is a safety net.
    return test::eventually([&] { return server_->is_running(); });
}

// Can be called more than once. The thread runs inside server_, so it is joined before the server
// may be destroyed or replaced.
void FakeApisHost::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeApisHost::base_url() const { return "http://" + authority(); }
std::string FakeApisHost::authority() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeApisHost::set_batch_authority(std::string authority) {
    std::lock_guard lock(mutex_);
    batch_authority_ = std::move(authority);
}

// The host name that each part's Host line must carry, or on_batch() counts the batch as
// malformed.
std::string FakeApisHost::batch_authority() const {
    std::lock_guard lock(mutex_);
    return batch_authority_.empty() ? authority() : batch_authority_;
}

void FakeApisHost::add_streamed(const std::string& message_id, const std::string& attachment_id,
                                StreamedAttachment a) {
    std::lock_guard lock(mutex_);
    streamed_[{message_id, attachment_id}] = a;
}
void FakeApisHost::set_batch_style(BatchReplyStyle style) {
    std::lock_guard lock(mutex_);
    style_ = style;
}
void FakeApisHost::fail_batch(int status, int times) {
    std::lock_guard lock(mutex_);
    batch_faults_.emplace_back(status, times);
}
void FakeApisHost::before_batch(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    before_batch_ = std::move(hook);
}
std::vector<std::string> FakeApisHost::refusals() const {
    std::lock_guard lock(mutex_);
    return refused_;
}
std::vector<BatchCall> FakeApisHost::batch_calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}
std::size_t FakeApisHost::attachment_requests() const {
    std::lock_guard lock(mutex_);
    return attachment_requests_;
}

// Records the batch, takes it apart, then answers it with a forced error or with one embedded
// reply per part, in the order of the parts.
void FakeApisHost::on_batch(const httplib::Request& req, httplib::Response& res) {
    BatchCall call;
    call.content_type = req.get_header_value("Content-Type");
    call.body = req.body;
    const std::string auth = req.get_header_value("Authorization");
    // An unknown or expired token only leaves the account empty. The batch goes on, and the fake
    // Gmail API judges the same Authorization header for each part.
    if (auth.starts_with("Bearer ")) call.account = upstream_.account_of_access_token(auth.substr(7)).value_or("");

    // The request exactly as the client writes it: CRLF lines, one GET per part.
    static const std::regex kType(R"(multipart/mixed; boundary=(batch_[0-9a-f]{32}))");
    static const std::regex kPart(
        "\r\nContent-Type: application/http\r\nContent-ID: <([^\r\n>]*)>\r\n\r\nGET (/gmail/v1/[^ \r\n]*) "
        "HTTP/1\\.1\r\nHost: ([^\r\n]+)\r\n\r\n");
    std::smatch m;
    bool ok = std::regex_match(call.content_type, m, kType);
    if (ok) {
        const std::string delim = "--" + m[1].str();
        ok = call.body.starts_with(delim) && call.body.ends_with(delim + "--\r\n");
        std::size_t pos = delim.size();
        // pos stands just behind a delimiter, and the loop ends when only the closing "--" and
        // line end are left. The check above made sure that the body ends in a delimiter, so
        // find() succeeds for each piece.
        while (ok && call.body.compare(pos, std::string::npos, "--\r\n") != 0) {
            const auto next = call.body.find(delim, pos);
            std::smatch pm;
            const std::string piece = call.body.substr(pos, next - pos);
            if (!std::regex_match(piece, pm, kPart) || pm[3].str() != batch_authority()) ok = false;
            else call.parts.emplace_back(pm[1].str(), pm[2].str());
            pos = next + delim.size();
        }
    }
    call.well_formed = ok && call.parts.size() <= 100;  // Google takes up to 100 calls a batch

    std::optional<int> forced;
    BatchReplyStyle style;
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        // Recorded before a fault or refusal is decided, so batch_calls() includes batches that
        // were answered with an error.
        calls_.push_back(call);
        style = style_;
        hook = before_batch_;
        // The oldest fault is used up first: (503, 2) answers two batches with 503 and is then
        // removed. A forced status also hides a malformed batch from refusals().
        if (!batch_faults_.empty()) {
            forced = batch_faults_.front().first;
            if (--batch_faults_.front().second == 0) batch_faults_.erase(batch_faults_.begin());
        }
        if (!forced && !call.well_formed) {
            forced = 400;
            refused_.push_back("POST " + req.path + ": malformed batch");
        }
    }
    // Runs without mutex_, so the hook may call this host's own methods.
    if (hook) hook();
    if (forced) {
        res.status = *forced;
        res.set_content(R"({"error":{"code":)" + std::to_string(*forced) + R"(,"message":"batch refused"}})",
                        "application/json");
        return;
    }

    const std::string eol = style.crlf ? "\r\n" : "\n";
    const std::string boundary = "batch_reply_Zx81";
    httplib::Client inner("127.0.0.1", upstream_.port());
    inner.set_read_timeout(90, 0);  // the fake may answer late on purpose or on a loaded machine
    std::string out;
    for (const auto& [id, path] : call.parts) {
        // Parts are fetched one after another, so their effects on the fake mailbox keep the order
        // of the batch.
        auto r = inner.Get(path, httplib::Headers{{"Authorization", auth}});
        const int status = r ? r->status : 502;
        out += "--" + boundary + eol + "Content-Type: application/http" + eol;
        if (style.content_ids) out += "Content-ID: <" + (style.response_prefix ? "response-" + id : id) + ">" + eol;
        out += eol + "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + eol;
        out += "Content-Type: application/json; charset=UTF-8" + eol;
        if (r && r->has_header("Retry-After")) out += "Retry-After: " + r->get_header_value("Retry-After") + eol;
        // The last line end belongs to the next delimiter, not to the embedded body.
        out += eol + (r ? r->body : std::string()) + eol;
    }
    out += "--" + boundary + "--" + eol;
    res.status = 200;
    res.set_content(out, style.boundary_in_type ? "multipart/mixed; boundary=" + boundary : "multipart/mixed");
}

void FakeApisHost::on_attachment(const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ") || !upstream_.account_of_access_token(auth.substr(7))) {
        res.status = 401;
        return;
    }
    // The target still has its query, which the ids exclude and the tail of the pattern swallows.
    static const std::regex kPath(R"(/gmail/v1/users/me/messages/([^/]+)/attachments/([^/?]+).*)");
    std::smatch m;
    std::regex_match(req.target, m, kPath);
    std::optional<StreamedAttachment> a;
    {
        std::lock_guard lock(mutex_);
        ++attachment_requests_;
        if (auto it = streamed_.find({m[1].str(), m[2].str()}); it != streamed_.end()) a = it->second;
    }
    if (!a) {
        httplib::Client inner("127.0.0.1", upstream_.port());
        inner.set_read_timeout(90, 0);  // the fake may answer late on purpose or on a loaded machine
        auto r = inner.Get(req.target, httplib::Headers{{"Authorization", auth}});
        res.status = r ? r->status : 502;
        if (r) res.set_content(r->body, "application/json");
        return;
    }

    // Shared, because httplib calls the content provider after this function has returned.
    auto body = std::make_shared<BodyStream>();
    body->prefix = a->size_member ? R"({"size": )" + std::to_string(a->size) + R"(, "data": ")" : R"({"data":")";
    body->suffix = R"(", "attachmentId": ")" + m[2].str() + "\"}";
    body->size = a->size;
    shape_body(*body, *a);
    const std::uint64_t end = a->cut_after ? std::min(*a->cut_after, body->length()) : body->length();
    const bool cut = a->cut_after.has_value();
    const bool clean = a->cut_cleanly;
    res.status = 200;
    if (a->chunked) {
        res.set_chunked_content_provider("application/json", [body, end, cut, clean](std::size_t, httplib::DataSink& sink) {
            if (body->pos < end) {
                const std::string piece = body->next(end);
                return sink.write(piece.data(), piece.size());
            }
            // Returning false drops the connection without the final chunk, so the client can see
            // the cut. A clean cut goes on to done() and looks like a complete reply.
            if (cut && !clean) return false;
            sink.done();
            return true;
        });
        return;
    }
    // A declared length beyond the real end makes httplib ask for more than there is; the provider
    // then returns false and the connection closes early.
    const std::uint64_t declared = a->declared_length.value_or(body->length());
    res.set_content_provider(static_cast<std::size_t>(declared), "application/json",
                             [body, end](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 if (body->pos >= end) return false;  // cut short, or a length that lied
                                 const std::string piece = body->next(end);
                                 return sink.write(piece.data(), piece.size());
                             });
}

}  // namespace test::fake_google
