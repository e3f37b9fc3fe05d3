#include "proxy/proxy_settings.h"

#include <thread>

#include <gtest/gtest.h>

#include "proxy/state.h"
#include "proxy_fixture.h"

namespace larkspire::proxy::test {
namespace {

using namespace std::chrono_literals;
using settings::ProxySettingsInput;

constexpr std::string_view service = "nl.larkspire.computerapp";

TEST(ProxyPort, TakesDigitsWithOnePlusAndNoZero)
{
    for (auto const* valid : { "8080", "+8080", "1", "65535" })
        EXPECT_EQ(settings::parse_port(valid).value_or(0),
            std::string_view(valid) == "1"           ? 1
                : std::string_view(valid) == "65535" ? 65535
                                                     : 8080)
            << valid;
    for (auto const* invalid : { "0", "65536", "-1", "80a", "", "+", "++80", " 80", "0x50" })
        EXPECT_FALSE(settings::parse_port(invalid)) << invalid;
}

using ProxySettings = ProxyTest;

ProxySettingsInput manual(std::string host, std::string port, bool auth = false, std::string username = "",
    std::optional<std::string> password = std::nullopt)
{
    return { .is_manual = true,
        .host = std::move(host),
        .port = std::move(port),
        .is_auth_enabled = auth,
        .username = std::move(username),
        .password = std::move(password) };
}

TEST_F(ProxySettings, ChecksTheFormInOrderAndStoresNothingOnAFailure)
{
    struct Case {
        ProxySettingsInput input;
        std::string failure;
    };
    for (auto const& test : std::vector<Case> {
             { manual("  ", "abc", true), "Vul een adres (host) in." },
             { manual("proxy", "0", true), "Vul een geldige poort in (1-65535)." },
             { manual("pro xy", "8080", true), "Vul een geldig adres (host) in." },
             { manual("proxy", " 8080 ", true, " "), "Vul een gebruikersnaam in." },
             { manual("proxy", "8080", true, "jan", ""), "Vul een wachtwoord in." },
         }) {
        SCOPED_TRACE(test.failure);
        auto saved = settings::save_proxy_settings(app, test.input);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), test.failure);
        EXPECT_FALSE(store().value(settings::keys::proxy));
    }
    EXPECT_TRUE(calls.list().empty());
}

TEST_F(ProxySettings, NotManualIsStoredTrimmedWithoutChecks)
{
    ASSERT_TRUE(settings::save_proxy_settings(
        app, { .is_manual = false, .host = "  h  ", .port = "nope", .is_auth_enabled = true, .username = " u " }));
    EXPECT_EQ(store().value(settings::keys::proxy)->dump(),
        R"({"host":"h","isAuthEnabled":true,"isManual":false,"port":null,"username":"u"})");
    ASSERT_TRUE(settings::save_proxy_settings(
        app, { .is_manual = false, .host = "", .port = " +3128 ", .is_auth_enabled = false, .username = "" }));
    EXPECT_EQ(settings::read_stored_proxy(app)->port, std::optional<std::uint16_t>(3128));
}

TEST_F(ProxySettings, AnEmptyPasswordKeepsTheStoredOne)
{
    credentials.put(service, "proxy_password", "secret");
    ASSERT_TRUE(settings::save_proxy_settings(app, manual("proxy", "8080", true, "jan", "")));
    EXPECT_EQ(credentials.stored(service, "proxy_password"), std::optional<std::string>("secret"));
    EXPECT_EQ(settings::proxy_url_with_credentials(app)->text, "http://jan:secret@proxy:8080/");
    EXPECT_EQ(settings::manual_proxy_url(app)->text, "http://proxy:8080/");
}

