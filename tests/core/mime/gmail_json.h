// Test helper: builds Gmail message records from JSON text written in tests.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/gmail/types.h"

namespace test::gmail_json {

inline std::string b64url(std::string_view bytes, bool pad = false) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    if (bytes.size() - i == 1) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {a[v >> 18], a[(v >> 12) & 63]};
        if (pad) out += "==";
    } else if (bytes.size() - i == 2) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63]};
        if (pad) out += "=";
    }
    return out;
}

inline core::gmail::types::Part part_from(const nlohmann::json& j) {
    core::gmail::types::Part p;
    if (j.contains("partId")) p.part_id = j["partId"].get<std::string>();
    if (j.contains("mimeType")) p.mime_type = j["mimeType"].get<std::string>();
    if (j.contains("filename")) p.filename = j["filename"].get<std::string>();
    if (j.contains("headers"))
        for (const auto& h : j["headers"]) p.headers.push_back({h["name"].get<std::string>(), h["value"].get<std::string>()});
    if (j.contains("body")) {
        core::gmail::types::Body b;
        const auto& jb = j["body"];
        if (jb.contains("attachmentId")) b.attachment_id = jb["attachmentId"].get<std::string>();
        if (jb.contains("size")) b.size = jb["size"].get<std::uint64_t>();
        if (jb.contains("data")) b.data = jb["data"].get<std::string>();
        p.body = std::move(b);
    }
    if (j.contains("parts"))
        for (const auto& c : j["parts"]) p.parts.push_back(part_from(c));
    return p;
}

inline core::gmail::types::Message message_from(std::string_view text) {
    auto j = nlohmann::json::parse(text);
    core::gmail::types::Message m;
    m.id = j.value("id", "m1");
    if (j.contains("payload")) m.payload = part_from(j["payload"]);
    return m;
}

}  // namespace test::gmail_json
