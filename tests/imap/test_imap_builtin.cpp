// The built-in controls every scheme gets, the reader of two-axis curve data and imapToLower.
#include <boost/json.hpp>

#include "gesture_support.h"
#include "log_capture.h"

namespace imaptest {
namespace {

using BuiltInTest = LockedImapTest;

// The type names of the installed runtime objects after the scheme's own.
std::vector<std::string> builtInTypes(size_t schemeSize) {
  std::vector<std::string> out;
  ImapContext& c = *imapCtx();
  // Runtimes stand in install order, the scheme's first, so with a scheme of two controls the
  // built-in ones start at index 2.
  for (size_t k = schemeSize; k < c.runtimes.size(); ++k) {
    const ImapControl& control = *c.runtimes[k]->getControl();
    // Raw is built-in only, outside the table of scheme types.
    out.push_back(imapControlIs<ImapControlRaw>(control) ? "Raw" : imapControlTypeName(control));
  }
  return out;
}

// A scheme control takes the place of the built-in one of its type, unless its Override is false.
// Raw has no scheme counterpart here and stays in all five cases.
TEST_F(BuiltInTest, EachBuiltInUnlessTheSchemeHasItsOwn) {
  using Types = std::vector<std::string>;
  auto zoom = std::make_unique<ImapControlZoom>();
  auto quietZoom = std::make_unique<ImapControlZoom>();
  quietZoom->Override = false;  // works beside the built-in one
  auto mouseZoom = std::make_unique<ImapControlMouseZoom>();
  auto scroll = std::make_unique<ImapControlScroll>();
  struct Case {
    std::vector<ImapControl*> scheme;
    Types builtIns;
  };
  const Case cases[] = {
      {{}, {"Zoom", "MouseZoom", "Raw", "Scroll"}},
      {{zoom.get()}, {"MouseZoom", "Raw", "Scroll"}},
      {{quietZoom.get()}, {"Zoom", "MouseZoom", "Raw", "Scroll"}},
      {{scroll.get(), mouseZoom.get()}, {"Zoom", "Raw"}},
      {{zoom.get(), mouseZoom.get(), scroll.get()}, {"Raw"}},
  };
  for (const Case& k : cases) {
    auto scheme = install(k.scheme);
    EXPECT_EQ(builtInTypes(k.scheme.size()), k.builtIns);
    EXPECT_EQ(imapCtx()->builtInControls.size(), k.builtIns.size());
  }
}

TEST_F(BuiltInTest, InstallingAgainRebuildsTheBuiltIns) {
  auto first = install({});
  EXPECT_EQ(imapCtx()->runtimes.size(), 4u);
  auto second = install({});
  // Still 4, not 8: the second installation replaces the first set of built-in objects instead of
  // adding to it.
  EXPECT_EQ(imapCtx()->runtimes.size(), 4u);
  EXPECT_EQ(imapCtx()->builtInControls.size(), 4u);
  ASSERT_NE(runtimeAt<ImapRtZoom>(0), nullptr);
  // The runtime object points at the very definition that builtInControls owns, not at a copy, so
  // the definitions must outlive the objects.
  EXPECT_EQ(runtimeAt<ImapRtZoom>(0)->getControl(), imapCtx()->builtInControls[0].get());
  // The built-in definitions as the table gives them.
  const auto* z = dynamic_cast<const ImapControlZoom*>(imapCtx()->builtInControls[0].get());
  const auto* m = dynamic_cast<const ImapControlMouseZoom*>(imapCtx()->builtInControls[1].get());
  const auto* r = dynamic_cast<const ImapControlRaw*>(imapCtx()->builtInControls[2].get());
  const auto* s = dynamic_cast<const ImapControlScroll*>(imapCtx()->builtInControls[3].get());
  // These casts fix the order Zoom, MouseZoom, Raw, Scroll; a wrong type gives null and must stop
  // the test before the pointers are used below.
  ASSERT_TRUE(z && m && r && s);
  EXPECT_EQ(imapKeyComboToString(z->KeyIn[0]) + "|" + imapKeyComboToString(z->KeyOut[0]) + "|" +
                imapKeyComboToString(z->KeyModifier[0]),
            "OemPlus|OemMinus|Ctrl");
  EXPECT_EQ(std::vector<double>({z->X1, z->Y1, z->X2, z->Y2, z->Speed, z->MinDistance}),
            std::vector<double>({30, 50, 70, 50, 1, 5}));
  EXPECT_EQ(z->Mode, 0);
  EXPECT_EQ(z->ResetDelay, 75);
  EXPECT_TRUE(z->Override);
  EXPECT_EQ(std::vector<double>({m->X1, m->Y1, m->X2, m->Y2, m->Speed, m->Amplitude}),
            std::vector<double>({30, 50, 30, 70, 40, 25}));
  EXPECT_EQ(imapKeyComboToString(m->KeyModifier[0]), "Ctrl");
  EXPECT_EQ(imapKeyComboToString(r->Key[0]), "Shake");
  EXPECT_EQ(std::vector<double>({s->X, s->Y, s->Speed, s->Amplitude}), std::vector<double>({0, 0, 100, 20}));
  EXPECT_TRUE(s->Override);
}

TEST_F(BuiltInTest, CtrlWithPlusPinchesApart) {
  auto scheme = install({});
  key(1, "OemPlus");  // without Ctrl: nothing, and the key stays with the controls
  EXPECT_TRUE(rec().frames.empty());
  EXPECT_TRUE(rec().scancodes.empty());
  // OemPlus is still held, so Ctrl, though pressed second, completes the combination, and both
  // fingers go down within this event at the two points of the definition.
  key(1, "Ctrl", kUiModCtrl);
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_FINGER(rec().frames[0], 0, 30, 50);
  EXPECT_FINGER(rec().frames[0], 1, 70, 50);
  tick(clock);
  EXPECT_FINGER(rec().frames.back(), 0, 30 - 0.64, 50);
  EXPECT_FINGER(rec().frames.back(), 1, 70 + 0.64, 50);
  // Letting go of the modifier alone ends the pinch, with OemPlus still down and without a further
  // tick.
  key(2, "Ctrl");
  EXPECT_TRUE(allUp(rec().frames.back()));
}

TEST_F(BuiltInTest, CtrlWithTheWheelPinchesAroundTheMouseAndThePlainWheelScrolls) {
  auto scheme = install({});
  key(1, "Ctrl", kUiModCtrl);
  wheel(40, 60, 120);
  ASSERT_EQ(rec().frames.size(), 1u);
  // The pair is centred on the mouse and 25 apart, the built-in Amplitude, not at the points of
  // the definition, which are 20 apart.
  EXPECT_FINGER(rec().frames[0], 0, 40, 60 - 12.5);
  EXPECT_FINGER(rec().frames[0], 1, 40, 60 + 12.5);
  // With Ctrl held the wheel belongs to the zoom, so the scroll object, fourth in the built-in
  // order, must stay idle.
  EXPECT_EQ(runtimeAt<ImapRtScroll>(3)->state, 0);
  key(2, "Ctrl");
  tick(clock);
  EXPECT_TRUE(allUp(rec().frames.back()));

  rec().clear();
  wheel(40, 60, -120);
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_FINGER(rec().frames[0], 0, 40, 60);
  tick(clock);
  // A negative wheel step drags the finger up the screen: y goes from 60 to 58.4 in one tick.
  EXPECT_FINGER(rec().frames.back(), 0, 40, 60 - 1.6);
}

TEST_F(BuiltInTest, ShakeReadingsFromTheBase) {
  // b = 3: a(0) = -3 and the device at rest at the end.
  const std::vector<ImapRawEvent> events = imapShakeEvents(3);
  ASSERT_EQ(events.size(), 20u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, "Tilt");
    EXPECT_EQ(events[i].time, int64_t(50 * i));
  }
  // Readings are in units of 9.81 with the sign turned: a(0) = -3 gives -(-3 + 9.81) / 9.81, which
  // is -6.81 / 9.81.
  EXPECT_DOUBLE_EQ(events[0].tilt[0], -6.81 / 9.81);
  EXPECT_DOUBLE_EQ(events[0].tilt[1], 2.77 / 9.81);
  EXPECT_DOUBLE_EQ(events[0].tilt[2], -1.29 / 9.81);
  EXPECT_DOUBLE_EQ(events[9].tilt[0], -(228 + 9.81) / 9.81);  // the widest swing, b + 225
  EXPECT_DOUBLE_EQ(events[19].tilt[0], -1);
  EXPECT_DOUBLE_EQ(events[19].tilt[1], -0.23 / 9.81);
  EXPECT_DOUBLE_EQ(events[19].tilt[2], 1.71 / 9.81);
  // The base is drawn once per installation from the generator.
  for (uint32_t r : {7u, 40u}) {
    // The generator is fixed to r and the base is r % 10: 7 gives base 7 and a first reading of
    // -2.81 / 9.81, 40 gives base 0 and -1.
    imapServices().random = [r] { return r; };
    auto scheme = install({});
    EXPECT_DOUBLE_EQ(runtimeAt<ImapRtRaw>(2)->events[0].tilt[0], -(-double(r % 10) + 9.81) / 9.81);
  }
  // The services are shared, so the fixed generator is taken out again before other tests run.
  imapServices().random = nullptr;
}

TEST(BicubicData, ReaderChecksTheCountsAndFillsTheCurve) {
  struct Case {
    std::vector<double> data;
    const char* error;  // nullptr: accepted
    int32_t rows, columns;  // afterwards (from -7, -7)
  };
  const std::vector<double> good = {1, 2, 1, 2, 0, 5, 3, 4, 10, 6};
  // Data is two counts and then records of four numbers. Six numbers after the counts fail the
  // format check and leave the counts untouched; three records for a 1 by 2 table fail later, when
  // the counts are already stored.
  const Case cases[] = {
      {good, nullptr, 1, 2},
      {{1, 2, 1, 2, 0, 5, 3, 4}, "Incorrect bicubic data format", -7, -7},
      {{1, 2, 1, 2, 0, 5, 3, 4, 10, 6, 0, 0, 0, 0}, "Not enough bicubic data", 1, 2},
      {{-1, 1, 0, 0, 0, 0}, "Incorrect bicubic data format", -7, -7},
      {{}, "Incorrect bicubic data format", -7, -7},
      {{0, 0}, nullptr, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.data.size());
    lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_E);
    ImapBicubicSpline curve;
    int32_t rows = -7, columns = -7;
    std::vector<double> rowMax{-9}, columnMax{-9};
    EXPECT_NO_THROW(readBicubicData(curve, k.data, rows, columns, rowMax, columnMax));
    EXPECT_EQ(rows, k.rows);
    EXPECT_EQ(columns, k.columns);
    // After an error the curve and both maxima are as they were, even where the counts have been
    // stored, so the counts alone do not tell success.
    if (k.error) {
      EXPECT_EQ(log.at(XLOG_E), std::vector<std::string>{k.error});
      EXPECT_TRUE(curve.rows.empty() && curve.columns.empty());
      EXPECT_EQ(rowMax, std::vector<double>{-9});
      EXPECT_EQ(columnMax, std::vector<double>{-9});
    } else {
      EXPECT_TRUE(log.at(XLOG_E).empty());
    }
  }
  // One row of two records (p0, p1, p2, p3): (1, 2, 0, 5) and (3, 4, 10, 6). The row maps p2 to p0 under
  // the largest p3; each column holds one record, too few for a curve, under the largest p2.
  ImapBicubicSpline curve;
  int32_t rows = 0, columns = 0;
  std::vector<double> rowMax, columnMax;
  readBicubicData(curve, good, rows, columns, rowMax, columnMax);
  EXPECT_EQ(rowMax, std::vector<double>{6});
  EXPECT_EQ(columnMax, std::vector<double>({0, 10}));
  ASSERT_EQ(curve.rows.count(6), 1u);
  // The row runs through (0, 1) and (10, 3), so 5 lies halfway and gives 2.
  EXPECT_DOUBLE_EQ(curve.rows.at(6).evaluate(5), 2);
  EXPECT_EQ(curve.columns.size(), 2u);
  EXPECT_DOUBLE_EQ(curve(5, 6).first, 2);
}

TEST(ImapToLower, LowersAsciiInPlaceAndLeavesOtherBytes) {
  std::string text = "TaP 10 \xC3\x89 Wait";
  imapToLower(text);
  // C3 89 is a capital letter in UTF-8; both bytes lie outside ASCII and stay, so the letter keeps
  // its case.
  EXPECT_EQ(text, "tap 10 \xC3\x89 wait");
}

}  // namespace
}  // namespace imaptest
