// Beast's compiled parts, built once here for every file that includes Beast (each is compiled with
// BOOST_BEAST_SEPARATE_COMPILATION, see the CMakeLists), with one part of our own: the random numbers of the
// WebSocket's handshake keys and frame masks. Beast 1.81's own generator repeats its words (a handshake key came
// back within a minute), where RFC 6455 asks for a fresh key per connection and masks that can't be predicted;
// header-only use offers no way to replace it, separate compilation does.
#if !defined(BOOST_BEAST_SEPARATE_COMPILATION)
#error "Beast must be compiled separately here: define BOOST_BEAST_SEPARATE_COMPILATION for this file"
#endif

#include <array>
#include <cstdint>
#include <random>
#include <span>

// As Beast's own source file does: its parsers are instantiated here.
#define BOOST_BEAST_SOURCE
#include <boost/beast/core/detail/config.hpp>
#if defined(BOOST_BEAST_HEADER_ONLY)
#error "Beast is header-only here"
#endif

#include <boost/beast/core/detail/base64.ipp>
#include <boost/beast/core/detail/impl/temporary_buffer.ipp>
#include <boost/beast/core/detail/sha1.ipp>
#include <boost/beast/core/impl/error.ipp>
#include <boost/beast/core/impl/file_posix.ipp>
#include <boost/beast/core/impl/file_stdio.ipp>
#include <boost/beast/core/impl/file_win32.ipp>
#include <boost/beast/core/impl/flat_static_buffer.ipp>
#include <boost/beast/core/impl/saved_handler.ipp>
#include <boost/beast/core/impl/static_buffer.ipp>
#include <boost/beast/core/impl/string.ipp>
#include <boost/beast/http/detail/basic_parser.ipp>
#include <boost/beast/http/detail/rfc7230.ipp>
#include <boost/beast/http/impl/basic_parser.ipp>
#include <boost/beast/http/impl/error.ipp>
#include <boost/beast/http/impl/field.ipp>
#include <boost/beast/http/impl/fields.ipp>
#include <boost/beast/http/impl/rfc7230.ipp>
#include <boost/beast/http/impl/status.ipp>
#include <boost/beast/http/impl/verb.ipp>
#include <boost/beast/websocket/detail/hybi13.ipp>
#include <boost/beast/websocket/detail/mask.ipp>
#include <boost/beast/websocket/detail/pmd_extension.ipp>
#include <boost/beast/websocket/detail/prng.hpp> // Declared only: defined below.
#include <boost/beast/websocket/detail/service.ipp>
#include <boost/beast/websocket/detail/utf8_checker.ipp>
#include <boost/beast/websocket/impl/error.ipp>
#include <boost/beast/zlib/detail/deflate_stream.ipp>
#include <boost/beast/zlib/detail/inflate_stream.ipp>
#include <boost/beast/zlib/impl/error.ipp>

#include "base/random.h"

namespace {

// Each word straight from the system's secure source (libsodium): any thread, no state to seed or share.
std::uint32_t secure_word()
{
    std::uint32_t word = 0;
    larkspire::random_bytes(std::as_writable_bytes(std::span(&word, 1)));
    return word;
}

} // namespace

namespace boost::beast::websocket::detail {

// Beast's seeding hook (websocket::seed_prng): the secure source needs no seed, so a given one changes nothing.
std::uint32_t const* prng_seed(std::seed_seq*)
{
    static std::array<std::uint32_t, 8> const unused {};
    return unused.data();
}

// Secure or not as the stream asks, every key and mask is secure.
generator make_prng(bool)
{
    return &secure_word;
}

} // namespace boost::beast::websocket::detail
