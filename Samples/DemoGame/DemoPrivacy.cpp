#include "DemoPrivacy.h"

#include "DateTime.h"
#include "SlateApplication.h"

#include <algorithm>
#include <string>

namespace
{
// Places in the game viewport's pixels, clear of the frame stamp (the top sixth) and of
// every spot the gesture script presses, with room for the white rings the scene draws
// there: a widget over a ring would hide it, and a mask would black it out.
constexpr float LoginX = 464.f;
constexpr float LoginY = 64.f;
constexpr float LoginWidth = 170.f;
constexpr float LoginHeight = 60.f;
constexpr float FieldInset = 6.f;
constexpr float FieldHeight = 22.f;
constexpr float ChatX = 250.f;
constexpr float ChatY = 282.f;
constexpr float ChatWidth = 180.f;
constexpr float ChatHeight = 64.f;
constexpr float ChatLineHeight = 20.f;
// A few pixels a frame, so the masked rectangle is never where it was a frame ago.
constexpr float ChatScrollPerFrame = 2.f;
// The login panel stays up until then (seconds into the play): the recorder's session
// is made at its first send, five seconds in, so the frames it captures after that show
// the panel before it goes.
constexpr double LoginCloseSeconds = 8.2;

const char* const ChatText[] = {
    "gg wp",         "meet at base", "need heals",   "ok omw",
    "push mid now?", "brb 2 min",    "lol nice one", "gl hf",
};

// The scripted login: a click on the password box, then the password typed key by key.
// One step a frame, like the gesture script, so on a slow machine the typing takes
// longer than its schedule: the gesture script waits for it (see IsLoginTyped), or its
// first click would take the focus away mid-password. A key is pressed and released in
// the same frame: held over a long frame it would repeat into the box.
struct FLoginStep
{
    double At; // seconds into the play
    enum class EKind
    {
        Press,
        Release,
        Key
    } Kind;
    char Key;
};

constexpr char PasswordText[] = "s3cr3t";

std::vector<FLoginStep> LoginSteps()
{
    std::vector<FLoginStep> Steps = {{0.30, FLoginStep::EKind::Press, 0},
                                     {0.35, FLoginStep::EKind::Release, 0}};
    for (int32 I = 0; PasswordText[I] != '\0'; ++I)
    {
        Steps.push_back({0.40 + 0.09 * I, FLoginStep::EKind::Key, PasswordText[I]});
    }
    return Steps;
}

const std::vector<FLoginStep>& TheLoginSteps()
{
    static const std::vector<FLoginStep> Steps = LoginSteps();
    return Steps;
}

int32 KeyCodeOf(char Character)
{
    return Character >= 'a' && Character <= 'z' ? Character - 'a' + 'A' : Character;
}

std::shared_ptr<SEditableText> MakeField(const char* Text, bool bIsPassword)
{
    auto Field = std::make_shared<SEditableText>();
    Field->SetText(Text);
    Field->SetIsPassword(bIsPassword);
    return Field;
}
} // namespace

FDemoPrivatePanels::FDemoPrivatePanels(std::shared_ptr<SWindow> InWindow,
                                       FVector2D InViewportOrigin)
    : Window(std::move(InWindow)), ViewportOrigin(InViewportOrigin)
{
    // The viewport's place in the window: the panels are laid out in its pixels.
    const FVector2D ViewportAtD = ViewportOrigin - Window->GetPositionInScreen();
    const FVector2f ViewportAt{static_cast<float>(ViewportAtD.X),
                               static_cast<float>(ViewportAtD.Y)};

    LoginPanel = std::make_shared<SPanel>();
    LoginPanel->SetBackgroundColor({0.1f, 0.1f, 0.2f, 0.9f});
    UserName = MakeField("player1", false);
    Password = MakeField("", true);
    const float FieldWidth = LoginWidth - 2 * FieldInset;
    LoginPanel->AddSlot(UserName, {FieldInset, FieldInset}, {FieldWidth, FieldHeight});
    LoginPanel->AddSlot(Password, {FieldInset, 2 * FieldInset + FieldHeight},
                        {FieldWidth, FieldHeight});
    Window->AddOverlayWidget(LoginPanel, {ViewportAt.X + LoginX, ViewportAt.Y + LoginY},
                             {LoginWidth, LoginHeight});

    ChatPanel = std::make_shared<SPanel>();
    ChatPanel->SetBackgroundColor({0.05f, 0.05f, 0.05f, 0.8f});
    float LineY = 0.f;
    for (const char* Text : ChatText)
    {
        ChatLines.push_back(MakeField(Text, false));
        ChatLines.back()->SetBackgroundColor({0.f, 0.f, 0.f, 0.f});
        ChatPanel->AddSlot(ChatLines.back(), {2.f, LineY}, {ChatWidth - 4.f, ChatLineHeight - 2.f});
        LineY += ChatLineHeight;
    }
    Window->AddOverlayWidget(ChatPanel, {ViewportAt.X + ChatX, ViewportAt.Y + ChatY},
                             {ChatWidth, ChatHeight});
}

