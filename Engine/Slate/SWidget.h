// The base of every widget: what kind it is, whether it is shown, how it paints
// itself (and its children, for a compound widget) into a window's draw list, and
// the input it receives while it is hit or has keyboard focus.
//
// Widgets live on the game thread: everything here is called there.
#pragma once

#include "InputEvents.h"
#include "SlateDrawElements.h"
#include "SlateGeometry.h"

#include <memory>
#include <vector>

class SWidget;

// A child of a compound widget with the geometry its parent gives it.
struct FArrangedWidget
{
    std::shared_ptr<SWidget> Widget;
    FGeometry Geometry;
};

class SWidget : public std::enable_shared_from_this<SWidget>
{
public:
    virtual ~SWidget() = default;

    // The widget's class name ("SWidget", "SEditableText", "SPanel", ...).
    virtual const char* GetTypeName() const { return "SWidget"; }
    // Whether this is a text box the user types into.
    virtual bool IsEditableText() const { return false; }
    virtual bool SupportsKeyboardFocus() const { return false; }

    // A hidden widget is neither painted nor hit, and neither are its children.
    void SetVisibility(bool bInVisible) { bVisible = bInVisible; }
    bool IsVisible() const { return bVisible; }
    // Whether the Slate application's keyboard focus is on this widget.
    bool HasKeyboardFocus() const;

    // Paints the widget at AllottedGeometry (window pixels) into Out: records it in
    // the paint record with its parent, then calls OnPaint. A hidden widget, or one
    // entirely outside the current clip, is culled: not painted, not recorded, and its
    // children neither (the compound widgets here clip their children to themselves).
    void Paint(const FGeometry& AllottedGeometry, FSlateDrawElementList& Out) const;
    // Appends the widget's draw elements; a compound widget paints its children here
    // by calling Paint on each. Nothing by default.
    virtual void OnPaint(const FGeometry& AllottedGeometry, FSlateDrawElementList& Out) const
    {
        (void)AllottedGeometry, (void)Out;
    }
    // Appends a compound widget's children with their geometries inside
    // AllottedGeometry, in paint order. None by default.
    virtual void ArrangeChildren(const FGeometry& AllottedGeometry,
                                 std::vector<FArrangedWidget>& Out) const
    {
        (void)AllottedGeometry, (void)Out;
    }

    // Input. Key events arrive while the widget has keyboard focus, pointer events when
    // it (or a child) is under the pointer. Geometry is the widget's in desktop
    // pixels. Each returns whether it handled the event.
    virtual bool OnKeyDown(const FGeometry& Geometry, const FKeyEvent& Event)
    {
        (void)Geometry, (void)Event;
        return false;
    }
    virtual bool OnKeyUp(const FGeometry& Geometry, const FKeyEvent& Event)
    {
        (void)Geometry, (void)Event;
        return false;
    }
    virtual bool OnPointerDown(const FGeometry& Geometry, const FPointerEvent& Event)
    {
        (void)Geometry, (void)Event;
        return false;
    }
    virtual bool OnPointerUp(const FGeometry& Geometry, const FPointerEvent& Event)
    {
        (void)Geometry, (void)Event;
        return false;
    }

private:
    bool bVisible = true; // game thread
};

// Finds Widget among Root's descendants (Root excluded) arranged from RootGeometry;
// false when it is not one.
bool FindDescendantGeometry(const SWidget& Root, const FGeometry& RootGeometry,
                            const SWidget& Widget, FGeometry& OutGeometry);
