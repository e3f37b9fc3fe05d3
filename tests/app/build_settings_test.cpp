#include "base/build_settings.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_folder.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string const pin_a(64, 'a');
std::string const pin_b = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
// Base64 of 32 bytes, an Ed25519 public key's size.
std::string const key_text = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

json valid_config()
{
    return {
        { "backendUrl", "https://localhost:8443" },
        { "staticHost", "static.localhost" },
        { "backendPin", pin_a },
        { "staticPin", pin_b },
        { "trustedCa", "/tmp/backend/ca.pem" },
        { "hosts", { "localhost", "static.localhost" } },
    };
}

TEST(DeveloperConfig, OverridesTheBackendValuesAndKeepsTheRest)
{
    auto const defaults = configured_build_settings();
    auto config = valid_config();
    config["executionKeys"] = { key_text };
    config["durations"] = { { "executionTimeLimitSeconds", 2 }, { "heartbeatSeconds", 0.25 } };
    auto applied = apply_developer_config(defaults, config.dump());
    ASSERT_TRUE(applied) << applied.error().message;

    EXPECT_EQ(applied->backend_url, "https://localhost:8443");
    EXPECT_EQ(applied->static_host, "static.localhost");
    EXPECT_EQ(applied->backend_pin, pin_a);
    EXPECT_EQ(applied->static_pin, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    EXPECT_EQ(applied->trusted_ca, std::filesystem::path("/tmp/backend/ca.pem"));
    EXPECT_EQ(applied->loopback_hosts, (std::vector<std::string> { "localhost", "static.localhost" }));
    EXPECT_EQ(applied->execution_keys, std::vector<std::string> { key_text });
    EXPECT_EQ(applied->vision_keys, defaults.vision_keys);
    EXPECT_EQ(applied->duration_or("executionTimeLimitSeconds", 3h), 2s);
    EXPECT_EQ(applied->duration_or("heartbeatSeconds", 30s), 250ms);
    EXPECT_EQ(applied->duration_or("pingSeconds", 30s), 30s);
    EXPECT_EQ(applied->cloud_metadata_url, "http://169.254.169.254");
    // What a developer configuration can't change.
    EXPECT_EQ(applied->version, defaults.version);
    EXPECT_EQ(applied->identifier, "nl.larkspire.computerapp");
    EXPECT_EQ(applied->oauth_client_id, defaults.oauth_client_id);
    EXPECT_EQ(applied->updater_key, defaults.updater_key);
    EXPECT_EQ(applied->host_mode_markers(), defaults.host_mode_markers());

    config["extensionIds"] = { { "chrome", "aaaa" }, { "edge", "bbbb" }, { "firefox", "ff@test" } };
    applied = apply_developer_config(defaults, config.dump());
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(applied->host_mode_markers(),
        (std::vector<std::string_view> { defaults.native_messaging_host, "aaaa", "bbbb", "ff@test" }));

    config["cloudMetadataUrl"] = "http://127.0.0.1:8080";
    applied = apply_developer_config(defaults, config.dump());
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(applied->cloud_metadata_url, "http://127.0.0.1:8080");

    config["staticHost"] = nullptr;
    applied = apply_developer_config(defaults, config.dump());
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(applied->static_host, std::nullopt);
}

TEST(DeveloperConfig, RefusesAMalformedFileSayingWhy)
{
    struct Case {
        char const* change;
        std::function<void(json&)> apply;
        char const* reason;
    };
    Case const cases[] = {
        { "an array", [](json& c) { c = json::array(); }, "not a JSON object" },
        { "no backendUrl", [](json& c) { c.erase("backendUrl"); }, "\"backendUrl\" is missing" },
        { "no staticHost", [](json& c) { c.erase("staticHost"); }, "\"staticHost\" is missing" },
        { "no hosts", [](json& c) { c.erase("hosts"); }, "\"hosts\" is missing" },
        { "no trustedCa", [](json& c) { c.erase("trustedCa"); }, "\"trustedCa\" is missing" },
        { "http", [](json& c) { c["backendUrl"] = "http://localhost:8443"; }, "not an https origin" },
        { "trailing slash", [](json& c) { c["backendUrl"] = "https://localhost:8443/"; }, "not an https origin" },
        { "number url", [](json& c) { c["backendUrl"] = 8443; }, "\"backendUrl\" is not a non-empty text" },
        { "short pin", [](json& c) { c["backendPin"] = std::string(63, 'a'); }, "\"backendPin\" is not 64" },
        { "non-hex pin", [](json& c) { c["staticPin"] = std::string(63, 'a') + "g"; }, "\"staticPin\" is not 64" },
        { "relative CA", [](json& c) { c["trustedCa"] = "ca.pem"; }, "not an absolute path" },
        { "hosts text", [](json& c) { c["hosts"] = "localhost"; }, "\"hosts\" is not a list" },
        { "hosts number",
            [](json& c) {
                c["hosts"] = { "localhost", 1 };
            },
            "\"hosts\" holds something other" },
        { "bad key", [](json& c) { c["visionKeys"] = { "c2hvcnQ=" }; }, "not a Base64 Ed25519 public key" },
        { "unknown member", [](json& c) { c["backendURL"] = "https://x"; }, "\"backendURL\" is not a member" },
        { "https metadata", [](json& c) { c["cloudMetadataUrl"] = "https://127.0.0.1"; }, "not an http origin" },
        { "metadata slash", [](json& c) { c["cloudMetadataUrl"] = "http://127.0.0.1/"; }, "not an http origin" },
        { "extension ids without edge",
            [](json& c) {
                c["extensionIds"] = { { "chrome", "a" }, { "firefox", "b" } };
            },
            "\"extensionIds\" is not an object" },
        { "empty extension id",
            [](json& c) {
                c["extensionIds"] = { { "chrome", "" }, { "edge", "a" }, { "firefox", "b" } };
            },
            "\"chrome\" is not a non-empty text" },
        { "duration unit",
            [](json& c) {
                c["durations"] = { { "timeout", 1 } };
            },
            "\"timeout\" does not name" },
        { "negative",
            [](json& c) {
                c["durations"] = { { "aSeconds", -1 } };
            },
            "\"aSeconds\" is not a number" },
        { "text",
            [](json& c) {
                c["durations"] = { { "aSeconds", "1" } };
            },
            "\"aSeconds\" is not a number" },
    };
    for (auto const& [change, apply, reason] : cases) {
        SCOPED_TRACE(change);
        auto config = valid_config();
        apply(config);
        auto applied = apply_developer_config(configured_build_settings(), config.dump());
        ASSERT_FALSE(applied);
        EXPECT_TRUE(applied.error().message.starts_with("Failed to read the developer configuration: "))
            << applied.error().message;
        EXPECT_NE(applied.error().message.find(reason), std::string::npos) << applied.error().message;
    }

    for (std::string text : { "", "{", "{\"backendUrl\": }" }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(apply_developer_config(configured_build_settings(), text));
    }
    auto doubled = valid_config().dump();
    doubled.insert(1, "\"backendPin\":\"" + pin_b + "\",");
    auto applied = apply_developer_config(configured_build_settings(), doubled);
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().message.find("\"backendPin\" appears twice"), std::string::npos);
}