FDemoPrivatePanels::~FDemoPrivatePanels()
{
    CloseLogin();
    Window->RemoveOverlayWidget(ChatPanel);
}

int64 FDemoPrivatePanels::WallMs()
{
    const FDateTime Now = FDateTime::UtcNow();
    return Now.ToUnixTimestamp() * 1000 + Now.GetMillisecond();
}

void FDemoPrivatePanels::CloseLogin()
{
    if (LoginClosedAtMs != 0)
    {
        return;
    }
    // Keys must not go on into a box that is no longer on screen.
    const std::shared_ptr<SWidget> Focused = FSlateApplication::Get().GetKeyboardFocusedWidget();
    if (Focused == UserName || Focused == Password)
    {
        FSlateApplication::Get().ClearKeyboardFocus();
    }
    Window->RemoveOverlayWidget(LoginPanel);
    LoginClosedAtMs = WallMs();
}

void FDemoPrivatePanels::BeforeTick(double Now, FSyntheticOsInput& Os, int64 FrameBeginMs)
{
    FrameBeganMs = FrameBeginMs;
    if (StartSeconds < 0.0)
    {
        StartSeconds = Now;
    }
    const double Elapsed = Now - StartSeconds;
    const std::vector<FLoginStep>& Steps = TheLoginSteps();
    if (LoginClosedAtMs == 0 && NextStep < Steps.size() && Elapsed >= Steps[NextStep].At)
    {
        const FLoginStep& Step = Steps[NextStep++];
        switch (Step.Kind)
        {
        case FLoginStep::EKind::Press:
        {
            const FVector2D Box{LoginX + FieldInset + 40.0,
                                LoginY + 2 * FieldInset + FieldHeight + FieldHeight / 2};
            Os.SetCursorPosition(ViewportOrigin + Box);
            Os.PressMouseButton(EMouseButtons::Left);
            break;
        }
        case FLoginStep::EKind::Release:
            Os.ReleaseMouseButton(EMouseButtons::Left);
            break;
        case FLoginStep::EKind::Key:
            Os.PressKey(KeyCodeOf(Step.Key), static_cast<uint32>(Step.Key));
            Os.ReleaseKey(KeyCodeOf(Step.Key));
            break;
        }
    }
    if (Elapsed >= LoginCloseSeconds)
    {
        CloseLogin();
    }
    const float Scrollable = ChatLineHeight * static_cast<float>(ChatLines.size()) - ChatHeight;
    ChatScroll =
        ChatScroll + ChatScrollPerFrame > Scrollable ? 0.f : ChatScroll + ChatScrollPerFrame;
    ChatPanel->SetScrollOffset({0.f, ChatScroll});
}

bool FDemoPrivatePanels::IsPrivateFieldFocused() const
{
    const std::shared_ptr<SWidget> Focused = FSlateApplication::Get().GetKeyboardFocusedWidget();
    if (!Focused)
    {
        return false;
    }
    // The recorder masks every text box by default, and the chat lines are inside a
    // panel marked private: each is a private field.
    return Focused->IsEditableText() ||
           std::find(ChatLines.begin(), ChatLines.end(), Focused) != ChatLines.end();
}

void FDemoPrivatePanels::AfterTick(int64 FrameEndMs)
{
    // Focus is seen only between frames, while keys arrive inside one: a span opens at
    // the start of the frame in which the focus came, and closes at the end of the
    // frame in which it went, so that every key of those frames falls inside it.
    if (IsPrivateFieldFocused())
    {
        if (!bFocusOpen)
        {
            FocusIntervals.push_back({FrameBeganMs, FrameEndMs});
            bFocusOpen = true;
        }
        FocusIntervals.back().EndMs = FrameEndMs;
    }
    else if (bFocusOpen)
    {
        FocusIntervals.back().EndMs = FrameEndMs;
        bFocusOpen = false;
    }
}

std::vector<FDemoFocusInterval> FDemoPrivatePanels::GetFocusIntervals() const
{
    return FocusIntervals;
}

bool FDemoPrivatePanels::IsLoginTyped() const
{
    return LoginClosedAtMs != 0 || NextStep >= TheLoginSteps().size();
}

int32 FDemoPrivatePanels::GetPasswordLength() const
{
    return static_cast<int32>(Password->GetText().size());
}
