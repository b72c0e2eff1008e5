// The request and response records of the HTTP layer and the decoding its handlers share.
#include "http_core.h"

#include <algorithm>
#include <cctype>

namespace devserver {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return {};
}

bool HttpRequest::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

std::string HttpRequest::param(const std::string& name) const {
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

void HttpResponse::set(std::string content, const std::string& content_type) {
    body = std::move(content);
    set_header("Content-Type", content_type);
}

void HttpResponse::set_header(const std::string& name, const std::string& value) {
    for (auto& h : headers)
        if (lower(h.first) == lower(name)) {
            h.second = value;
            return;
        }
    headers.emplace_back(name, value);
}

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (lower(h.first) == lower(name)) return h.second;
    return {};
}

std::string url_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

void parse_query(std::string_view text, std::multimap<std::string, std::string>& out) {
    while (!text.empty()) {
        const size_t amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            out.emplace(url_decode(pair.substr(0, eq), true),
                        eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1), true));
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
}

bool parse_multipart(std::string_view content_type, std::string_view body, std::vector<FormPart>& parts) {
    // The boundary parameter, quoted or not.
    const std::string type = lower(content_type);
    const size_t at = type.find("boundary=");
    if (at == std::string::npos) return false;
    std::string_view boundary = content_type.substr(at + 9);
    boundary = boundary.substr(0, boundary.find(';'));
    boundary = trim(boundary);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty() || boundary.size() > 70) return false;
    const std::string delimiter = "--" + std::string(boundary);
    const std::string next = "\r\n" + delimiter;

    size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) return false;
    pos += delimiter.size();
    for (;;) {
        if (body.substr(pos, 2) == "--") return true;  // closing delimiter
        if (body.substr(pos, 2) != "\r\n") return false;
        pos += 2;
        const size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) return false;
        FormPart part;
        std::string_view head = body.substr(pos, head_end - pos);
        while (!head.empty()) {
            const size_t eol = head.find("\r\n");
            const std::string_view line = head.substr(0, eol);
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) return false;
            const std::string name = lower(trim(line.substr(0, colon)));
            const std::string_view value = trim(line.substr(colon + 1));
            if (name == "content-disposition") {
                // form-data; name="x"; filename="y"
                const auto field = [&](std::string_view key, std::string& out) {
                    const std::string wanted = std::string(key) + "=\"";
                    size_t k = 0;
                    while ((k = value.find(wanted, k)) != std::string_view::npos) {
                        if (k == 0 || value[k - 1] == ' ' || value[k - 1] == ';') {
                            const size_t end = value.find('"', k + wanted.size());
                            if (end == std::string_view::npos) return false;
                            out = std::string(value.substr(k + wanted.size(), end - k - wanted.size()));
                            return true;
                        }
                        k += wanted.size();
                    }
                    return false;
                };
                if (lower(value.substr(0, 9)) != "form-data" || !field("name", part.name)) return false;
                part.has_filename = field("filename", part.filename);
            } else if (name == "content-type") {
                part.content_type = std::string(value);
            }
            if (eol == std::string_view::npos) break;
            head.remove_prefix(eol + 2);
        }
        if (part.name.empty()) return false;
        const size_t content_start = head_end + 4;
        const size_t end = body.find(next, content_start);
        if (end == std::string_view::npos) return false;
        part.content = body.substr(content_start, end - content_start);
        parts.push_back(std::move(part));
        pos = end + next.size();
    }
}

}  // namespace devserver
