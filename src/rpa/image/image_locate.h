// The host operations that look at the screen (rpa::image_locate::call_api): imgLocate finds one place of the
// needles, imgLocateAll every place, createScreenshot takes a screenshot for the backend and pixel reads one
// pixel's colour. Also what the vision search shares with them: the choice of the single answer of a search.
// Log lines go to the target "rpa". Called on the execution thread, after the dispatcher's pause check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rpa/api/operation_group.h"
#include "rpa/image/image_locate_arguments.h"
#include "rpa/image/image_locate_results.h"
#include "rpa/image/image_locate_search.h"

namespace larkspire::rpa::image_locate {

class ImageLocateOperations final : public api::OperationGroup {
public:
    api::GroupResult call_api(RpaContext&, api::HostCall const&) override;
    // Gives the searches' kept memory back to the system.
    void end_execution(RpaContext&) override;
};

struct ResolvedNeedles {
    std::string description; // The needles' names joined by ", ".
    std::vector<Needle> needles;
};

// The needles of a Needles argument: names get the variants of the execution's reference image of that name
// (one per scale key, in key order), or none when it has no such image; images given directly are decoded.
// Fails with InternalError "Image {} is not base64: {}" or "Invalid scale {}".
api::HostResult<ResolvedNeedles> resolve_needles(RpaContext&, Needles const&);

// "Start {function} {needles} (timeout {} s, confidence {}, grayscale {}, area {}{extra})" at info level.
void log_start(std::string_view function, std::string_view description, SearchOptions const&, std::string_view extra);

// Logs "{log_description} results: {} after {:.2} s" and picks the answer: the result at `return_index`, else the
// only result; none when there is nothing to pick and `allow_missing`. Otherwise InternalError "Could not find
// {error_description}", "Could not find {} at index {} (found {})", or, for several results without an index
// (whatever allow_missing says), "Found {} results for {}".
api::HostResult<std::optional<BoxWithCenterConfidenceAndText>> pick_result(std::string_view log_description,
    std::string_view error_description, std::span<BoxWithCenterConfidenceAndText const> results, bool allow_missing,
    std::optional<std::uint64_t> return_index, double elapsed_seconds);

// How many results an imgLocate search must find to answer `return_index`: one more than it, saturating, so
// that the largest index searches until the time-out rather than wrapping to a single pass.
std::uint64_t stop_count_for(std::optional<std::uint64_t> return_index);

} // namespace larkspire::rpa::image_locate
