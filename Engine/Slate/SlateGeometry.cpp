/*
 * Pixel helpers that painting and hit testing share: rounding a geometry to a pixel rectangle, and
 * intersecting two rectangles.
 */
#include "SlateGeometry.h"

#include <algorithm>
#include <cmath>

FIntRect RoundGeometryToPixels(const FGeometry& Geometry)
{
    // floor(v + 0.5) rounds halves up, negatives included: 2.5 gives 3 and -2.5 gives -2. Size is
    // rounded on its own, so position 10.4 with size 5.4 gives the rectangle [10, 15).
    const auto Round = [](float Value) { return static_cast<int32>(std::floor(Value + 0.5f)); };
    const FVector2f Position = Geometry.GetAbsolutePosition();
    const FVector2f Size = Geometry.GetAbsoluteSize();
    const int32 MinX = Round(Position.X);
    const int32 MinY = Round(Position.Y);
    return {MinX, MinY, MinX + Round(Size.X), MinY + Round(Size.Y)};
}

FIntRect IntersectRects(const FIntRect& A, const FIntRect& B)
{
    const FIntRect Overlap(std::max(A.Min.X, B.Min.X), std::max(A.Min.Y, B.Min.Y),
                           std::min(A.Max.X, B.Max.X), std::min(A.Max.Y, B.Max.Y));
    // One spelling of "nothing", so a clipped-away rectangle compares equal to FIntRect().
    return Overlap.IsEmpty() ? FIntRect() : Overlap;
}
