// The main window's geometry rules on tables of cases: render area, rotation, resize bands, size limits,
// aspect-locked resizing, resize requests and the maximized window beside a taskbar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plr/windows/plr_window_geometry.h"

namespace {

// Width divided by height of the picture inside the margins, not of the whole window. A 1000x577
// window in kFrame has a picture of 966x543.
constexpr float kLandscape = 16.0f / 9.0f;
constexpr float kPortrait = 9.0f / 16.0f;
// The windowed frame with the side bar and no ads.
const PlrFrame kFrame{1, 33, 33, 1, kLandscape};
const PlrFrame kPortraitFrame{1, 33, 33, 1, kPortrait};
// Used for full screen: with no margins the picture may reach the edges of the window.
const PlrFrame kNoFrame{0, 0, 0, 0, kLandscape};
const PlrRect kScreen{0, 0, 1920, 1200};

// Rectangles are compared as text such as "1,33 966x543", so a failed check prints all four
// numbers of both sides at once.
std::string str(const PlrRect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

// The picture is the largest one of the frame's aspect inside the scaled margins, centred in what
// is left over. For the maximized case the space is 1886x1166; 1886 * 9 / 16 gives 1060 rows, and
// half of the 106 spare rows plus the top margin of 33 gives y 86.
TEST(PlrWindowGeometry, RenderRect) {
  struct Case {
    const char* name;
    PlrRenderRectInput in;
    PlrRect want;
  };
  const std::vector<Case> cases = {
      {"windowed fills the space inside the margins", {1000, 577, 1.0, kFrame, false, 1920, 1200}, {1, 33, 966, 543}},
      {"margins scale with the ratio", {1500, 866, 1.5, kFrame, false, 2880, 1800}, {2, 50, 1448, 814}},
      {"maximized 16:9 on 16:10 letterboxes centred", {1920, 1200, 1.0, kFrame, true, 1920, 1200}, {1, 86, 1886, 1060}},
      {"full screen 16:9 on 16:10", {1920, 1200, 1.0, kNoFrame, true, 1920, 1200}, {0, 60, 1920, 1080}},
      {"portrait in full screen pillarboxes", {1920, 1080, 1.0, {0, 0, 0, 0, kPortrait}, true, 1920, 1080},
       {656, 0, 607, 1080}},
      {"the whole screen loses one pixel of height", {1920, 1080, 1.0, kNoFrame, true, 1920, 1080}, {0, 0, 1920, 1079}},
  };
  for (const Case& c : cases) EXPECT_EQ(str(plrComputeRenderRect(c.in)), str(c.want)) << c.name;
}

// The band is 6 pixels times the ratio and lies inside the window. At 1.0 it covers x 100 to 105
// on the left and 894 to 899 on the right; at 1.5 it is 9 wide, so 891 is in and 890 is out. The
// right and bottom edges are exclusive: 900 and 700 hit nothing. Where two bands cross, the corner
// wins.
TEST(PlrWindowGeometry, HitTestCornersFirst) {
  const PlrRect w{100, 100, 800, 600};  // right edge 900, bottom 700
  struct Case {
    double dpr;
    int x, y, edge;
  };
  const std::vector<Case> cases = {
      {1.0, 100, 100, kPlrEdgeTopLeft},     {1.0, 105, 105, kPlrEdgeTopLeft},   {1.0, 106, 105, kPlrEdgeTop},
      {1.0, 105, 106, kPlrEdgeLeft},        {1.0, 899, 100, kPlrEdgeTopRight},  {1.0, 899, 699, kPlrEdgeBottomRight},
      {1.0, 100, 699, kPlrEdgeBottomLeft},  {1.0, 100, 300, kPlrEdgeLeft},      {1.0, 400, 100, kPlrEdgeTop},
      {1.0, 899, 300, kPlrEdgeRight},       {1.0, 400, 699, kPlrEdgeBottom},    {1.0, 400, 300, kPlrEdgeNone},
      {1.0, 900, 300, kPlrEdgeNone},        {1.0, 99, 300, kPlrEdgeNone},       {1.0, 400, 700, kPlrEdgeNone},
      {1.5, 108, 108, kPlrEdgeTopLeft},     {1.5, 109, 108, kPlrEdgeTop},       {1.5, 108, 109, kPlrEdgeLeft},
      {1.5, 891, 691, kPlrEdgeBottomRight}, {1.5, 890, 691, kPlrEdgeBottom},    {1.5, 891, 108, kPlrEdgeTopRight},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plrResizeHitTest(w, c.x, c.y, plrResizeBorderWidth(c.dpr)), c.edge)
        << "dpr " << c.dpr << " at " << c.x << "," << c.y;
  EXPECT_EQ(plrResizeBorderWidth(1.25), 8);  // 7.5 goes away from zero
}

TEST(PlrWindowGeometry, PassThroughBand) {
  const PlrRect w{0, 0, 800, 600};
  // 797 is 3 pixels from the right edge at 800, inside the band of 6. The last two checks keep
  // this point and change one flag each, so the flag alone explains the refusal.
  EXPECT_TRUE(plrInResizePassThroughBand(w, 797, 300, 6, false, false));
  EXPECT_FALSE(plrInResizePassThroughBand(w, 400, 300, 6, false, false));
  EXPECT_FALSE(plrInResizePassThroughBand(w, 797, 300, 6, true, false)) << "a locked cursor keeps its presses";
  EXPECT_FALSE(plrInResizePassThroughBand(w, 797, 300, 6, false, true)) << "full screen has no resize";
}

TEST(PlrWindowGeometry, SizeLimits) {
  // The margins take 34 in each direction: 244 - 34 = 210, 210 * 9 / 16 = 118, and 118 + 34 = 152.
  const int minimumHeight = plrFrameHeightForWidth(244, kFrame);
  EXPECT_EQ(minimumHeight, 152);
  EXPECT_EQ(plrComputeSizeLimits(1.0, 244, minimumHeight, 1.0, kScreen), (PlrSizeLimits{244, 152, 1920, 1200}));
  // Both the minimum and the area are scaled by 1.5: 244x152 becomes 366x228, and 1280x768 becomes
  // 1920x1152.
  EXPECT_EQ(plrComputeSizeLimits(1.5, 244, minimumHeight, 1.5, {0, 0, 1280, 768}),
            (PlrSizeLimits{366, 228, 1920, 1152}));
}

// The dragged side drives the size and the other side follows from the aspect, with the margins
// taken off first and added back. For the bottom drag, 700 - 34 = 666, 666 * 16 / 9 = 1184, and
// 1184 + 34 = 1218. The side opposite the dragged edge stays put, so the top-left case moves x to
// 1100 - 1177 = -77. The limits apply to the size only: the window clamped to 1920 wide keeps x at
// 100.
TEST(PlrWindowGeometry, AspectLockedResize) {
  PlrAspectResizeInput base;
  base.window = {100, 100, 1000, 577};
  base.available = kScreen;
  base.minimumWidth = 244;
  base.frame = kFrame;
  struct Case {
    const char* name;
    int edge;
    PlrRect proposed;
    double dpr;
    PlrRect want;
  };
  const std::vector<Case> cases = {
      {"bottom drag derives the width", kPlrEdgeBottom, {100, 100, 1000, 700}, 1.0, {100, 100, 1218, 700}},
      {"right drag derives the height", kPlrEdgeRight, {100, 100, 1200, 577}, 1.0, {100, 100, 1200, 690}},
      {"top-left keeps the bottom-right corner", kPlrEdgeTopLeft, {0, 0, 1100, 677}, 1.0, {-77, 0, 1177, 677}},
      {"top keeps the bottom edge", kPlrEdgeTop, {100, 0, 1000, 677}, 1.0, {100, 0, 1177, 677}},
      {"left keeps the right edge", kPlrEdgeLeft, {0, 100, 1100, 577}, 1.0, {0, 100, 1100, 634}},
      {"clamped to the minimum width", kPlrEdgeRight, {100, 100, 200, 577}, 1.0, {100, 100, 244, 152}},
      {"clamped to the work area", kPlrEdgeBottom, {100, 100, 1000, 1300}, 1.0, {100, 100, 1920, 1095}},
      {"physical pixels at 1.5", kPlrEdgeBottomRight, {150, 150, 1800, 1200}, 1.5, {150, 150, 1800, 1035}},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of base, so nothing set for one case carries over to the
    // next.
    PlrAspectResizeInput in = base;
    in.edge = c.edge;
    in.proposed = c.proposed;
    in.dpr = c.dpr;
    const PlrAspectResizeResult r = plrComputeAspectResize(in);
    // The geometry is optional and is dereferenced next, so a missing one must end the test here.
    ASSERT_TRUE(r.geometry) << c.name;
    EXPECT_EQ(str(*r.geometry), str(c.want)) << c.name;
    EXPECT_FALSE(r.clearEdge) << c.name;
  }
}

// A size given from outside keeps the aspect in the largest size inside it: the edge that gets there.
TEST(PlrWindowGeometry, AspectKeepingEdgeOfASizeGivenFromOutside) {
  const struct {
    int w, h, edge;
  } cases[] = {
      {1200, 690, kPlrEdgeNone},  {1201, 690, kPlrEdgeNone},  {1200, 691, kPlrEdgeNone},
      {1200, 800, kPlrEdgeRight}, {1400, 690, kPlrEdgeBottom}, {1000, 1000, kPlrEdgeRight},
      {1400, 600, kPlrEdgeBottom},
  };
  // One pixel of rounding is tolerated: 1200x690 fits the aspect exactly, and 1201 or 691 still
  // needs no edge. A size that is too tall names the right edge, so that the width is kept and
  // 1200x800 becomes 1200x690. A size that is too wide names the bottom edge, which keeps the
  // height.
  for (const auto& c : cases) EXPECT_EQ(plrAspectKeepingEdge(c.w, c.h, kFrame), c.edge) << c.w << "x" << c.h;
}

TEST(PlrWindowGeometry, AspectLockedResizeLeavesOtherChangesAlone) {
  PlrAspectResizeInput in;
  in.window = {100, 100, 1000, 577};
  in.available = kScreen;
  in.minimumWidth = 244;
  in.frame = kFrame;
  // All the steps below share this input, and its height of 700 does not match the aspect. Each
  // step changes the fields it tests and restores them where the next step needs it, so the order
  // of the blocks matters.
  in.proposed = {300, 300, 1000, 700};

  in.edge = kPlrEdgeBottom;
  in.sizeChanges = false;
  EXPECT_FALSE(plrComputeAspectResize(in).geometry) << "a move";
  in.sizeChanges = true;

  in.edge = kPlrEdgeNone;
  EXPECT_FALSE(plrComputeAspectResize(in).geometry) << "the program set the geometry";

  in.edge = kPlrEdgeBottom;
  in.fullOrMaximized = true;
  const PlrAspectResizeResult maximized = plrComputeAspectResize(in);
  EXPECT_FALSE(maximized.geometry);
  // Besides leaving the geometry alone, this state asks for the remembered edge to be dropped; an
  // ordinary refusal returns no geometry and nothing more is checked for it.
  EXPECT_TRUE(maximized.clearEdge);
  in.fullOrMaximized = false;

  // After a move to another screen even a program-made size is corrected; the position stays.
  in.edge = kPlrEdgeNone;
  // The pending screen change overrides both earlier refusals, no edge and no size change. The
  // width is kept and the height derived: (1000 - 34) * 9 / 16 = 543, and 543 + 34 = 577.
  in.screenChangePending = true;
  in.sizeChanges = false;
  const PlrAspectResizeResult moved = plrComputeAspectResize(in);
  ASSERT_TRUE(moved.geometry);
  EXPECT_EQ(str(*moved.geometry), str({300, 300, 1000, 577}));
}

// Left and top drags move the origin and change the size by the opposite amount, which holds the
// far edge still: dy 20 on the top gives y 120 and height 557. The movement across a single edge
// is ignored, and a size does not fall below 1. No aspect is applied at this stage.
TEST(PlrWindowGeometry, DragMovesOnlyTheDraggedEdges) {
  const PlrRect start{100, 100, 1000, 577};
  EXPECT_EQ(str(plrDragGeometry(start, kPlrEdgeTopLeft, -100, -100)), str({0, 0, 1100, 677}));
  EXPECT_EQ(str(plrDragGeometry(start, kPlrEdgeBottomRight, 50, 20)), str({100, 100, 1050, 597}));
  EXPECT_EQ(str(plrDragGeometry(start, kPlrEdgeTop, 50, 20)), str({100, 120, 1000, 557}));
  EXPECT_EQ(str(plrDragGeometry(start, kPlrEdgeRight, -2000, 0)), str({100, 100, 1, 577}));
}

TEST(PlrWindowGeometry, Rotation) {
  PlrOrientationInput in;
  in.window = {100, 100, 1000, 577};
  in.available = kScreen;
  in.minimumWidth = 244;
  in.frame = kPortraitFrame;
  in.orientationChanged = true;

  // The height drives the width: (577 - 34) * 9 / 16 = 305, and 305 + 34 = 339. Half of the lost
  // 661 pixels moves x from 100 to 430.
  const PlrRect portrait = plrComputeOrientationGeometry(in);
  EXPECT_EQ(str(portrait), str({430, 100, 339, 577})) << "same height, centred on the old position";

  // Straight back: the earlier size exactly.
  PlrOrientationInput back = in;
  back.window = portrait;
  back.frame = kFrame;
  // Used because the window still has exactly sizeAfterRotation. Calculating from the height
  // instead would give 543 * 16 / 9 = 965, plus 34 is 999, and the window would lose a pixel with
  // each turn there and back.
  back.sizeBeforeRotation = {0, 0, 1000, 577};
  back.sizeAfterRotation = {0, 0, 339, 577};
  EXPECT_EQ(str(plrComputeOrientationGeometry(back)), str({100, 100, 1000, 577}));

  // After a resize in portrait the size comes from the current height.
  back.window = {430, 100, 400, 685};
  // 400x685 no longer equals sizeAfterRotation, so the remembered size is dropped: 651 * 16 / 9 =
  // 1157, and 1157 + 34 = 1191.
  EXPECT_EQ(str(plrComputeOrientationGeometry(back)), str({35, 100, 1191, 685}));

  // Re-applying the same orientation ignores the remembered sizes.
  PlrOrientationInput same = back;
  same.window = {100, 100, 1000, 577};
  // The window does match sizeAfterRotation here, so only this flag keeps 500x300 from being
  // restored. The result is the calculated 999, not 1000.
  same.orientationChanged = false;
  same.sizeAfterRotation = {0, 0, 1000, 577};
  same.sizeBeforeRotation = {0, 0, 500, 300};
  EXPECT_EQ(str(plrComputeOrientationGeometry(same)), str({100, 100, 999, 577}));

  // Too tall for the work area: the height is the area's, and a window pushed off the left comes back.
  PlrOrientationInput tall = in;
  tall.window = {-2000, 100, 700, 1300};
  const PlrRect clamped = plrComputeOrientationGeometry(tall);
  EXPECT_EQ(clamped.height, 1200);
  EXPECT_EQ(clamped.width, 690);
  EXPECT_EQ(clamped.x, 0);

  // The results depend on whether the orientation is odd or even: 1 and 3 go to 0, 0 and 2 go to
  // 1.
  EXPECT_EQ(plrNextRotateOrientation(3), 0);
  EXPECT_EQ(plrNextRotateOrientation(2), 1);
  EXPECT_EQ(plrNextRotateOrientation(1), 0);
  EXPECT_EQ(plrNextRotateOrientation(0), 1);
}

TEST(PlrWindowGeometry, ResizeRequestFromAnotherInstance) {
  const int portraitWidth = plrFrameWidthForHeight(600, kPortraitFrame);
  EXPECT_EQ(portraitWidth, 352);
  // The second and third arguments are the current window's size: 339 is less than 577, so the
  // requested 800 is replaced by the width that fits a height of 600.
  EXPECT_EQ(plrResizeRequestWidth(800, 339, 577, portraitWidth), 352) << "portrait derives the width";
  EXPECT_EQ(plrResizeRequestWidth(800, 1000, 577, portraitWidth), 800) << "landscape keeps it";
}

// Wherever another instance asks the window to go, its title bar and at least half of it stay on the
// usable area: scaled down (aspect kept) when larger, never of a size below 1. A geometry the player
// changes itself (a banner slot widening the window) keeps the whole window on the area.
TEST(PlrWindowGeometry, ResizeRequestStaysOnTheUsableArea) {
  // The area spans y 32 to 1080. For 800x450, keeping half visible allows x up to 1920 - 400 =
  // 1520 and y up to 1080 - 225 = 855; keeping the whole allows 1120 and 630. A larger request is
  // scaled first: 3840x2160 shrinks by 1048 / 2160 to 1863x1048. The INT32 cases require that
  // adding position and size does not overflow.
  const PlrRect available{0, 32, 1920, 1048};  // a panel at the top
  constexpr PlrOnArea kWhole = PlrOnArea::kWhole;
  struct Case {
    PlrRect requested, expected;
    PlrOnArea keep = PlrOnArea::kTitleBarAndHalf;
  } cases[] = {
      {{100, 100, 800, 450}, {100, 100, 800, 450}},
      {{-30000, -30000, 800, 450}, {0, 32, 800, 450}},
      {{30000, 30000, 800, 450}, {1520, 855, 800, 450}},
      {{INT32_MIN, INT32_MAX, 800, 450}, {0, 855, 800, 450}},
      {{1800, 0, 800, 450}, {1520, 32, 800, 450}},
      {{0, 0, 3840, 2160}, {0, 32, 1863, 1048}},
      {{5, 40, INT32_MAX, INT32_MAX}, {5, 40, 1048, 1048}},
      {{10, 50, -5, 0}, {10, 50, 1, 1}},
      {{100, 100, 800, 450}, {100, 100, 800, 450}, kWhole},
      {{-38, 200, 1478, 700}, {0, 200, 1478, 700}, kWhole},    // a left slot past the left edge
      {{1300, 100, 800, 450}, {1120, 100, 800, 450}, kWhole},  // a right slot past the right edge
      {{200, 0, 800, 450}, {200, 32, 800, 450}, kWhole},       // a top slot above the panel
      {{100, 900, 800, 450}, {100, 630, 800, 450}, kWhole},
      {{-50, 100, 2400, 900}, {0, 100, 1920, 720}, kWhole},    // too wide: smaller, aspect kept
  };
  for (const auto& c : cases) {
    const PlrRect r = plrClampToUsableArea(c.requested, available, c.keep);
    SCOPED_TRACE(::testing::Message() << c.requested.x << "," << c.requested.y << " " << c.requested.width << "x"
                                      << c.requested.height << (c.keep == kWhole ? " whole" : ""));
    EXPECT_EQ(r.x, c.expected.x);
    EXPECT_EQ(r.y, c.expected.y);
    EXPECT_EQ(r.width, c.expected.width);
    EXPECT_EQ(r.height, c.expected.height);
  }
}

// The monitor and work area are in physical pixels, the request and result in logical ones, so 48
// / 1.5 = 32. The position stays 0,0 even with a bar at the top or side; only the size changes. At
// least one row is given up unless the bar is at the side, where the width shrinks instead.
TEST(PlrWindowGeometry, MaximizedBesideTaskbar) {
  const PlrRect requested{0, 0, 1280, 800};
  const PlrRect monitor{0, 0, 1920, 1200};
  struct Case {
    const char* name;
    PlrRect work;
    PlrRect want;
  };
  const std::vector<Case> cases = {
      {"48 px at the bottom at 1.5 shortens by 32", {0, 0, 1920, 1152}, {0, 0, 1280, 768}},
      {"48 px at the top", {0, 48, 1920, 1152}, {0, 0, 1280, 768}},
      {"thinner than the ratio still shortens by 1", {0, 0, 1920, 1199}, {0, 0, 1280, 799}},
      {"no taskbar shortens by 1", monitor, {0, 0, 1280, 799}},
      {"at the side narrows", {48, 0, 1872, 1200}, {0, 0, 1248, 800}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(str(plrComputeMaximizedGeometry(requested, monitor, c.work, 1.5)), str(c.want)) << c.name;
}

// The distance is 4 pixels times the ratio, and the sign alternates with the step: even steps are
// positive, odd ones negative.
TEST(PlrWindowGeometry, ShakeOffsets) {
  EXPECT_EQ(plrShakeOffset(0, 1.5), 6);
  EXPECT_EQ(plrShakeOffset(1, 1.5), -6);
  EXPECT_EQ(plrShakeOffset(18, 1.0), 4);
  EXPECT_EQ(plrShakeOffset(19, 1.0), -4);
}

}  // namespace
