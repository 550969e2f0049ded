// What a batch says about private content: the rectangles the SDK filled over private
// widgets in a frame before reading it back, and taps that landed on one. Both are
// additive: a batch with nothing private, or from an SDK that does not mask, has
// neither, and reads as before. A malformed one is refused with a message naming its
// key, in the words the backend uses for request bodies.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A masked rectangle, in the frame image's own pixels.
struct FDevBackendPrivateRegion
{
    std::int64_t X = 0;
    std::int64_t Y = 0;
    std::int64_t Width = 0;
    std::int64_t Height = 0;

    bool operator==(const FDevBackendPrivateRegion&) const = default;
};

// More rectangles than this in one frame are refused rather than cut: a replay that
// drew only some of them would show the rest of the frame as unmasked.
inline constexpr std::size_t DevBackendMaxPrivateRegions = 256;

// Frame's "privateRegions" into OutRegions (empty when absent). False, with OutFault
// naming the key ("privateRegions[1].width must be an integer"), when it is not an array
// of at most DevBackendMaxPrivateRegions objects of whole non-negative pixels lying
// within the frame's Width x Height.
bool ReadDevBackendPrivateRegions(const nlohmann::json& Frame, std::int64_t Width,
                                  std::int64_t Height,
                                  std::vector<FDevBackendPrivateRegion>& OutRegions,
                                  std::string& OutFault);

// A tap's "private" flag into OutPrivate (false when absent). False, with OutFault
// naming the key, when it is not a boolean.
bool ReadDevBackendPrivateFlag(const nlohmann::json& Tap, bool& OutPrivate, std::string& OutFault);

// The rectangles as the replay's JSON gives them: [{"x", "y", "width", "height"}...].
nlohmann::json DevBackendPrivateRegionsJson(const std::vector<FDevBackendPrivateRegion>& Regions);