TEST(DeveloperConfig, OnlyADeveloperBuildReadsTheFile)
{
    test::TempFolder folder;
    auto const defaults = configured_build_settings();
    auto const malformed = folder / "malformed.json";
    std::ofstream(malformed) << "{ not json";
    auto const valid = folder / "valid.json";
    std::ofstream(valid) << valid_config().dump();

    for (auto const& file : { malformed, valid, folder / "missing.json" }) {
        SCOPED_TRACE(file.string());
        auto released = resolve_build_settings(defaults, false, file);
        ASSERT_TRUE(released);
        EXPECT_EQ(released->backend_url, defaults.backend_url);
        EXPECT_EQ(released->trusted_ca, std::nullopt);
    }

    auto unset = resolve_build_settings(defaults, true, std::nullopt);
    ASSERT_TRUE(unset);
    EXPECT_EQ(unset->backend_url, defaults.backend_url);

    auto developer = resolve_build_settings(defaults, true, valid);
    ASSERT_TRUE(developer) << developer.error().message;
    EXPECT_EQ(developer->backend_url, "https://localhost:8443");

    for (auto const& file : { malformed, folder / "missing.json" }) {
        SCOPED_TRACE(file.string());
        auto refused = resolve_build_settings(defaults, true, file);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message.starts_with("Failed to read the developer configuration " + file.string()))
            << refused.error().message;
    }
}

} // namespace
} // namespace larkspire
