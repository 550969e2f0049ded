// What the demo shows of privacy masking: a login panel (a user name and a password
// box) over the scene for the first part of the play, whose password box the scripted
// player clicks and types into, and a chat panel the game marks private, which scrolls
// a few pixels every frame so that what is masked moves under the recorder.
//
// The demo also keeps its own books of when a private field had keyboard focus (from
// the Slate application's focus, frame by frame, not from the SDK), so that it can
// check what the store received against them: no key typed then may have been recorded.
//
// Game thread only (the caller's).
#pragma once

#include "GenericApplication.h"
#include "SEditableText.h"
#include "SPanel.h"
#include "SWindow.h"

#include <memory>
#include <vector>

// A span of wall time (milliseconds since the Unix epoch, the clock the recorder stamps
// its input with) when a private field had keyboard focus.
struct FDemoFocusInterval
{
    int64 BeginMs = 0;
    int64 EndMs = 0;
};

class FDemoPrivatePanels
{
public:
    // Adds both panels to Window, over its game viewport, whose top-left pixel is at
    // ViewportOrigin on the desktop; takes them off again when destroyed.
    FDemoPrivatePanels(std::shared_ptr<SWindow> InWindow, FVector2D InViewportOrigin);
    ~FDemoPrivatePanels();
    FDemoPrivatePanels(const FDemoPrivatePanels&) = delete;
    FDemoPrivatePanels& operator=(const FDemoPrivatePanels&) = delete;

    // The panel the game hands to the recorder as private.
    const std::shared_ptr<SPanel>& GetChatPanel() const { return ChatPanel; }

    // Before a frame's engine tick: queues the login script's input due at Now (seconds
    // on the engine clock), closes the login panel when its time is up and scrolls the
    // chat. FrameBeginMs is the wall clock as the frame began.
    void BeforeTick(double Now, FSyntheticOsInput& Os, int64 FrameBeginMs);
    // After the frame's engine tick (which delivered the input): notes whether a private
    // field has keyboard focus. FrameEndMs is the wall clock as the frame ended.
    void AfterTick(int64 FrameEndMs);

    // The spans when a private field had focus; one still open ends at the last frame.
    std::vector<FDemoFocusInterval> GetFocusIntervals() const;
    // The wall clock (ms) when the login panel was taken off the screen; 0 while shown.
    int64 GetLoginClosedAtMs() const { return LoginClosedAtMs; }
    // True once the scripted login has played its last step (or the panel is gone).
    bool IsLoginTyped() const;
    // Characters the scripted player typed into the password box.
    int32 GetPasswordLength() const;

    // Wall clock in milliseconds since the Unix epoch, as the recorder reads it.
    static int64 WallMs();

private:
    void CloseLogin();
    bool IsPrivateFieldFocused() const;

    // All game thread.
    std::shared_ptr<SWindow> Window;
    FVector2D ViewportOrigin;
    std::shared_ptr<SPanel> LoginPanel;
    std::shared_ptr<SEditableText> UserName;
    std::shared_ptr<SEditableText> Password;
    std::shared_ptr<SPanel> ChatPanel;
    std::vector<std::shared_ptr<SEditableText>> ChatLines;
    float ChatScroll = 0.f;
    double StartSeconds = -1.0;
    size_t NextStep = 0;
    int64 LoginClosedAtMs = 0;
    int64 FrameBeganMs = 0;
    bool bFocusOpen = false;
    std::vector<FDemoFocusInterval> FocusIntervals;
};
