// What the host marks private: widgets, viewport rectangles and the editable-text
// default, kept by the privacy masks the capture and the input tracker consult.
#include "QuorvexPrivacyMasks.h"
#include "QuorvexSubsystem.h"

void UQuorvexSubsystem::MarkWidgetPrivate(const std::shared_ptr<SWidget>& Widget)
{
    Capture.PrivacyMasks->MarkWidget(Widget);
}

void UQuorvexSubsystem::UnmarkWidgetPrivate(const std::shared_ptr<SWidget>& Widget)
{
    Capture.PrivacyMasks->UnmarkWidget(Widget);
}

bool UQuorvexSubsystem::SetPrivateRect(const FString& Id, const FIntRect& ViewportPixels)
{
    return Capture.PrivacyMasks->SetRect(Id, ViewportPixels);
}

bool UQuorvexSubsystem::RemovePrivateRect(const FString& Id)
{
    return Capture.PrivacyMasks->RemoveRect(Id);
}

void UQuorvexSubsystem::SetMaskEditableTextByDefault(bool bMask)
{
    Capture.PrivacyMasks->SetMaskEditableText(bMask);
}

bool UQuorvexSubsystem::IsMaskingEditableTextByDefault() const
{
    return Capture.PrivacyMasks->IsMaskingEditableText();
}
