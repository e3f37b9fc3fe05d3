// The signature check of an execution: no script runs and no reference image is used unless the maker's backend
// signed it. Every reference image, vision image and script is checked against Ed25519 public keys of the build
// (execution keys for scripts and reference images, vision keys for vision images), and the Base64 images are
// decoded on the way. A script that passed is a VerifiedScript, which only this check makes and which is all the
// script runtime accepts.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "rpa/engine/exec_request.h"

namespace larkspire {
struct BuildSettings;
}

namespace larkspire::rpa::execution {

// Public keys as Base64 of the 32 key bytes, tried in order.
struct SignatureKeys {
    std::vector<std::string> execution; // scripts and reference images
    std::vector<std::string> vision;    // vision images

    static SignatureKeys from(BuildSettings const&);
};

namespace detail {
struct ScriptSeal; // Defined by the check alone, so that nothing else can make a VerifiedScript.
}

// A script whose signature verified. Copies stay verified: they hold the same path and code.
class VerifiedScript {
public:
    std::string const& path() const { return m_path; }
    std::string const& code() const { return m_code; }

private:
    friend struct detail::ScriptSeal;
    VerifiedScript(std::string path, std::string code)
        : m_path(std::move(path))
        , m_code(std::move(code))
    {
    }
    std::string m_path;
    std::string m_code;
};

// The request's images, decoded and verified: name → key → bytes, and name → key → list of bytes.
struct VerifiedImages {
    ImageMap<std::string> images;
    ImageMap<std::vector<std::string>> vision_images;
};

struct VerifiedRequest {
    VerifiedImages images;
    std::vector<VerifiedScript> scripts; // In the order of the request's scripts.
};

// Checks the reference images, then the vision images, then the scripts, and stops at the first group that
// fails. Errors (the caller reports them as InternalError): "Image {name}@{key} is not base64: {fault}" for the
// first image that does not decode, "RPA signature verification failed for {images|vision images|scripts}
// {entries joined by ", "}". Logs nothing.
Result<VerifiedRequest> verify_signatures(ExecRequest const&, SignatureKeys const&);
// With the keys of this process's build settings.
Result<VerifiedRequest> verify_signatures(ExecRequest const&);

// The scripts alone (as the browser work checks the scripts it fetches): every one is checked, the failing
// paths are listed in order, "RPA signature verification failed for scripts {paths}".
Result<std::vector<VerifiedScript>> verify_scripts(std::span<Script const>, SignatureKeys const&);

// Whether any of `keys` verifies the Base64 signature over `message`. An empty or non-canonical signature, or a
// key that is not Base64 of 32 bytes, never verifies; it never fails.
bool verify_signature(std::span<std::string const> keys, std::string_view message, std::string_view signature);

} // namespace larkspire::rpa::execution
