#include "rpa/engine/signature.h"

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/test_signing.h"

namespace larkspire::rpa::execution {
namespace {

using test::TestKeyPair;
using test::TestSigner;

// Nothing but the check makes a verified script.
static_assert(!std::is_default_constructible_v<VerifiedScript>);
static_assert(!std::is_constructible_v<VerifiedScript, std::string, std::string>);
static_assert(!std::is_constructible_v<VerifiedScript, Script>);

// The same 64 bytes in a form that is not the canonical Base64: the last data character carries set unused bits.
std::string with_set_trailing_bits(std::string signature)
{
    // 64 bytes end in "xy==": y holds 2 data bits and 4 unused ones.
    auto& last = signature[signature.size() - 3];
    std::string_view const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    last = alphabet[alphabet.find(last) | 1];
    return signature;
}

class Signatures : public ::testing::Test {
protected:
    TestSigner m_signer;
};

TEST_F(Signatures, ScriptsVerifyOnlyOverTheirPathAndCodeWithAnExecutionKey)
{
    TestSigner other;
    auto const good = m_signer.script("flows/main.js", "run();\n");
    auto const message = std::string("flows/main.js\nrun();\n");
    auto const signature = m_signer.execution_key().sign(message);
    struct Case {
        char const* name;
        Script script;
        bool verifies;
    };
    Case const cases[] = {
        { "signed over path, LF and code", good, true },
        { "tampered code", { good.path, "run(); steal();\n", good.signature }, false },
        { "tampered path", { "flows/other.js", good.code, good.signature }, false },
        { "signed over the code alone", { good.path, good.code, m_signer.execution_key().sign(good.code) }, false },
        { "signed with another key", other.script(good.path, good.code), false },
        { "signed with the vision key", { good.path, good.code, m_signer.vision_key().sign(message) }, false },
        { "empty signature", { good.path, good.code, "" }, false },
        { "not Base64", { good.path, good.code, "not base64!" }, false },
        { "padding left out", { good.path, good.code, signature.substr(0, signature.size() - 2) }, false },
        { "unused bits set", { good.path, good.code, with_set_trailing_bits(signature) }, false },
        { "line break inside", { good.path, good.code, signature.substr(0, 40) + "\n" + signature.substr(40) }, false },
        { "63 bytes", { good.path, good.code, base64_encode(base64_decode(signature)->substr(0, 63)) }, false },
        { "65 bytes", { good.path, good.code, base64_encode(*base64_decode(signature) + "x") }, false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        Script const scripts[] = { row.script };
        auto verified = verify_scripts(scripts, m_signer.keys());
        if (row.verifies) {
            ASSERT_TRUE(verified) << verified.error().message;
            ASSERT_EQ(verified->size(), 1u);
            EXPECT_EQ(verified->front().path(), row.script.path);
            EXPECT_EQ(verified->front().code(), row.script.code);
        } else {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error().message, "RPA signature verification failed for scripts " + row.script.path);
        }
    }
}

TEST_F(Signatures, EveryKeyOfTheListIsTriedInOrder)
{
    TestKeyPair first;
    auto const script = m_signer.script("a.js", "1");
    for (std::vector<std::string> keys : {
             std::vector<std::string> { first.public_key(), m_signer.execution_key().public_key() },
             std::vector<std::string> { "not a key", m_signer.execution_key().public_key() },
             std::vector<std::string> {
                 base64_encode("31 bytes, one short of a key..."), m_signer.execution_key().public_key() },
         }) {
        SCOPED_TRACE(keys.front());
        EXPECT_TRUE(verify_signature(keys, "a.js\n1", script.signature));
    }
    EXPECT_FALSE(verify_signature({}, "a.js\n1", script.signature));
    std::vector<std::string> const only_first { first.public_key() };
    EXPECT_FALSE(verify_signature(only_first, "a.js\n1", script.signature));
}

TEST_F(Signatures, AllFailingScriptsAreListedInTheirOrder)
{
    Script const scripts[] = { { "a.js", "1", "" }, m_signer.script("ok.js", "2"), { "b.js", "3", "QQ==" } };
    auto verified = verify_scripts(scripts, m_signer.keys());
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "RPA signature verification failed for scripts a.js, b.js");
}

class RequestSignatures : public Signatures {
protected:
    void add_image(std::string const& name, std::string const& key, std::string const& bytes)
    {
        m_request.images_locate[name][key] = base64_encode(bytes);
        m_request.images_locate_signatures[name][key] = m_signer.image_signature(name, key, bytes);
    }
    void add_vision_image(std::string const& name, std::string const& key, std::string const& bytes)
    {
        m_request.images_vision[name][key].push_back(base64_encode(bytes));
        m_request.images_vision_signatures[name][key].push_back(m_signer.vision_signature(name, key, bytes));
    }
    Result<VerifiedRequest> verify() const { return verify_signatures(m_request, m_signer.keys()); }

