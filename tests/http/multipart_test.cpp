/*
 * Builds multipart bodies by hand and checks what the form parser makes of them. part() writes a
 * single part and leaves the closing delimiter to the caller, so a case can also leave a form
 * unfinished. The first test sends a body through a socket, a router and parseMultipartForm.
 * Others call parseMultipartBody on a string, and the failure table fills a Request directly.
 */
#include <gtest/gtest.h>

#include "http/multipart.h"
#include "http/router.h"
#include "http_client.h"
#include "test_server.h"

namespace mavlet::http {
namespace {

const std::string kBoundary = "----formBoundary7MA4YWxk";

// An empty type leaves out the Content-Type line. The final CRLF belongs to the next delimiter,
// not to the data, so the parser must strip exactly that one.
std::string part(const std::string& disposition, const std::string& type, const std::string& data) {
    std::string out = "--" + kBoundary + "\r\nContent-Disposition: " + disposition + "\r\n";
    if (!type.empty()) out += "Content-Type: " + type + "\r\n";
    return out + "\r\n" + data + "\r\n";
}

TEST(Multipart, FieldsAndFilesThroughASocket) {
    Router r;
    r.post("/upload", [](Request& req, ResponseWriter& w) {
        auto form = parseMultipartForm(req, 1 << 20);
        if (!form.ok()) {
            w.error(400, form.error().message);
            return;
        }
        std::string out = "title=" + form->value("title") + ";";
        for (const FormFile& f : form->files) {
            out += f.field + ":" + f.filename + ":" + f.contentType + ":" + std::to_string(f.data.size()) + ";";
        }
        w.writeText(200, "text/plain", out);
    });
    test::TestServer server(r.handler());
    // The length is spelled out because the first byte is zero and would end a plain C string. It
    // counts 2 + 2 + 16 + 2 = 22 bytes, the size expected in the reply.
    std::string binary("\x00\xff\r\n--not-a-boundary\r\n", 22);
    std::string body = "preamble to ignore\r\n" + part("form-data; name=\"title\"", "", "Sommer 2024") +
                       part("form-data; name=\"file\"; filename=\"C:\\\\fake\\\\bild.jpg\"", "image/jpeg", binary) +
                       part("form-data; name=\"other\"; filename=\"../../etc/x.png\"", "", "PNG") + "--" + kBoundary +
                       "--\r\n";
    auto res = test::request(server.port(), "POST", "/upload",
                             {"Content-Type: multipart/form-data; boundary=" + kBoundary}, body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "title=Sommer 2024;file:bild.jpg:image/jpeg:22;other:x.png::3;");
}

TEST(Multipart, FileBytesAreKeptExactly) {
    // The data ends in a line break, two dashes and the first five boundary characters. A parser
    // that took a partial delimiter for a real one would cut the file here.
    std::string data = "line1\r\nline2\r\n\r\n--" + kBoundary.substr(0, 5);
    std::string body = part("form-data; name=\"f\"; filename=\"a.bin\"", "application/octet-stream", data) +
                       part("form-data; name=\"empty\"", "", "") + "--" + kBoundary + "--";
    auto form = parseMultipartBody(body, kBoundary);
    ASSERT_TRUE(form.ok()) << form.error().message;
    ASSERT_NE(form->file("f"), nullptr);
    EXPECT_EQ(form->file("f")->data, data);
    EXPECT_EQ(form->value("empty"), "");
    // Only the part without a filename counts as a value, and it counts although its data is
    // empty.
    ASSERT_EQ(form->values.size(), 1u);
    EXPECT_EQ(form->file("missing"), nullptr);
}

TEST(Multipart, ExtendedFilenameAndQuotedParameters) {
    // The extended form wins over the plain filename, and its percent escapes are decoded as
    // UTF-8: %C3%BC becomes ü.
    std::string body = part("form-data; name=\"f\"; filename=\"fallback.txt\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe.txt",
                            "text/plain", "x") +
                       part("form-data; name=\"q\\\"uoted\"", "", "v") + "--" + kBoundary + "--\r\n";
    auto form = parseMultipartBody(body, kBoundary);
    ASSERT_TRUE(form.ok()) << form.error().message;
    ASSERT_EQ(form->files.size(), 1u);
    EXPECT_EQ(form->files[0].filename, "Grüße.txt");
    EXPECT_EQ(form->value("q\"uoted"), "v");
}

TEST(Multipart, Failures) {
    struct Case {
        const char* what;
        std::string contentType;
        std::string body;
        // Byte limit given to parseMultipartForm. The last case is well formed, so its 200 data
        // bytes against a limit of 100 are what makes it fail.
        size_t cap;
    } cases[] = {
        {"not multipart", "application/json", "{}", 1000},
        {"no boundary", "multipart/form-data", "x", 1000},
        {"no opening boundary", "multipart/form-data; boundary=" + kBoundary, "just text", 1000},
        {"never closed", "multipart/form-data; boundary=" + kBoundary, part("form-data; name=\"a\"", "", "1"), 1000},
        {"headers cut", "multipart/form-data; boundary=" + kBoundary, "--" + kBoundary + "\r\nContent-Disp", 1000},
        {"over the cap", "multipart/form-data; boundary=" + kBoundary,
         part("form-data; name=\"a\"", "", std::string(200, 'z')) + "--" + kBoundary + "--", 100},
    };
    for (const Case& c : cases) {
        auto req = Request::make("POST", "/");
        ASSERT_TRUE(req.ok());
        req->headers().set("Content-Type", c.contentType);
        req->setBody(c.body);
        EXPECT_FALSE(parseMultipartForm(*req, c.cap).ok()) << c.what;
    }
}

}  // namespace
}  // namespace mavlet::http
