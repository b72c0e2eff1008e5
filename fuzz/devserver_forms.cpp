// The substitute service's readers of request bodies and headers that stay its own: the
// multipart/form-data reader, the form (query) decoder, the media type and the cookie lookup.
// The first byte chooses:
//   0  the first line is a Content-Type, the rest a body for parse_multipart; what it accepts,
//      written out again with the same boundary, reads back as the same parts
//   1  a form body for parse_query (and url_decode), which never lengthens text
//   2  Cookie header values, one a line, for the page's cookie, and a Content-Type for media_type
#include "dev_server.h"
#include "fuzz_support.h"
#include "http_core.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

// The boundary parameter as the reader takes it.
std::string boundary_of(const std::string& content_type) {
    std::string lowered = content_type;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view b = std::string_view(content_type).substr(lowered.find("boundary=") + 9);
    b = b.substr(0, b.find(';'));
    while (!b.empty() && (b.front() == ' ' || b.front() == '\t')) b.remove_prefix(1);
    while (!b.empty() && (b.back() == ' ' || b.back() == '\t')) b.remove_suffix(1);
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
    return std::string(b);
}

std::string written(const std::string& boundary, const std::vector<devserver::FormPart>& parts) {
    std::string body;
    for (const auto& part : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.has_filename) body += "; filename=\"" + part.filename + "\"";
        body += "\r\n";
        if (!part.content_type.empty()) body += "Content-Type: " + part.content_type + "\r\n";
        body += "\r\n" + std::string(part.content) + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zmfuzz::set_up_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t line_end = input.find('\n');
    const std::string first_line = input.substr(0, line_end);

    switch (data[0] % 3) {
        case 0: {
            if (line_end == std::string::npos) return 0;
            const std::string body = input.substr(line_end + 1);
            std::vector<devserver::FormPart> parts;
            if (!devserver::parse_multipart(first_line, body, parts)) return 0;
            for (const auto& part : parts)
                ZMFUZZ_CHECK(part.content.data() >= body.data() &&
                                 part.content.data() + part.content.size() <= body.data() + body.size(),
                             "a part outside the body");
            // A name holding text like ` filename=` before its closing quote is ambiguous (the reader
            // looks for parameters without regard to quoting, as it may for a service of its own):
            // such parts are not written out again.
            for (const auto& part : parts)
                if (part.name.find("name=") != std::string::npos || part.filename.find("name=") != std::string::npos)
                    return 0;
            const std::string boundary = boundary_of(first_line);
            const std::string again = written(boundary, parts);
            std::vector<devserver::FormPart> reread;
            ZMFUZZ_CHECK(devserver::parse_multipart(first_line, again, reread), QString::fromStdString(again));
            ZMFUZZ_CHECK(reread.size() == parts.size(), QString::fromStdString(again));
            for (size_t i = 0; i < parts.size(); ++i) {
                ZMFUZZ_CHECK(reread[i].name == parts[i].name && reread[i].has_filename == parts[i].has_filename &&
                                 (!parts[i].has_filename || reread[i].filename == parts[i].filename) &&
                                 reread[i].content_type == parts[i].content_type &&
                                 reread[i].content == parts[i].content,
                             QString::fromStdString(again));
            }
            break;
        }
        case 1: {
            std::multimap<std::string, std::string> form;
            devserver::parse_query(input, form);
            for (const auto& [name, value] : form)
                ZMFUZZ_CHECK(name.size() + value.size() <= input.size(), "a longer form");
            ZMFUZZ_CHECK(devserver::url_decode(input, false).size() <= input.size(), "a longer decoding");
            break;
        }
        default: {
            devserver::HttpRequest request;
            size_t at = 0;
            while (at <= input.size()) {
                const size_t end = input.find('\n', at);
                request.headers.emplace_back(at == 0 ? "content-type" : "cookie",
                                             input.substr(at, end == std::string::npos ? std::string::npos : end - at));
                if (end == std::string::npos) break;
                at = end + 1;
            }
            (void)devserver::media_type(request.header("content-type"));
            const QString page = devserver::cookie(request, "zm_page");
            ZMFUZZ_CHECK(page == page.trimmed(), page);
            break;
        }
    }
    return 0;
}
