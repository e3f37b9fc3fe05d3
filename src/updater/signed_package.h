// What an update package's signature vouches for beyond its bytes: the package's version, named in the signed
// trusted comment of its minisign signature as the field "version:<semantic version>". A release is signed with
// `minisign -S -t "version:2.0.9" -m larkspire-2.0.9.tar.gz`; other fields, separated by blanks or tabs, may
// stand beside it. Only a signed version tells an old release, validly signed, from the one the endpoint offers:
// the package's executable installs itself, so nothing of ours runs once it has started.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspire::updater {

// The version that a verified trusted comment names; an error when it names none, more than one, or no
// semantic version.
Result<std::string> signed_version(std::string_view trusted_comment);

// Whether the version that the trusted comment names is `offered` and, given `running`, newer than that.
Result<> check_signed_version(
    std::string_view trusted_comment, std::string_view offered, std::optional<std::string_view> running);

} // namespace larkspire::updater
