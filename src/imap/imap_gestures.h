// Runtime objects of the wheel, pinch, playback and tilt controls, the built-in controls every scheme
// gets, and small helpers that go with them. Included through imap/imap.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Wheel steps to a vertical stroke under the mouse.
class ImapRtScroll : public ImapRt {
 public:
  explicit ImapRtScroll(ImapControlScroll* control);
  ~ImapRtScroll() override;
  void onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta) override;
  void onTimerEvent(int64_t now) override;
  bool timerIdle() const override { return state == 0; }
  void abort() override;
  ImapControl* getControl() override;

  ImapControlScroll* control;
  double startY = 0, endY = 0;
  double curX = 0, curY = 0;
  ImapTouchPointer finger;
  // 0 idle, 1 stroking, 3 waiting for the exclusive start.
  int32_t state = 0;

 private:
  void stroke();
};

// A two-finger pinch while KeyIn or KeyOut is held.
class ImapRtZoom : public ImapRt {
 public:
  explicit ImapRtZoom(ImapControlZoom* control);
  ~ImapRtZoom() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onTimerEvent(int64_t now) override;
  bool timerIdle() const override { return state == 0; }
  void abort() override;
  ImapControl* getControl() override;

  ImapControlZoom* control;
  // 0 idle, 1 pinching, 2 waiting for the exclusive start, 3 paused at the minimum distance.
  int32_t state = 0;
  ImapTouchPointer finger1, finger2;
  double p1X = 0, p1Y = 0, p2X = 0, p2Y = 0;
  double centerX = 0, centerY = 0;
  int64_t resetStart = 0;

 private:
  void pressBoth();
  void releaseBoth();
};

// Places the two fingers of a pinch that starts (reset false) or restarts (reset true): the configured
// points, or with Tweaks bit 0 the configured spread centred on the mouse.
void imapZoomPlacePoints(ImapRtZoom* zoom, bool reset);

// A wheel step with KeyModifier held to a pinch around the mouse.
class ImapRtMouseZoom : public ImapRt {
 public:
  explicit ImapRtMouseZoom(ImapControlMouseZoom* control);
  ~ImapRtMouseZoom() override;
  void onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta) override;
  void onTimerEvent(int64_t now) override;
  bool timerIdle() const override { return state == 0; }
  void abort() override;
  ImapControl* getControl() override;

  ImapControlMouseZoom* control;
  // 0 idle, 1 pinching, 2 waiting for the exclusive start.
  int32_t state = 0;
  ImapTouchPointer finger1, finger2;
  double startP1X = 0, startP1Y = 0, startP2X = 0, startP2Y = 0;
  double f1X = 0, f1Y = 0, f2X = 0, f2Y = 0;
  double targetY = 0, targetX = 0;
  double dirX = 0, dirY = 0;
  // 0 none, 1 forward, 2 backward.
  int32_t wheelDirection = 0;

 private:
  void pressBoth();
  void end();
  // The definition's two points coincide and give no direction: logged once per object.
  bool warnedNoDirection = false;
};

// One step of a recorded motion: a touch frame ("Touch": up to 16 points in percent) or an
// accelerometer reading ("Tilt": x, y, z in units of g).
struct ImapRawEvent {
  std::string kind;
  int64_t time = 0;  // ms after the start of the playback
  std::vector<std::pair<float, float>> points;
  std::array<double, 3> tilt{};
};

// Plays its recorded events, each at its time after a press of Key.
class ImapRtRaw : public ImapRt {
 public:
  explicit ImapRtRaw(ImapControlRaw* control);
  ~ImapRtRaw() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onTimerEvent(int64_t now) override;
  bool timerIdle() const override { return state == 0; }
  void abort() override;
  ImapControl* getControl() override;

  ImapControlRaw* control;
  int64_t startTime = 0;
  // 0 idle, 1 playing.
  int32_t state = 0;
  std::vector<ImapRawEvent> events;
  size_t currentEvent = 0;
  ImapTouchPointer fingers[kImapTouchSlots];

 private:
  void releaseFingers();
};

// Turns the horizontal pair of an accelerometer reading by the guest orientation.
void imapRotateTilt(float& x, float& y);

// Tilts the guest device: four direction keys change the accelerometer reading.
class ImapRtTilt : public ImapRt {
 public:
  enum State : uint32_t { Normal = 0, ExclusiveHeld = 1, ExclusiveWait = 2, Aborted = 3 };

  explicit ImapRtTilt(ImapControlTilt* control);
  // A device left tilted is levelled.
  ~ImapRtTilt() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onTimerEvent(int64_t now) override;
  void abort() override;
  ImapControl* getControl() override;
  // Sends the reading of the two angles.
  void sendTilt();

  ImapControlTilt* control;
  bool upDownActive = false;
  bool leftRightActive = false;
  double angleX = 0;  // degrees, left-right axis
  double angleY = 0;  // degrees, up-down axis
  uint32_t state = Normal;

 private:
  void level();
};

// Appends the built-in Zoom, MouseZoom, Raw (the shake) and Scroll controls and their runtime objects,
// each unless the scheme has its own of the type. Called under imapLock by imapSetControls.
void imapAddBuiltInControls();
// The 20 "Tilt" events of the shake gesture for the base b (0..9).
std::vector<ImapRawEvent> imapShakeEvents(int32_t b);

// Fills a two-axis curve from a flat list (rows, columns, then four numbers per record). Malformed data
// is logged and leaves everything as it was, except rows and columns once the format is right.
void readBicubicData(ImapBicubicSpline& curve, const std::vector<double>& data, int32_t& rows, int32_t& columns,
                     std::vector<double>& rowMax, std::vector<double>& columnMax);
// Lower-cases the string in place, character by character.
void imapToLower(std::string& text);
