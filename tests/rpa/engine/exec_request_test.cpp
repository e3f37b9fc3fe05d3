#include "rpa/engine/exec_request.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ws/protocol.h"

namespace larkspire::rpa {
namespace {

Result<ExecRequest> read(std::string_view text)
{
    auto document = json::parse_document(text);
    if (!document)
        return std::unexpected(document.error());
    return ExecRequest::from_json(std::move(document->value), json::ReadContext(document->duplicates));
}

TEST(ExecRequest, MinimalObjectTakesEveryDefault)
{
    auto request = read(R"({"executionId":"e1","scripts":[],"scriptsToRun":[]})");
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->execution_id, "e1");
    EXPECT_FALSE(request->input);
    EXPECT_FALSE(request->config);
    EXPECT_TRUE(request->images_locate.empty());
    EXPECT_TRUE(request->images_locate_signatures.empty());
    EXPECT_TRUE(request->images_vision.empty());
    EXPECT_TRUE(request->images_vision_signatures.empty());
    EXPECT_TRUE(request->browser_extension_versions.empty());
    EXPECT_TRUE(request->scripts.empty());
    EXPECT_TRUE(request->scripts_to_run.empty());
    EXPECT_FALSE(request->progress_window.attempt_id);
    EXPECT_FALSE(request->progress_window.title);
    EXPECT_TRUE(request->progress_window.checklist.empty());
}

TEST(ExecRequest, FullObjectFillsEveryMemberAndIgnoresUnknownOnesAtEveryLevel)
{
    auto request = read(R"json({
        "executionId": "e2", "unknown": {"deep": [1, 2]},
        "input": {"name": "Ann", "file": {"kind": "file", "size": 3}},
        "config": {"feature": true},
        "imagesLocate": {"b": {"2": "Qg=="}, "a": {"1.25": "QQ==", "1": "QQ=="}},
        "imagesLocateSignatures": {"a": {"1": "sig"}},
        "imagesVision": {"v": {"k": ["QQ==", "Qg=="]}},
        "imagesVisionSignatures": {"v": {"k": ["s1"]}},
        "browserExtensionVersions": {"CHROME": "1.2.3", "EDGE": "1.2.4"},
        "scripts": [{"path": "main.js", "code": "x()", "signature": "abc", "extra": null},
                    ["lib.js", "y()"]],
        "scriptsToRun": ["main.js"],
        "progressWindow": {"attemptId": "at", "title": "Work", "other": 5,
            "checklist": [{"key": "k1", "label": "First", "status": "done", "note": 1},
                          {"key": "k2", "label": "Second", "status": null},
                          ["k3", "Third"]]}
    })json");
    ASSERT_TRUE(request) << request.error().message;
    ASSERT_TRUE(request->input);
    EXPECT_EQ(request->input->at("name"), "Ann");
    EXPECT_EQ(request->input->at("file"), Json::parse(R"({"kind":"file","size":3})"));
    ASSERT_TRUE(request->config);
    EXPECT_EQ(request->config->at("feature"), true);

    // Names and keys in ascending byte order, whatever the text's order.
    std::vector<std::string> walked;
    for (auto const& [name, by_key] : request->images_locate) {
        for (auto const& [key, image] : by_key)
            walked.push_back(name + "@" + key + "=" + image);
    }
    EXPECT_EQ(walked, (std::vector<std::string> { "a@1=QQ==", "a@1.25=QQ==", "b@2=Qg==" }));
    EXPECT_EQ(request->images_locate_signatures.at("a").at("1"), "sig");
    EXPECT_EQ(request->images_vision.at("v").at("k"), (std::vector<std::string> { "QQ==", "Qg==" }));
    EXPECT_EQ(request->images_vision_signatures.at("v").at("k"), (std::vector<std::string> { "s1" }));
    EXPECT_EQ(request->browser_extension_versions.at("EDGE"), "1.2.4");

    ASSERT_EQ(request->scripts.size(), 2u);
    EXPECT_EQ(request->scripts[0].path, "main.js");
    EXPECT_EQ(request->scripts[0].code, "x()");
    EXPECT_EQ(request->scripts[0].signature, "abc");
    EXPECT_EQ(request->scripts[1].path, "lib.js");
    EXPECT_EQ(request->scripts[1].signature, ""); // Absent: fails later, in the signature check.
    EXPECT_EQ(request->scripts_to_run, (std::vector<std::string> { "main.js" }));

    auto const& progress = request->progress_window;
    EXPECT_EQ(progress.attempt_id, "at");
    EXPECT_EQ(progress.title, "Work");
    ASSERT_EQ(progress.checklist.size(), 3u);
    EXPECT_EQ(progress.checklist[0].key, "k1");
    EXPECT_EQ(progress.checklist[0].label, "First");
    EXPECT_EQ(progress.checklist[0].status, "done");
    EXPECT_EQ(progress.checklist[1].status, std::nullopt);
    EXPECT_EQ(progress.checklist[2].label, "Third");
    EXPECT_EQ(progress.checklist[2].status, std::nullopt);
}

