/*
 * Reads and checks the private-content parts of an uploaded frame and tap, and turns checked
 * rectangles back into JSON. ReadDevBackendPrivateRegions checks the array and its size, then
 * hands each element to ReadRegion, which reads the four sides through ReadRegionPixels and tests
 * the rectangle against the frame size. Each check stops at the first fault and leaves OutFault
 * naming the key path, such as privateRegions[2].x. DevBackendPrivateRegionsJson writes the same
 * four keys the reader takes.
 */
#include "DevBackendReplayPrivacy.h"

#include <cmath>

namespace
{
using FJson = nlohmann::json;

// One side of a rectangle: a whole number of pixels. Numbers travel as doubles, so
// 40.0 is as good as 40; beyond 2^53 a double no longer holds an exact integer.
bool ReadRegionPixels(const FJson& Region, const char* Key, const std::string& Path,
                      std::int64_t& OutValue, std::string& OutFault)
{
    const auto It = Region.find(Key);
    if (It == Region.end())
    {
        OutFault = "missing key " + Path + "." + Key;
        return false;
    }
    constexpr double Exact = 9007199254740992.0;
    const double Value = It->is_number() ? It->get<double>() : 0.5;
    // The integer test runs before the sign test, so -3.5 is reported as not an integer and -3 as
    // negative; 1e20 is whole but larger than 2^53, so it too fails as not an integer.
    if (!It->is_number() || std::trunc(Value) != Value || std::fabs(Value) > Exact)
    {
        OutFault = Path + "." + Key + " must be an integer";
        return false;
    }
    if (Value < 0)
    {
        OutFault = Path + "." + Key + " must not be negative";
        return false;
    }
    OutValue = static_cast<std::int64_t>(Value);
    return true;
}

bool ReadRegion(const FJson& Region, const std::string& Path, std::int64_t FrameWidth,
                std::int64_t FrameHeight, FDevBackendPrivateRegion& Out, std::string& OutFault)
{
    if (!Region.is_object())
    {
        OutFault = Path + " must be an object";
        return false;
    }
    if (!ReadRegionPixels(Region, "x", Path, Out.X, OutFault) ||
        !ReadRegionPixels(Region, "y", Path, Out.Y, OutFault) ||
        !ReadRegionPixels(Region, "width", Path, Out.Width, OutFault) ||
        !ReadRegionPixels(Region, "height", Path, Out.Height, OutFault))
    {
        return false;
    }
    // Each side is below 2^53, so the sums cannot overflow.
    if (Out.X + Out.Width > FrameWidth || Out.Y + Out.Height > FrameHeight)
    {
        // Zero width or height passes. In a 100x50 frame, x 60 with width 40 ends at 100 and
        // passes; width 41 ends at 101 and is refused.
        OutFault = Path + " lies outside the " + std::to_string(FrameWidth) + "x" +
                   std::to_string(FrameHeight) + " frame";
        return false;
    }
    return true;
}
} // namespace

bool ReadDevBackendPrivateRegions(const nlohmann::json& Frame, std::int64_t Width,
                                  std::int64_t Height,
                                  std::vector<FDevBackendPrivateRegion>& OutRegions,
                                  std::string& OutFault)
{
    // Cleared first, so an absent key yields an empty list and no earlier rectangles survive into
    // this result.
    OutRegions.clear();
    const auto Regions = Frame.find("privateRegions");
    if (Regions == Frame.end())
    {
        return true;
    }
    if (!Regions->is_array())
    {
        OutFault = "privateRegions must be an array";
        return false;
    }
    // The count is checked before any element is read, so an oversized array fails without faults
    // from its elements.
    if (Regions->size() > DevBackendMaxPrivateRegions)
    {
        OutFault = "privateRegions has more than " + std::to_string(DevBackendMaxPrivateRegions) +
                   " rectangles";
        return false;
    }
    for (std::size_t I = 0; I < Regions->size(); ++I)
    {
        FDevBackendPrivateRegion Region;
        if (!ReadRegion((*Regions)[I], "privateRegions[" + std::to_string(I) + "]", Width, Height,
                        Region, OutFault))
        {
            // Cleared on failure so a caller never gets part of a refused list.
            OutRegions.clear();
            return false;
        }
        OutRegions.push_back(Region);
    }
    return true;
}

bool ReadDevBackendPrivateFlag(const nlohmann::json& Tap, bool& OutPrivate, std::string& OutFault)
{
    // Set before any check, so OutPrivate is false both when the key is absent and when the read
    // fails.
    OutPrivate = false;
    const auto Flag = Tap.find("private");
    if (Flag == Tap.end())
    {
        return true;
    }
    if (!Flag->is_boolean())
    {
        OutFault = "private must be a boolean";
        return false;
    }
    OutPrivate = Flag->get<bool>();
    return true;
}

nlohmann::json DevBackendPrivateRegionsJson(const std::vector<FDevBackendPrivateRegion>& Regions)
{
    FJson Out = FJson::array();
    for (const FDevBackendPrivateRegion& Region : Regions)
    {
        Out.push_back(
            {{"x", Region.X}, {"y", Region.Y}, {"width", Region.Width}, {"height", Region.Height}});
    }
    return Out;
}
