// The four image-service clients over real HTTP against the stand-in: one
// table of reply cases run for every client.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "ageestim/client.h"
#include "ai/ai_standin.h"
#include "facedetect/client.h"
#include "imagequality/client.h"
#include "nsfw/nsfw.h"

namespace mavlet {
namespace {

using nlohmann::json;
using test::AIStandIn;

// A client's call with its result as JSON, so one table serves all four.
using Call = std::function<Result<nlohmann::ordered_json>(const std::string& url, const std::string& secret)>;

// Hides the client's own type behind Call: builds a fresh client for each call, runs op on a fixed
// path, and either passes the error on or converts the value. The lambda captures by copy because
// it outlives this function. SuccessSendsThePathAndTheSecret expects the same path in the request
// body.
template <typename C, typename Op, typename ToJ>
Call makeCall(C (*newClient)(std::string, std::string), Op op, ToJ toJSON) {
    return [=](const std::string& url, const std::string& secret) -> Result<nlohmann::ordered_json> {
        auto client = newClient(url, secret);
        auto r = (client.*op)("/pictures/a.jpg");
        if (!r) return r.error();
        return toJSON(*r);
    };
}

struct ClientKind {
    const char* name;
    std::string endpoint;
    // The whole message, compared for equality, while decodeLabel is only the start of one and is
    // followed by ": ".
    std::string notAvailable;
    std::string decodeLabel;
    Call call;
    std::string wrongType;   // a reply with a member of the wrong type
    std::string outOfRange;  // a reply with values outside their range
    // What outOfRange gives: the decoded JSON, or empty for a decode error.
    std::string outOfRangeResult;
};

// The order of the rows matters: SuccessSendsThePathAndTheSecret pairs them by index with its own
// list of expected results, so a new or moved row needs the same change there.
std::vector<ClientKind> clientKinds() {
    // Three clients clamp to 0..1: face confidence 2.5 becomes 1.0 and -1 becomes 0.0, quality 1.5
    // becomes 1.0, and nsfw -0.5 and 1.25 become 0.0 and 1.0 while 0.5 stays. The age row has an
    // empty result because a point of -1 is refused instead of clamped.
    return {
        {"face", "/face/detect", facedetect::kNotAvailableText, "decode face-detect response",
         makeCall(facedetect::NewClient, &facedetect::Client::Detect,
                  [](const facedetect::Result& r) { return facedetect::ToJSON(r); }),
         R"({"faces":[{"x":1.5}]})", R"({"faces":[{"x":1,"confidence":2.5},{"confidence":-1}]})",
         R"({"faces":[{"x":1,"y":0,"width":0,"height":0,"confidence":1.0,"source":""},)"
         R"({"x":0,"y":0,"width":0,"height":0,"confidence":0.0,"source":""}],"image_width":0,"image_height":0,)"
         R"("models_used":null,"raw_count":0,"merged_count":0})"},
        {"quality", "/quality/score", imagequality::kNotAvailableText, "decode quality response",
         makeCall(imagequality::NewClient, &imagequality::Client::Assess,
                  [](const imagequality::Score& s) { return imagequality::ToJSON(s); }),
         R"({"overall":"high"})", R"({"overall":1.5})",
         R"({"overall":1.0,"per_model":null,"models_used":null,"model_family":""})"},
        {"nsfw", "/nsfw/classify", nsfw::kNotAvailableText, "decode nsfw response",
         makeCall(nsfw::NewClient, &nsfw::Client::ClassifyImage, [](const nsfw::Scores& s) { return nsfw::ToJSON(s); }),
         R"({"explicit":"yes"})", R"({"neutral":-0.5,"explicit":1.25,"hentai":0.5})",
         R"({"neutral":0.0,"drawing":0.0,"suggestive":0.0,"explicit":1.0,"hentai":0.5})"},
        {"age", "/age/estimate", ageestim::kNotAvailableText, "decode age response",
         makeCall(ageestim::NewClient, &ageestim::Client::EstimateFace,
                  [](const ageestim::Estimate& e) { return ageestim::ToJSON(e); }),
         R"({"model":7})", R"({"point":-1,"uncertainty":3})", ""},
    };
}

// Runs each of the eight replies against each of the four clients, 32 pairs in all. Both columns
// of a reply are functions of the client, since endpoint, field names and error texts differ
// between them.
TEST(ImageClients, ReplyCases) {
    struct Reply {
        const char* name;
        std::function<json(const ClientKind&)> control;
        // Expected error prefix; empty: success.
        std::function<std::string(const ClientKind&)> wantError;
    };
    const std::vector<Reply> replies = {
        {"capability missing",
         [](const ClientKind& k) {
             // A 503 has to give the client's own fixed text, without the body "no"; the equality
             // check at the end of the loop makes sure of that.
             return json{{"status", {{k.endpoint, 503}}}, {"body", {{k.endpoint, "no"}}}};
         },
         [](const ClientKind& k) { return k.notAvailable; }},
        {"other status",
         [](const ClientKind& k) {
             // Any text the server sends with another error status is expected in the message,
             // after the code.
             return json{{"status", {{k.endpoint, 500}}}, {"body", {{k.endpoint, "boom"}}}};
         },
         [](const ClientKind&) { return std::string("ai server returned 500: boom"); }},
        {"bad JSON",
         [](const ClientKind& k) {
             return json{{"body", {{k.endpoint, "{nope"}}}};
         },
         [](const ClientKind& k) { return k.decodeLabel + ": "; }},
        {"not an object",
         [](const ClientKind& k) {
             // This is valid JSON, so it gets past the parser and fails only because the top level
             // is an array.
             return json{{"body", {{k.endpoint, "[1,2]"}}}};
         },
         [](const ClientKind& k) { return k.decodeLabel + ": "; }},
        {"wrong type",
         [](const ClientKind& k) {
             // The expected text goes on with "field ", so the error must come from reading a
             // member, not from parsing the reply.
             return json{{"body", {{k.endpoint, k.wrongType}}}};
         },
         [](const ClientKind& k) { return k.decodeLabel + ": field "; }},
        {"non-finite number",
         [](const ClientKind& k) {
             // The key must be a number the client really reads, as unknown members can be
             // ignored. A new client needs its own branch here, or it falls through to "point".
             const std::string key = k.endpoint == "/face/detect"     ? "raw_count"
                                     : k.endpoint == "/quality/score" ? "overall"
                                     : k.endpoint == "/nsfw/classify" ? "explicit"
                                                                      : "point";
             // 1e400 is well-formed JSON but beyond the largest double, about 1.8e308. The
             // expected prefix ends at ": ", so the test doesn't fix which stage rejects it.
             return json{{"body", {{k.endpoint, "{\"" + key + "\":1e400}"}}}};
         },
         [](const ClientKind& k) { return k.decodeLabel + ": "; }},
        {"NaN",
         [](const ClientKind& k) {
             // JSON has no NaN literal, so the whole reply is malformed and it doesn't matter that
             // the key is "x".
             return json{{"body", {{k.endpoint, R"({"x":NaN})"}}}};
         },
         [](const ClientKind& k) { return k.decodeLabel + ": "; }},
        {"wrong secret",
         [](const ClientKind&) {
             return json{{"secret", "other"}};
         },
         [](const ClientKind&) { return std::string("ai server returned 403: forbidden"); }},
    };
    for (const auto& kind : clientKinds()) {
        for (const auto& reply : replies) {
            SCOPED_TRACE(std::string(kind.name) + ": " + reply.name);
            // A new server for each pair keeps one case's status, body or secret from reaching the
            // next.
            AIStandIn server(reply.control(kind));
            auto r = kind.call(server.url(), "s3cret");
            // The streamed part is evaluated only when the assertion fails, which is when r holds
            // a value to dump.
            ASSERT_FALSE(r.ok()) << r->dump();
            const std::string want = reply.wantError(kind);
            // rfind with position 0 can match only at the start, so this is a prefix test; the
            // rest of the message is left open.
            EXPECT_EQ(r.error().message.rfind(want, 0), 0u) << r.error().message;
            // Checks both directions: the 503 case must equal the text exactly, and no other
            // failure may be reported as a missing capability.
            EXPECT_EQ(r.error().message == kind.notAvailable, std::string(reply.name) == "capability missing");
        }
    }
}

TEST(ImageClients, SuccessSendsThePathAndTheSecret) {
    // Compared as text, so member order counts; ordered_json keeps the order in which ToJSON adds
    // members. The entries follow the rows of clientKinds(). The age warning is pasted in
    // unescaped, which works only while kDefaultWarning has no character that JSON must escape.
    const std::vector<std::string> want = {
        R"({"faces":[{"x":10,"y":20,"width":30,"height":40,"confidence":0.9,"source":"stand-in"}],)"
        R"("image_width":160,"image_height":120,"models_used":["stand-in"],"raw_count":2,"merged_count":1})",
        R"({"overall":0.5,"sharpness":0.25,"technical":0.75,"per_model":{"stand-in":0.5},"models_used":["stand-in"],)"
        R"("model_family":"stand-in"})",
        R"({"neutral":0.9,"drawing":0.02,"suggestive":0.05,"explicit":0.02,"hentai":0.01,"model_name":"stand-in",)"
        R"("model_family":"stand-in-family"})",
        std::string(R"({"point":34.2,"uncertainty":5.8,"model":"stand-in","warning":")") + ageestim::kDefaultWarning +
            "\"}",
    };
    const auto kinds = clientKinds();
    for (size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(kinds[i].name);
        AIStandIn server({{"secret", "s3cret"}});
        auto r = kinds[i].call(server.url(), "s3cret");
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->dump(), want[i]);
        auto reqs = server.requests();
        // Exactly one request: a probe or a retry by the client would fail here.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0]["method"], "POST");
        EXPECT_EQ(reqs[0]["path"], kinds[i].endpoint);
        EXPECT_EQ(reqs[0]["body"], R"({"path":"/pictures/a.jpg"})");
        EXPECT_EQ(reqs[0]["secret"], "s3cret");
        EXPECT_EQ(reqs[0]["content_type"], "application/json");

        // Without a secret no header goes out.
        AIStandIn open;
        ASSERT_TRUE(kinds[i].call(open.url(), "").ok());
        // Null tells a header that was never sent from one sent with an empty value.
        EXPECT_TRUE(open.requests().at(0)["secret"].is_null());
    }
}

TEST(ImageClients, ValuesOutOfRange) {
    for (const auto& kind : clientKinds()) {
        SCOPED_TRACE(kind.name);
        AIStandIn server({{"body", {{kind.endpoint, kind.outOfRange}}}});
        auto r = kind.call(server.url(), "");
        // An empty expected result selects the error branch, which also wants the message to name
        // a field. Only the age row takes it.
        if (kind.outOfRangeResult.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message.rfind(kind.decodeLabel + ": field ", 0), 0u) << r.error().message;
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_EQ(r->dump(), kind.outOfRangeResult);
        }
    }
    // An uncertainty below 0 is refused too.
    AIStandIn server({{"body", {{"/age/estimate", R"({"point":30,"uncertainty":-0.5})"}}}});
    // The point of 30 is acceptable, so the refusal can only come from the uncertainty.
    EXPECT_FALSE(ageestim::NewClient(server.url(), "").EstimateFace("/a.jpg").ok());
}

