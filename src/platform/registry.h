// The Windows registry as the core reads and writes it: keys under a root, each holding named values that are
// text, a 32-bit number or of another kind. Linux has no registry; platform/linux/xdg_registry.h stands in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace larkspire::platform {

// The machine's keys come in the two views that 64-bit and 32-bit programs see.
enum class RegistryRoot { CurrentUser, LocalMachine64, LocalMachine32 };

struct RegistryValue {
    std::string name;
    // Text (UTF-8), a 32-bit number, or a value of another kind, which the core passes over.
    std::variant<std::monostate, std::string, std::uint32_t> data;
    friend bool operator==(RegistryValue const&, RegistryValue const&) = default;
};

// A key is a path of names separated by '\' ("Software\Larkspire\Larkspire"). Any thread; each call reads or
// writes the key as it is then.
class Registry {
public:
    virtual ~Registry() = default;
    // The key's values in their stored order; none when the key doesn't exist.
    virtual Result<std::optional<std::vector<RegistryValue>>> read_key(RegistryRoot, std::string_view key) = 0;
    // Deletes the named values one by one, the key and its other values staying; a missing key or value is no
    // error. The first failure stops it: "{name}: {cause}".
    virtual Result<> delete_values(RegistryRoot, std::string_view key, std::span<std::string const> names) = 0;
};

} // namespace larkspire::platform
