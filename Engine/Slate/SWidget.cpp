/*
 * Implements three base-widget services: the keyboard-focus query, the culling wrapper around
 * OnPaint, and a depth-first search that rebuilds a descendant's geometry through ArrangeChildren.
 */
#include "SWidget.h"

#include "SlateApplication.h"

bool SWidget::HasKeyboardFocus() const
{
    // IsInitialized is checked first because Get dereferences the application instance without a
    // check.
    return FSlateApplication::IsInitialized() &&
           FSlateApplication::Get().GetKeyboardFocusedWidget().get() == this;
}

void SWidget::Paint(const FGeometry& AllottedGeometry, FSlateDrawElementList& Out) const
{
    if (!bVisible)
    {
        return;
    }
    const FIntRect Rect =
        IntersectRects(RoundGeometryToPixels(AllottedGeometry), Out.GetClipRect());
    // A culled widget skips BeginWidget, EndWidget and OnPaint, so its children never reach Paint.
    if (Rect.IsEmpty())
    {
        return;
    }
    Out.BeginWidget(*this, AllottedGeometry, Rect);
    OnPaint(AllottedGeometry, Out);
    Out.EndWidget();
}

bool FindDescendantGeometry(const SWidget& Root, const FGeometry& RootGeometry,
                            const SWidget& Widget, FGeometry& OutGeometry)
{
    std::vector<FArrangedWidget> Children;
    Root.ArrangeChildren(RootGeometry, Children);
    // The search is pre-order in paint order: a child is compared before its own subtree, and the
    // first match wins.
    for (const FArrangedWidget& Child : Children)
    {
        if (Child.Widget.get() == &Widget)
        {
            OutGeometry = Child.Geometry;
            return true;
        }
        if (FindDescendantGeometry(*Child.Widget, Child.Geometry, Widget, OutGeometry))
        {
            return true;
        }
    }
    return false;
}
