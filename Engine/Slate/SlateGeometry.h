// Where a widget is drawn: its top-left position in window pixels, its size in
// Slate units and the scale (DPI) from Slate units to pixels. Plus the pixel
// rectangle helpers that painting and hit testing share.
#pragma once

#include "IntPoint.h"

struct FGeometry
{
    FVector2f AbsolutePosition;
    FVector2f LocalSize;
    float Scale = 1.f;

    FVector2f GetAbsolutePosition() const { return AbsolutePosition; }
    FVector2f GetLocalSize() const { return LocalSize; }
    FVector2f GetAbsoluteSize() const { return {LocalSize.X * Scale, LocalSize.Y * Scale}; }
    // The geometry of a child placed at Offset (Slate units) with Size (Slate units).
    FGeometry MakeChild(const FVector2f& Offset, const FVector2f& Size) const
    {
        return {{AbsolutePosition.X + Offset.X * Scale, AbsolutePosition.Y + Offset.Y * Scale},
                Size,
                Scale};
    }
    // The same geometry moved by Delta pixels (from window to desktop pixels, say).
    FGeometry Translated(float DeltaX, float DeltaY) const
    {
        return {{AbsolutePosition.X + DeltaX, AbsolutePosition.Y + DeltaY}, LocalSize, Scale};
    }
};

// The pixel rectangle of a geometry: top-left rounded to the nearest pixel (halves
// up), then its size rounded the same way.
FIntRect RoundGeometryToPixels(const FGeometry& Geometry);

// The overlap of A and B; empty (and then all zero) when they do not overlap.
FIntRect IntersectRects(const FIntRect& A, const FIntRect& B);

// Whether pixel (X, Y) lies in Rect.
inline bool RectContainsPixel(const FIntRect& Rect, int32 X, int32 Y)
{
    return X >= Rect.Min.X && X < Rect.Max.X && Y >= Rect.Min.Y && Y < Rect.Max.Y;
}
