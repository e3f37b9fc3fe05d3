#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/request_log.h"
#include "http/trace.h"
#include "logs/log_fixture.h"

namespace larkspire::http::test {
namespace {

TEST(ErrorText, AppendsEachCauseThatIsNotAlreadyInTheText)
{
    EXPECT_EQ(
        error_text({ "error sending request", "Connection refused" }), "error sending request: Connection refused");
    EXPECT_EQ(error_text({ "error sending request: Connection refused", "Connection refused" }),
        "error sending request: Connection refused");
    EXPECT_EQ(error_text({ "outer", "", "middle", "inner" }), "outer: middle: inner");
    EXPECT_EQ(error_text({ "outer: inner", "middle", "inner" }), "outer: inner: middle");
}

TEST(StripUrl, DropsEveryUrlPartAndKeepsAnUnclosedOne)
{
    struct Case {
        std::string text;
        std::string stripped;
    };
    for (auto const& [text, stripped] : {
             Case { "error sending request for url (https://h/oauth2/token?code=secret)", "error sending request" },
             Case { "a for url (x) b for url (y) c", "a b c" },
             Case { "no parenthesis for url (https://h/x", "no parenthesis for url (https://h/x" },
             Case { "open for url (x then for url (y) end", "open end" },
             Case { "unclosed for url (x, then closed for url (y", "unclosed for url (x, then closed for url (y" },
             Case { "", "" },
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(strip_url(text), stripped);
    }
}

TEST(GeneralisedPath, PiecesWithADigitBecomeIdsAndTheQueryGoes)
{
    struct Case {
        std::string path;
        std::string generalised;
    };
    for (auto const& [path, generalised] : {
             Case { "a/b1/c?d=2", "a/:id/c" },
             Case { "computerapp/rpa/4f0c-9/screenshots", "computerapp/rpa/:id/screenshots" },
             Case { "letters/only", "letters/only" },
             Case { "/x//2/", "/x//:id/" },
             Case { "path?with/1/slash", "path" },
             Case { "", "" },
         }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(generalised_path(path), generalised);
    }
}

TEST(StatusText, StandardReasonPhraseOrUnknown)
{
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(502), "502 Bad Gateway");
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
    EXPECT_EQ(status_text(0), "0 <unknown status code>");
}

TEST(TraceContext, RootAndChildForms)
{
    TraceContext const root = TraceContext::create();
    EXPECT_TRUE(std::regex_match(root.trace_id, std::regex("[0-9a-f]{32}"))) << root.trace_id;
    EXPECT_TRUE(std::regex_match(root.span_id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}"))) << root.span_id;
    EXPECT_EQ(root.text(), "[traceId=" + root.trace_id + " spanId=" + root.span_id + "]");

    TraceContext const child = new_trace(root);
    EXPECT_EQ(child.trace_id, root.trace_id);
    EXPECT_NE(child.span_id, root.span_id);
    EXPECT_EQ(
        child.text(), "[traceId=" + root.trace_id + " spanId=" + child.span_id + " parentSpanId=" + root.span_id + "]");
    EXPECT_NE(new_trace(std::nullopt).trace_id, root.trace_id);
}

class RequestLog : public logs::test::LogTest { };

TEST_F(RequestLog, LinesNameTheRequestTheCauseAndTheTraceButNoUrl)
{
    TraceContext const trace = TraceContext::create();
    log_failed("POST oauth2/token",
        Error { "error sending request for url (https://backend/oauth2/token?code=1): Connection refused" }, trace);
    log_returned("POST oauth2/token", 401, trace);
    log_path_failed("computerapp/rpa/42/screenshot?part=3", Error { "error reading response body: cut" }, trace);

    auto const lines = this->lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(
        lines[0]["message"], "POST oauth2/token failed: error sending request: Connection refused " + trace.text());
    EXPECT_EQ(lines[1]["message"], "POST oauth2/token returned 401 Unauthorized " + trace.text());
    EXPECT_EQ(lines[2]["message"],
        "computerapp/rpa/:id/screenshot failed: error reading response body: cut computerapp/rpa/42/screenshot?part=3 "
            + trace.text());
    for (auto const& line : lines) {
        EXPECT_EQ(line["level"], "DEBUG");
        EXPECT_EQ(line["loggerName"], "http");
        EXPECT_EQ(line["fileName"], "tests/http/request_log_test.cpp"); // The caller's location.
    }
}

TEST_F(RequestLog, FailuresWithDifferentTracesAreRepeatsOfOneMessage)
{
    for (int attempt = 0; attempt < 5; ++attempt)
        log_failed("GET ws", Error { "error sending request: Connection refused" }, TraceContext::create());

    auto const messages = this->messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_NE(messages[2].find("these messages are hidden for the next 300 seconds"), std::string::npos) << messages[2];
}

} // namespace
} // namespace larkspire::http::test
