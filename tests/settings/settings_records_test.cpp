// The records kept in settings.json: how they are written, and what their readers accept.
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "settings/settings_file.h"

namespace larkspire::settings {
namespace {

using test::SettingsFile;
using Json = nlohmann::ordered_json;

std::vector<std::string> member_names(Json const& object)
{
    std::vector<std::string> names;
    for (auto const& [name, value] : object.items())
        names.push_back(name);
    return names;
}

// Each case: the value's JSON text under the key, and what the reader makes of it.
template <typename T, std::size_t count, typename Read>
void expect_reads(std::string_view key, std::pair<char const*, T> const (&cases)[count], Read read)
{
    for (auto const& [stored, expected] : cases) {
        SCOPED_TRACE(stored);
        SettingsFile file;
        file.write_key(key, stored);
        SettingsStore store(file.path());
        EXPECT_EQ(read(store), expected);
    }
}

TEST(ProgressPlacementSetting, EveryCornerIsStoredByNameAndReadBack)
{
    std::pair<ProgressPlacement, char const*> const corners[] = {
        { ProgressPlacement::TopRight, "topRight" },
        { ProgressPlacement::TopLeft, "topLeft" },
        { ProgressPlacement::BottomRight, "bottomRight" },
        { ProgressPlacement::BottomLeft, "bottomLeft" },
        { ProgressPlacement::Off, "off" },
    };
    for (auto const& [placement, name] : corners) {
        SCOPED_TRACE(name);
        SettingsFile file;
        SettingsStore store(file.path());
        set_progress_placement(store, placement);
        EXPECT_EQ(file.json()["progressPlacement"], name);
        SettingsStore reloaded(file.path());
        EXPECT_EQ(progress_placement(reloaded), placement);
    }
}

TEST(ProgressPlacementSetting, TheReaderTakesTheNameOrItsObjectFormAndElseTopRight)
{
    std::pair<char const*, ProgressPlacement> const cases[] = {
        { R"("bottomLeft")", ProgressPlacement::BottomLeft },
        { R"({"bottomLeft": null})", ProgressPlacement::BottomLeft },
        { R"({"off": null})", ProgressPlacement::Off },
        { R"("x")", ProgressPlacement::TopRight },
        { R"(3)", ProgressPlacement::TopRight },
        { R"("")", ProgressPlacement::TopRight },
        { R"("BottomLeft")", ProgressPlacement::TopRight },
        { R"({"bottomLeft": 1})", ProgressPlacement::TopRight },
        { R"({"bottomLeft": null, "off": null})", ProgressPlacement::TopRight },
        { R"({})", ProgressPlacement::TopRight },
        { R"(null)", ProgressPlacement::TopRight },
    };
    expect_reads("progressPlacement", cases, progress_placement);
}

TEST(PendingUpdateSetting, IsWrittenInOrderAndReadBack)
{
    SettingsFile file;
    SettingsStore store(file.path());
    PendingUpdate const update { .from = "2.0.8", .to = "2.1.0", .is_automatic = true };
    save_pending_update(store, update);
    EXPECT_EQ(member_names(file.json()["pendingUpdate"]), (std::vector<std::string> { "from", "to", "isAutomatic" }));
    SettingsStore reloaded(file.path());
    EXPECT_EQ(read_pending_update(reloaded), update);
}

TEST(PendingUpdateSetting, OnceReadAtStartItIsNullNotMissing)
{
    SettingsFile file;
    file.write(R"({"pendingUpdate": {"from": "2.0.8", "to": "2.1.0", "isAutomatic": false}})");
    SettingsStore store(file.path());
    ASSERT_TRUE(read_pending_update(store));
    save_pending_update(store, std::nullopt);
    auto const json = file.json();
    ASSERT_TRUE(json.contains("pendingUpdate"));
    EXPECT_TRUE(json["pendingUpdate"].is_null());
    EXPECT_EQ(read_pending_update(store), std::nullopt);
}

TEST(PendingUpdateSetting, AnIncompleteRecordReadsAsNone)
{
    std::pair<char const*, std::optional<PendingUpdate>> const cases[] = {
        { R"({"from": "2.0.8", "to": "2.1.0"})", std::nullopt },
        { R"({"from": "2.0.8", "to": 2, "isAutomatic": false})", std::nullopt },
        { R"("2.1.0")", std::nullopt },
    };
    expect_reads("pendingUpdate", cases, read_pending_update);
}

TEST(WindowGeometrySetting, TheReaderTakesAnyNumberAndNeedsEveryField)
{
    std::pair<char const*, std::optional<WindowGeometry>> const cases[] = {
        { R"({"x": -7, "y": 20, "width": 800, "height": 600, "isMaximized": false})",
            WindowGeometry { -7, 20, 800, 600, false } },
        { R"({"x": 1.5, "y": 2.5, "width": 933.3333333333334, "height": 600.0, "isMaximized": true, "other": 1})",
            WindowGeometry { 1.5, 2.5, 933.3333333333334, 600, true } },
        { R"({"x": 1, "y": 2, "width": 800, "height": 600})", std::nullopt },
        { R"({"x": "1", "y": 2, "width": 800, "height": 600, "isMaximized": false})", std::nullopt },
        { R"("100,50")", std::nullopt },
    };
    expect_reads("mainWindow", cases, read_main_window_geometry);
}

Identity full_identity()
{
    return {
        .computer_id = "c-1",
        .computer_name = "Werkplek 7",
        .user_id = "u-1",
        .user_name = "Anna de Vries",
        .organization_id = "o-1",
        .organization_name = "Gemeente Oost",
    };
}

TEST(IdentitySetting, AllSixKeysAreWrittenInOrderWithNullForAnAbsentOptional)
{
    SettingsFile file;
    SettingsStore store(file.path());
    auto identity = full_identity();
    identity.user_id.reset();
    save_identity(store, identity);
    auto const json = file.json()["identity"];
    EXPECT_EQ(member_names(json),
        (std::vector<std::string> {
            "computerId", "computerName", "userId", "userName", "organizationId", "organizationName" }));
    EXPECT_TRUE(json["userId"].is_null());
    SettingsStore reloaded(file.path());
    EXPECT_EQ(auth::read_identity(reloaded), identity);
}

TEST(IdentitySetting, TheReaderNeedsTheFourTextsAndTakesMissingOrNullOptionalsAsAbsent)
{
    auto const without_user = [] {
        auto identity = full_identity();
        identity.user_id.reset();
        identity.user_name.reset();
        return identity;
    }();
    std::pair<char const*, std::optional<Identity>> const cases[] = {
        { R"({"computerId": "c-1", "computerName": "Werkplek 7", "userId": "u-1", "userName": "Anna de Vries",
              "organizationId": "o-1", "organizationName": "Gemeente Oost", "extra": [1]})",
            full_identity() },
        { R"({"computerId": "c-1", "computerName": "Werkplek 7", "userId": null,
              "organizationId": "o-1", "organizationName": "Gemeente Oost"})",
            without_user },
        { R"({"computerId": "c-1", "organizationId": "o-1", "organizationName": "Gemeente Oost"})", std::nullopt },
        { R"({"computerId": "c-1", "computerName": "Werkplek 7", "userId": 5,
              "organizationId": "o-1", "organizationName": "Gemeente Oost"})",
            std::nullopt },
        { R"({"computerId": "c-1", "computerName": null, "organizationId": "o-1", "organizationName": "Gemeente Oost"})",
            std::nullopt },
        { R"("c-1")", std::nullopt },
    };
    expect_reads("identity", cases, auth::read_identity);
}

TEST(IdentitySetting, IsWrittenOnlyWhenItDiffers)
{
    SettingsFile file;
    SettingsStore store(file.path());
    save_identity(store, full_identity());
    auto const first = file.inode();
    save_identity(store, full_identity());
    EXPECT_EQ(file.inode(), first) << "an identical identity was written again";

    auto without_name = full_identity();
    without_name.user_name.reset();
    save_identity(store, without_name);
    EXPECT_NE(file.inode(), first);
    EXPECT_TRUE(file.json()["identity"]["userName"].is_null());

    auto const second = file.inode();
    save_identity(store, full_identity());
    EXPECT_NE(file.inode(), second);
    EXPECT_EQ(file.json()["identity"]["userName"], "Anna de Vries");
}

} // namespace
} // namespace larkspire::settings