TEST_F(ProxySettings, AHangingStoreMeansNoPasswordAtHand)
{
    credentials.put(service, "proxy_password", "secret");
    credentials.hold();
    auto saved = settings::save_proxy_settings(app, manual("proxy", "8080", true, "jan"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Vul een wachtwoord in.");
    EXPECT_EQ(messages(),
        std::vector<std::string> { "The credential store didn't give the proxy password, continuing without it" });
}

TEST_F(ProxySettings, AuthOffDeletesTheCredentialAndKnowsThereIsNone)
{
    ASSERT_TRUE(settings::save_proxy_settings(app, manual("proxy", "8080")));
    // Planted after the save: the slot already knows there is none, so the store isn't asked again.
    credentials.put(service, "proxy_password", "planted");
    EXPECT_FALSE(settings::load_proxy_password(app));
    ASSERT_TRUE(settings::save_proxy_settings(app, manual("proxy", "8080", true, "jan", "new")));
    EXPECT_EQ(settings::load_proxy_password(app), std::optional<std::string>("new"));
    EXPECT_EQ(credentials.stored(service, "proxy_password"), std::optional<std::string>("new"));
    ASSERT_TRUE(settings::save_proxy_settings(app, manual("proxy", "8080")));
    EXPECT_FALSE(credentials.stored(service, "proxy_password"));
}

TEST_F(ProxySettings, ASaveResetsTheStateAndTellsTheAgentInOrder)
{
    ASSERT_TRUE(store().put(settings::keys::detected_proxy, "http://old:1"));
    {
        auto& state = proxy_state(app);
        std::lock_guard lock(state.lock);
        state.detected = parse_url("http://old:1");
        state.status = Status { .url = *parse_url("http://old:1") };
        state.last_background_lookup = std::chrono::steady_clock::now();
        state.background_lookups = 3;
    }
    ASSERT_TRUE(settings::save_proxy_settings(app, manual("proxy", "8080")));
    EXPECT_EQ(
        calls.list(), (std::vector<std::string> { "rebuild_clients", "reconnect", "retry", "connection_changed" }));
    EXPECT_EQ(store().value(settings::keys::detected_proxy), nlohmann::ordered_json(nullptr));
    auto& state = proxy_state(app);
    std::lock_guard lock(state.lock);
    EXPECT_FALSE(state.detected);
    EXPECT_FALSE(state.status);
    EXPECT_FALSE(state.last_background_lookup);
    EXPECT_EQ(state.background_lookups, 0u);
    EXPECT_EQ(state.settings_generation, 1u);
    EXPECT_EQ(state.last_in_use, std::optional<std::string>("manual proxy proxy:8080"));
}

TEST_F(ProxySettings, AStoreThatFailsFailsTheSave)
{
    credentials.fail(larkspire::test::FakeCredentials::Operation::Write, { 5, "locked" });
    auto saved = settings::save_proxy_settings(app, manual("proxy", "8080", true, "jan", "pw"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Opslaan van de proxy instellingen is mislukt.");
    EXPECT_EQ(messages(),
        std::vector<std::string> { "Failed to save the proxy settings: Failed to store the proxy password: the "
                                   "credential store failed with error 5: locked" });
    EXPECT_TRUE(calls.list().empty());
}

TEST_F(ProxySettings, GetWithNothingAnywhere)
{
    EXPECT_EQ(settings::get_proxy_settings(app).dump(),
        R"({"isManual":false,"host":"","isAuthEnabled":false,"username":"","hasPassword":false})");
    credentials.put(service, "proxy_password", "x"); // Read once: the slot keeps what the first read found.
    EXPECT_EQ(settings::get_proxy_settings(app)["hasPassword"], false);
}

TEST_F(ProxySettings, GetTakesTheDetectedThenTheMachineProxy)
{
    store_proxy({ { "host", "typed" }, { "isAuthEnabled", true }, { "isManual", false }, { "port", 1 },
        { "username", "jan" } });
    system.set_list("http=h:81;https=s:8443");
    EXPECT_EQ(settings::get_proxy_settings(app).dump(),
        R"({"isManual":false,"host":"s","port":8443,"isAuthEnabled":true,"username":"jan","hasPassword":false})");
    {
        auto& state = proxy_state(app);
        std::lock_guard lock(state.lock);
        state.detected = parse_url("https://d.example");
    }
    EXPECT_EQ(settings::get_proxy_settings(app)["port"], 443);
    EXPECT_EQ(settings::get_proxy_settings(app)["host"], "d.example");
    store_proxy(
        { { "host", "m" }, { "isAuthEnabled", false }, { "isManual", true }, { "port", 3128 }, { "username", "" } });
    EXPECT_EQ(settings::get_proxy_settings(app).dump(),
        R"({"isManual":true,"host":"m","port":3128,"isAuthEnabled":false,"username":"","hasPassword":false})");
}

TEST_F(ProxySettings, MalformedStoredProxyIsNone)
{
    for (auto const& value : std::vector<nlohmann::ordered_json> { nullptr, "text",
             { { "host", "h" }, { "isAuthEnabled", false }, { "isManual", true }, { "port", 70000 },
                 { "username", "" } },
             { { "host", "h" }, { "isManual", true }, { "port", 1 }, { "username", "" } } }) {
        store_proxy(value);
        EXPECT_FALSE(settings::read_stored_proxy(app)) << value.dump();
    }
    store_proxy(
        { { "isManual", true }, { "host", "h" }, { "isAuthEnabled", false }, { "username", "" }, { "extra", 1 } });
    auto const read = settings::read_stored_proxy(app);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->port);
    EXPECT_FALSE(settings::manual_proxy_url(app));
}

TEST_F(ProxySettings, SavingTheSameDetectedProxyWritesNothing)
{
    settings::save_detected_proxy(app, parse_url("http://p:1"));
    auto const file = m_folder / "settings.json";
    ASSERT_TRUE(std::filesystem::exists(file));
    std::filesystem::remove(file);
    settings::save_detected_proxy(app, parse_url("http://p:1/"));
    EXPECT_FALSE(std::filesystem::exists(file));
    settings::save_detected_proxy(app, std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(ProxySettings, OneReaderForTwoWaitersAndOneRebuildWhenItIsLate)
{
    credentials.put(service, "proxy_password", "late");
    credentials.hold();
    std::optional<std::string> first;
    std::optional<std::string> second;
    auto const started = std::chrono::steady_clock::now();
    {
        std::jthread one([&] { first = settings::load_proxy_password(app); });
        std::jthread two([&] { second = settings::load_proxy_password(app); });
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(credentials.wait_for_held_calls(1, 1s));
    EXPECT_FALSE(credentials.wait_for_held_calls(2, 50ms));
    credentials.release();
    EXPECT_EQ(settings::load_proxy_password(app), std::optional<std::string>("late"));
    // The reader rebuilds the clients after it has filled the slot.
    for (auto const deadline = std::chrono::steady_clock::now() + 5s;
         calls.count("rebuild_clients") == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls.count("rebuild_clients"), 1u);
    EXPECT_EQ(std::ranges::count(messages(), "The proxy password arrived late, the HTTP clients are built again"), 1);
}

TEST_F(ProxySettings, ALateReaderDoesNotUndoAPasswordJustSaved)
{
    credentials.put(service, "proxy_password", "old");
    credentials.hold();
    EXPECT_FALSE(settings::load_proxy_password(app));
    ASSERT_TRUE(credentials.wait_for_held_calls(1, 1s));
    settings::publish_proxy_password(app, "new");
    credentials.release();
    // The reader has answered once it clears its flag; then a second reader could start, which it must not.
    for (int i = 0; i < 100 && calls.count("rebuild_clients") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(settings::load_proxy_password(app), std::optional<std::string>("new"));
}

} // namespace
} // namespace larkspire::proxy::test