TEST(ImageClients, RefusedConnectionComesBackUnchanged) {
    // With nothing listening on the port, the connection itself fails and no HTTP status exists.
    const std::string url = "http://127.0.0.1:" + std::to_string(test::UnusedPort());
    for (const auto& kind : clientKinds()) {
        SCOPED_TRACE(kind.name);
        auto r = kind.call(url, "s");
        ASSERT_FALSE(r.ok());
        // Only the method and URL are fixed; the cause after them is left open. A client that
        // turned this failure into its not-available text would fail here.
        EXPECT_EQ(r.error().message.rfind("Post \"" + url + kind.endpoint + "\": ", 0), 0u) << r.error().message;
    }
}

TEST(ImageClients, TimeLimitsOfTheCallers) {
    // Reads the limit a newly built client carries. The empty URL doesn't matter, as no request is
    // made.
    EXPECT_EQ(facedetect::NewClient("", "").HTTP.Timeout, std::chrono::seconds(60));
    EXPECT_EQ(imagequality::NewClient("", "").HTTP.Timeout, std::chrono::seconds(30));
    EXPECT_EQ(nsfw::NewClient("", "").HTTP.Timeout, std::chrono::seconds(30));
    EXPECT_EQ(ageestim::NewClient("", "").HTTP.Timeout, std::chrono::seconds(30));

    // The delay must outlast the 300 ms set below, so that the client gives up before the reply
    // comes.
    AIStandIn server({{"delay", {{"/quality/score", 5}}}});
    auto client = imagequality::NewClient(server.url(), "");
    // The limit is a plain member, so a change after construction applies to the next call.
    client.HTTP.Timeout = std::chrono::milliseconds(300);
    auto r = client.Assess("/x.jpg");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
}