TEST(ExecRequest, ArrayFormHoldsTheFieldsInDeclarationOrder)
{
    auto request = read(R"(["e3", {"a": 1}, null, {}, {}, {}, {}, {"FIREFOX": "9"}, [["m.js", "c", "s"]], ["m.js"],
        [null, "T", []]])");
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->execution_id, "e3");
    ASSERT_TRUE(request->input);
    EXPECT_FALSE(request->config);
    EXPECT_EQ(request->browser_extension_versions.at("FIREFOX"), "9");
    EXPECT_EQ(request->scripts.at(0).signature, "s");
    EXPECT_EQ(request->progress_window.title, "T");
    EXPECT_FALSE(request->progress_window.attempt_id);

    // Without its trailing progressWindow the array takes the default record.
    auto shorter = read(R"(["e3", null, null, {}, {}, {}, {}, {}, [], []])");
    ASSERT_TRUE(shorter) << shorter.error().message;
    EXPECT_TRUE(shorter->progress_window.checklist.empty());
}

TEST(ExecRequest, BadRequestsFailWithTheReadersTexts)
{
    struct Case {
        char const* name;
        char const* text;
        char const* error; // nullptr: reads.
    };
    Case const cases[] = {
        { "neither executionId nor scripts", R"({"scriptsToRun":[]})", "missing field `executionId`" },
        { "no scripts", R"({"executionId":"e","scriptsToRun":[]})", "missing field `scripts`" },
        { "no scriptsToRun", R"({"executionId":"e","scripts":[]})", "missing field `scriptsToRun`" },
        { "numeric executionId", R"({"executionId":5,"scripts":[],"scriptsToRun":[]})",
            "invalid type: integer `5`, expected a string" },
        { "null executionId", R"({"executionId":null,"scripts":[],"scriptsToRun":[]})",
            "invalid type: null, expected a string" },
        { "executionId with a path and a query is kept as it is",
            R"({"executionId":"../x?y","scripts":[],"scriptsToRun":[]})", nullptr },
        { "null input", R"({"executionId":"e","input":null,"scripts":[],"scriptsToRun":[]})", nullptr },
        { "input not a map", R"({"executionId":"e","input":[],"scripts":[],"scriptsToRun":[]})",
            "invalid type: sequence, expected a map" },
        { "config not a map", R"({"executionId":"e","config":"x","scripts":[],"scriptsToRun":[]})",
            "invalid type: string \"x\", expected a map" },
        { "null imagesLocate", R"({"executionId":"e","imagesLocate":null,"scripts":[],"scriptsToRun":[]})",
            "invalid type: null, expected a map" },
        { "imagesLocate inner level not a map",
            R"({"executionId":"e","imagesLocate":{"a":"QQ=="},"scripts":[],"scriptsToRun":[]})",
            "invalid type: string \"QQ==\", expected a map" },
        { "imagesLocateSignatures value not a string",
            R"({"executionId":"e","imagesLocateSignatures":{"a":{"1":true}},"scripts":[],"scriptsToRun":[]})",
            "invalid type: boolean `true`, expected a string" },
        { "imagesVision innermost not a sequence",
            R"({"executionId":"e","imagesVision":{"a":{"1":"QQ=="}},"scripts":[],"scriptsToRun":[]})",
            "invalid type: string \"QQ==\", expected a sequence" },
        { "imagesVisionSignatures element not a string",
            R"({"executionId":"e","imagesVisionSignatures":{"a":{"1":[1.5]}},"scripts":[],"scriptsToRun":[]})",
            "invalid type: floating point `1.5`, expected a string" },
        { "browserExtensionVersions value not a string",
            R"({"executionId":"e","browserExtensionVersions":{"CHROME":1},"scripts":[],"scriptsToRun":[]})",
            "invalid type: integer `1`, expected a string" },
        { "null scripts", R"({"executionId":"e","scripts":null,"scriptsToRun":[]})",
            "invalid type: null, expected a sequence" },
        { "script without path", R"({"executionId":"e","scripts":[{"code":"c"}],"scriptsToRun":[]})",
            "missing field `path`" },
        { "script without path or code", R"({"executionId":"e","scripts":[{}],"scriptsToRun":[]})",
            "missing field `path`" },
        { "script without code", R"({"executionId":"e","scripts":[{"path":"a"}],"scriptsToRun":[]})",
            "missing field `code`" },
        { "script null signature",
            R"({"executionId":"e","scripts":[{"path":"a","code":"c","signature":null}],"scriptsToRun":[]})",
            "invalid type: null, expected a string" },
        { "script not a record", R"({"executionId":"e","scripts":[5],"scriptsToRun":[]})",
            "invalid type: integer `5`, expected struct Script" },
        { "script array too short", R"({"executionId":"e","scripts":[["a"]],"scriptsToRun":[]})",
            "invalid length 1, expected struct Script with 3 elements" },
        { "script array too long", R"({"executionId":"e","scripts":[["a","b","c","d"]],"scriptsToRun":[]})",
            "invalid length 4, expected fewer elements in array" },
        { "scriptsToRun element not a string", R"({"executionId":"e","scripts":[],"scriptsToRun":[1]})",
            "invalid type: integer `1`, expected a string" },
        { "null progressWindow", R"({"executionId":"e","scripts":[],"scriptsToRun":[],"progressWindow":null})",
            "invalid type: null, expected struct ProgressWindowInfo" },
        { "progressWindow a string", R"({"executionId":"e","scripts":[],"scriptsToRun":[],"progressWindow":"x"})",
            "invalid type: string \"x\", expected struct ProgressWindowInfo" },
        { "null checklist", R"({"executionId":"e","scripts":[],"scriptsToRun":[],"progressWindow":{"checklist":null}})",
            "invalid type: null, expected a sequence" },
        { "null attemptId and title",
            R"({"executionId":"e","scripts":[],"scriptsToRun":[],"progressWindow":{"attemptId":null,"title":null}})",
            nullptr },
        { "declared item without label",
            R"({"executionId":"e","scripts":[],"scriptsToRun":[],"progressWindow":{"checklist":[{"key":"k"}]}})",
            "missing field `label`" },
        { "declared item with a numeric status",
            R"({"executionId":"e","scripts":[],"scriptsToRun":[],"progressWindow":{"checklist":[{"key":"k","label":"l","status":2}]}})",
            "invalid type: integer `2`, expected a string" },
        { "declared item not a record",
            R"({"executionId":"e","scripts":[],"scriptsToRun":[],"progressWindow":{"checklist":[true]}})",
            "invalid type: boolean `true`, expected struct DeclaredItem" },
        { "declared item array too short",
            R"({"executionId":"e","scripts":[],"scriptsToRun":[],"progressWindow":{"checklist":[["k"]]}})",
            "invalid length 1, expected struct DeclaredItem with 3 elements" },
        { "array form with 9 elements", R"(["e", null, null, {}, {}, {}, {}, {}, []])",
            "invalid length 9, expected struct ExecRequest with 11 elements" },
        { "array form with 12 elements", R"(["e", null, null, {}, {}, {}, {}, {}, [], [], {}, 1])",
            "invalid length 12, expected fewer elements in array" },
        { "empty array", "[]", "invalid length 0, expected struct ExecRequest with 11 elements" },
        { "null request", "null", "invalid type: null, expected struct ExecRequest" },
        { "string request", R"("e")", "invalid type: string \"e\", expected struct ExecRequest" },
        { "repeated executionId", R"({"executionId":"a","executionId":"b","scripts":[],"scriptsToRun":[]})",
            "duplicate field `executionId`" },
        { "repeated member inside a script",
            R"({"executionId":"e","scripts":[{"path":"a","path":"b","code":"c"}],"scriptsToRun":[]})",
            "duplicate field `path`" },
        { "repeated unknown member", R"({"executionId":"e","x":1,"x":2,"scripts":[],"scriptsToRun":[]})", nullptr },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto request = read(row.text);
        if (row.error == nullptr) {
            EXPECT_TRUE(request) << request.error().message;
        } else {
            ASSERT_FALSE(request);
            EXPECT_EQ(request.error().message, row.error);
        }
    }
}

