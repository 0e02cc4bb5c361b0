// Serving "mail-cid" requests from the inline-image registry.
#include "shell/cid_scheme.h"

#include <string>
#include <vector>

namespace shell {

namespace {

// Builds the whole answer before returning, so the registry is not used once WebKit starts reading
// the stream.
void serve_image(WebKitURISchemeRequest* request, gpointer data) {
    const auto& registry = *static_cast<const cid_protocol::CidResourceRegistry*>(data);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    cid_protocol::Request req;
    // WebKit may hand out a null string, from which a std::string must not be built; a missing
    // method counts as GET.
    req.method = method != nullptr ? method : "GET";
    req.uri = uri != nullptr ? uri : "";
    cid_protocol::Response answer = cid_protocol::respond(registry, req);

    // The body moves into the stream as it is: an image is not copied again.
    auto* body = new std::vector<unsigned char>(std::move(answer.body));
    // The vector lives on the heap because the stream may be read after this function returns; the
    // free function deletes it with the last reference to the bytes.
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               +[](gpointer b) { delete static_cast<std::vector<unsigned char>*>(b); },
                                               body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
        // The type is set on the response as well as in the header list. The name is compared
        // exactly, so "content-type" in lower case would reach the list alone.
        if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Drops this function's own references. The request keeps the response, the response the
    // stream and the stream the bytes, until the body is delivered.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void register_cid_scheme(WebKitWebContext* context, const cid_protocol::CidResourceRegistry& registry) {
    const std::string scheme(cid_protocol::kScheme);
    // The handler gets a heap copy of the registry handle as its data, so the caller's object need
    // not outlive this call; the destroy function deletes the copy.
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(), serve_image, new cid_protocol::CidResourceRegistry(registry),
        +[](gpointer r) { delete static_cast<cid_protocol::CidResourceRegistry*>(r); });
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());
}

}  // namespace shell