// A raised cancel flag ends the request of every client instead of waiting
// for a slow server's reply.
TEST(ImageClients, ARaisedCancelEndsTheRequest) {
    // Starts as null and turns into an object at the first string key. One server then delays all
    // four endpoints.
    json delays;
    for (const char* e : {"/face/detect", "/quality/score", "/nsfw/classify", "/age/estimate"}) delays[e] = 5;
    AIStandIn server({{"delay", delays}});
    // Raised before the first request, so this covers a flag that is already set when the call
    // starts, not one raised midway.
    const std::atomic<bool> cancel{true};
    // Takes the client by value and returns it, so a temporary from NewClient can be passed in.
    // The client keeps only a pointer, so the flag has to outlive every call made with it.
    auto withCancel = [&](auto client) {
        client.HTTP.Cancel = &cancel;
        return client;
    };
    // Brings four different result types down to one string. "answered" can't match the expected
    // message, so an unexpected success fails the comparison below.
    auto failure = [](const auto& r) { return r.ok() ? std::string("answered") : r.error().message; };
    const std::vector<std::pair<std::string, std::string>> results = {
        {"/face/detect", failure(withCancel(facedetect::NewClient(server.url(), "")).Detect("/a.jpg"))},
        {"/quality/score", failure(withCancel(imagequality::NewClient(server.url(), "")).Assess("/a.jpg"))},
        {"/nsfw/classify", failure(withCancel(nsfw::NewClient(server.url(), "")).ClassifyImage("/a.jpg"))},
        {"/age/estimate", failure(withCancel(ageestim::NewClient(server.url(), "")).EstimateFace("/a.jpg"))},
    };
    for (const auto& [endpoint, message] : results) {
        // Full equality, not a prefix: nothing may follow "cancelled".
        EXPECT_EQ(message, "Post \"" + server.url() + endpoint + "\": cancelled");
    }
}

