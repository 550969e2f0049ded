// Keyboard focus and hit testing: which widget keys go to, and which widgets are
// under a desktop position as the windows' last paint passes left them.
#include "SlateApplication.h"

#include <cmath>

bool FSlateApplication::SetKeyboardFocus(const std::shared_ptr<SWidget>& Widget)
{
    if (!Widget || !Widget->SupportsKeyboardFocus())
    {
        return false;
    }
    FocusedWidget = Widget;
    return true;
}

std::vector<FArrangedWidget>
FSlateApplication::LocateWidgetsUnderPoint(FVector2D ScreenPosition) const
{
    std::vector<FArrangedWidget> Path;
    // The window added last is on top.
    for (auto It = Windows.rbegin(); It != Windows.rend(); ++It)
    {
        const SWindow& Window = **It;
        const FVector2D Origin = Window.GetPositionInScreen();
        const int32 X = static_cast<int32>(std::floor(ScreenPosition.X - Origin.X));
        const int32 Y = static_cast<int32>(std::floor(ScreenPosition.Y - Origin.Y));
        const FIntPoint Size = Window.GetClientSize();
        if (Window.IsWindowMinimized() || !RectContainsPixel({0, 0, Size.X, Size.Y}, X, Y))
        {
            continue;
        }
        // The topmost window under the point owns it, widget or not.
        const std::shared_ptr<const FSlateWindowPaint>& Paint = Window.GetLastPaint();
        if (!Paint)
        {
            return Path;
        }
        const std::vector<FSlatePaintedWidget>& Widgets = Paint->Widgets;
        // Later in paint order is drawn over earlier: the last entry that contains the
        // point is the topmost hit, and its parent chain the rest of the path.
        for (int32 Index = static_cast<int32>(Widgets.size()) - 1; Index >= 0; --Index)
        {
            if (!RectContainsPixel(Widgets[static_cast<size_t>(Index)].Rect, X, Y))
            {
                continue;
            }
            for (int32 Entry = Index; Entry >= 0;
                 Entry = Widgets[static_cast<size_t>(Entry)].ParentIndex)
            {
                const FSlatePaintedWidget& Painted = Widgets[static_cast<size_t>(Entry)];
                if (std::shared_ptr<SWidget> Widget = Painted.Widget.lock();
                    Widget && Widget->IsVisible())
                {
                    Path.push_back({std::move(Widget),
                                    Painted.Geometry.Translated(static_cast<float>(Origin.X),
                                                                static_cast<float>(Origin.Y))});
                }
            }
            return Path;
        }
        return Path;
    }
    return Path;
}

bool FSlateApplication::FindPaintedGeometry(const SWidget& Widget, FGeometry& OutGeometry) const
{
    for (const std::shared_ptr<SWindow>& Window : Windows)
    {
        const std::shared_ptr<const FSlateWindowPaint>& Paint = Window->GetLastPaint();
        if (!Paint)
        {
            continue;
        }
        for (const FSlatePaintedWidget& Painted : Paint->Widgets)
        {
            if (Painted.Id == &Widget)
            {
                const FVector2D Origin = Window->GetPositionInScreen();
                OutGeometry = Painted.Geometry.Translated(static_cast<float>(Origin.X),
                                                          static_cast<float>(Origin.Y));
                return true;
            }
        }
    }
    return false;
}
