// The execution request: the data of the backend event rpaExec (an execution's identity, scripts, inputs,
// configuration, signed reference images and what its progress window shows), read leniently from the parsed
// JSON value into typed records. Read errors are the record reader's texts ("missing field `executionId`").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace larkspire::rpa {

// Image tables: name → key → T, both in ascending byte order (the order the signature check walks).
template <typename T> using ImageMap = std::map<std::string, std::map<std::string, T>>;
using JsonMap = std::map<std::string, Json>;

struct Script {
    std::string path; // Names the script in scriptsToRun, in imports and in error texts.
    std::string code;
    std::string signature; // Base64 Ed25519 signature over path, LF, code; empty when absent (never verifies).
};

constexpr auto json_record(json::Tag<Script>)
{
    return json::record<Script>("Script", json::required("path", &Script::path), json::required("code", &Script::code),
        json::defaulted("signature", &Script::signature));
}

struct DeclaredItem {
    std::string key;
    std::string label;
    std::optional<std::string> status; // "done", "skipped", "warning", "failed"; none when not yet reached.
};

constexpr auto json_record(json::Tag<DeclaredItem>)
{
    return json::record<DeclaredItem>("DeclaredItem", json::required("key", &DeclaredItem::key),
        json::required("label", &DeclaredItem::label), json::defaulted("status", &DeclaredItem::status));
}

struct ProgressWindowInfo {
    std::optional<std::string> attempt_id;
    std::optional<std::string> title;
    std::vector<DeclaredItem> checklist; // In display order.
};

constexpr auto json_record(json::Tag<ProgressWindowInfo>)
{
    return json::record<ProgressWindowInfo>("ProgressWindowInfo",
        json::defaulted("attemptId", &ProgressWindowInfo::attempt_id),
        json::defaulted("title", &ProgressWindowInfo::title),
        json::defaulted("checklist", &ProgressWindowInfo::checklist));
}

struct ExecRequest {
    std::string execution_id; // Not checked for any format: encode it wherever it goes into a path.
    std::optional<JsonMap> input;
    std::optional<JsonMap> config;
    ImageMap<std::string> images_locate; // Base64 image files
    ImageMap<std::string> images_locate_signatures;
    ImageMap<std::vector<std::string>> images_vision;
    ImageMap<std::vector<std::string>> images_vision_signatures;
    std::map<std::string, std::string> browser_extension_versions; // "CHROME", "EDGE", ... → version
    std::vector<Script> scripts;             // Every script: the ones to run and the ones they import.
    std::vector<std::string> scripts_to_run; // Paths, in the order they run.
    ProgressWindowInfo progress_window;

    // Reads the event data (consumed), in its object or its array form; `context` knows the members that the
    // parsed text repeated. No partial record on failure, and nothing is logged.
    static Result<ExecRequest> from_json(Json value, json::ReadContext const& context = {});
};

constexpr auto json_record(json::Tag<ExecRequest>)
{
    return json::record<ExecRequest>("ExecRequest", json::required("executionId", &ExecRequest::execution_id),
        json::defaulted("input", &ExecRequest::input), json::defaulted("config", &ExecRequest::config),
        json::defaulted("imagesLocate", &ExecRequest::images_locate),
        json::defaulted("imagesLocateSignatures", &ExecRequest::images_locate_signatures),
        json::defaulted("imagesVision", &ExecRequest::images_vision),
        json::defaulted("imagesVisionSignatures", &ExecRequest::images_vision_signatures),
        json::defaulted("browserExtensionVersions", &ExecRequest::browser_extension_versions),
        json::required("scripts", &ExecRequest::scripts), json::required("scriptsToRun", &ExecRequest::scripts_to_run),
        json::defaulted("progressWindow", &ExecRequest::progress_window));
}

// The id that a completion can be sent for, even of a request that is not read whole: the data's executionId,
// when the data is an object and that a string.
std::optional<std::string> execution_id_of(Json const& data);

} // namespace larkspire::rpa