TEST(ImageClients, ServerValuesAreKeptAsSent) {
    AIStandIn server({{"body",
                       {{"/quality/score", R"({"overall":1,"extra":{"x":1},"sharpness":null,"per_model":{"m":0.5}})"},
                        {"/nsfw/classify", R"({"explicit":0.5,"models_used":["a","b"],"agreement":0.75})"},
                        {"/age/estimate", R"({"point":15,"uncertainty":15,"model":"m","warning":"own"})"}}}});
    auto q = imagequality::NewClient(server.url(), "").Assess("/a.jpg");
    ASSERT_TRUE(q.ok()) << q.error().message;
    // The unknown "extra" is dropped, a null sharpness is left out like a missing one, and the
    // integer 1 is printed as 1.0.
    EXPECT_EQ(imagequality::ToJSON(*q).dump(),
              R"({"overall":1.0,"per_model":{"m":0.5},"models_used":null,"model_family":""})");
    auto n = nsfw::NewClient(server.url(), "").ClassifyImage("/a.jpg");
    ASSERT_TRUE(n.ok()) << n.error().message;
    // The five scores are printed even when the server omits them, as 0.0. models_used and
    // agreement appear because they were sent; the nsfw row of clientKinds() shows the output
    // without them.
    EXPECT_EQ(nsfw::ToJSON(*n).dump(),
              R"({"neutral":0.0,"drawing":0.0,"suggestive":0.0,"explicit":0.5,"hentai":0.0,"models_used":["a","b"],)"
              R"("agreement":0.75})");
    auto a = ageestim::NewClient(server.url(), "").EstimateFace("/a.jpg");
    ASSERT_TRUE(a.ok()) << a.error().message;
    // A warning from the server wins over kDefaultWarning.
    EXPECT_EQ(a->warning, "own");
}

TEST(AgeEstimate, DisplayAndUncertainty) {
    // The display rounds and the flag doesn't: 14.99 is shown as 15 but isn't high, while exactly
    // 15 is. The display strings are split after the first escapes because a \x escape takes in
    // every hex digit that follows, so the digits of the number would become part of it.
    struct Case {
        double point, uncertainty;
        const char* display;
        bool high;
    } cases[] = {
        {34.2, 5.8,
         "\xE2\x89\x88"
         "34 \xC2\xB1 6 years",
         false},
        {20, 15,
         "\xE2\x89\x88"
         "20 \xC2\xB1 15 years",
         true},
        {20, 14.99,
         "\xE2\x89\x88"
         "20 \xC2\xB1 15 years",
         false},
        {0, 0,
         "\xE2\x89\x88"
         "0 \xC2\xB1 0 years",
         false},
    };
    for (const auto& c : cases) {
        ageestim::Estimate e{c.point, c.uncertainty, "m", "w"};
        EXPECT_EQ(e.FormatDisplay(), c.display);
        EXPECT_EQ(e.IsHighUncertainty(), c.high) << c.uncertainty;
    }
}

}  // namespace
}  // namespace mavlet