    ExecRequest m_request;
};

TEST_F(RequestSignatures, AnEmptyRequestPasses)
{
    auto verified = verify();
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_TRUE(verified->images.images.empty());
    EXPECT_TRUE(verified->images.vision_images.empty());
    EXPECT_TRUE(verified->scripts.empty());
}

TEST_F(RequestSignatures, SignedImagesAndScriptsComeBackDecoded)
{
    add_image("button", "1", std::string("\x89PNG\0one", 8));
    add_image("button", "1.25", "png two");
    add_vision_image("field", "1", "crop one");
    add_vision_image("field", "1", "crop two");
    m_request.images_locate_signatures["ghost"]["1"] = "belongs to no image";
    m_request.scripts = { m_signer.script("main.js", "a()"), m_signer.script("lib.js", "b()") };

    auto verified = verify();
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(verified->images.images.at("button").at("1"), std::string("\x89PNG\0one", 8));
    EXPECT_EQ(verified->images.images.at("button").at("1.25"), "png two");
    EXPECT_EQ(verified->images.images.size(), 1u);
    EXPECT_EQ(
        verified->images.vision_images.at("field").at("1"), (std::vector<std::string> { "crop one", "crop two" }));
    ASSERT_EQ(verified->scripts.size(), 2u);
    EXPECT_EQ(verified->scripts[0].path(), "main.js");
    EXPECT_EQ(verified->scripts[1].code(), "b()");
}

TEST_F(RequestSignatures, TheKeySetsAreNotInterchangeable)
{
    m_request.images_locate["a"]["1"] = base64_encode("image");
    m_request.images_locate_signatures["a"]["1"] = m_signer.vision_key().sign("a@1\nimage");
    auto verified = verify();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "RPA signature verification failed for images a@1");

    m_request = {};
    m_request.images_vision["v"]["k"] = { base64_encode("crop") };
    m_request.images_vision_signatures["v"]["k"] = { m_signer.execution_key().sign("vision:v@k\ncrop") };
    verified = verify();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "RPA signature verification failed for vision images v@k");

    // Without the "vision:" prefix a vision key's signature does not cover the image either.
    m_request.images_vision_signatures["v"]["k"] = { m_signer.vision_key().sign("v@k\ncrop") };
    EXPECT_FALSE(verify());
}

TEST_F(RequestSignatures, FailingImagesAreListedInWalkOrder)
{
    add_image("b", "1", "x");
    add_image("a", "2", "y");
    add_image("a", "10", "z");
    m_request.images_locate_signatures["b"]["1"] = m_signer.image_signature("b", "1", "other");
    m_request.images_locate_signatures["a"].erase("2");
    m_request.images_locate_signatures["a"]["10"] = "";
    auto verified = verify();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "RPA signature verification failed for images a@10, a@2, b@1");
}

TEST_F(RequestSignatures, AVisionImageWithoutASignatureAtItsPositionFails)
{
    add_vision_image("v", "k", "one");
    add_vision_image("v", "k", "two");
    m_request.images_vision["v"]["k"].push_back(base64_encode("three"));
    auto verified = verify();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "RPA signature verification failed for vision images v@k");

    // Each failing element is listed.
    m_request.images_vision_signatures["v"]["k"][0] = "";
    verified = verify();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "RPA signature verification failed for vision images v@k, v@k");
}

TEST_F(RequestSignatures, AnImageThatIsNotBase64EndsTheCheckBeforeAnySignatureResult)
{
    add_image("a", "1", "x");
    m_request.images_locate_signatures["a"]["1"] = ""; // Would fail, but the next image's text comes first.
    m_request.images_locate["a"]["2"] = "QQ";
    auto verified = verify();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "Image a@2 is not base64: missing padding");

    m_request = {};
    add_image("a", "1", "x");
    m_request.images_vision["v"]["k"] = { "QQ=" };
    verified = verify();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "Image v@k is not base64: invalid length");
}

TEST_F(RequestSignatures, GroupsAreCheckedImagesFirstThenVisionImagesThenScripts)
{
    m_request.scripts = { { "a.js", "1", "" }, { "b.js", "2", "" } };
    auto verified = verify();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "RPA signature verification failed for scripts a.js, b.js");

    m_request.images_vision["v"]["k"] = { base64_encode("crop") };
    verified = verify();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "RPA signature verification failed for vision images v@k");

    m_request.images_locate["i"]["1"] = base64_encode("image");
    verified = verify();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "RPA signature verification failed for images i@1");
}

} // namespace
} // namespace larkspire::rpa::execution