// The request read from an rpaExec message of a batch as the backend connection hands it to the execution thread.
Result<ExecRequest> read_from_batch(Result<ws::FrameBatch> batch)
{
    if (!batch)
        return std::unexpected(batch.error());
    for (auto& [frame, context] : ws::parse_frames(std::move(*batch))) {
        if (auto* message = std::get_if<ws::ServerMessage>(&frame); message && message->event == "rpaExec")
            return ExecRequest::from_json(std::move(message->data), json::ReadContext(message->data_duplicates));
    }
    return error_text("no rpaExec message");
}

TEST(ExecRequest, MembersRepeatedInTheTextOfItsFrameReachTheReader)
{
    std::string const repeated = R"({"executionId":"a","executionId":"b","scripts":[],"scriptsToRun":[]})";
    std::string const message = fmt::format(R"({{"t":"msg","id":"m1","event":"rpaExec","data":{}}})", repeated);
    // Over the WebSocket, and among other frames in a fallback reply.
    std::vector<Result<ws::FrameBatch>> batches;
    batches.push_back(ws::parse_websocket_text(message));
    batches.push_back(
        ws::read_frames_response(fmt::format(R"({{"frames":[{{"t":"heartbeat","t":"heartbeat"}},{}]}})", message)));
    for (auto& batch : batches) {
        auto request = read_from_batch(std::move(batch));
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error().message, "duplicate field `executionId`");
    }

    // A repeat in the frame around the data is not the request's.
    auto outside = read_from_batch(ws::parse_websocket_text(
        R"({"t":"msg","id":"m1","id":"m1","event":"rpaExec","data":{"executionId":"a","scripts":[],"scriptsToRun":[]}})"));
    ASSERT_TRUE(outside) << outside.error().message;
    EXPECT_EQ(outside->execution_id, "a");
}

} // namespace
} // namespace larkspire::rpa
