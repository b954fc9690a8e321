// Key texts without an X server (the US layout's characters), the keys held while the editor waits
// for a binding, the mouse-look hint and the QML backend's key and clipboard members.
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QString>
#include <boost/json.hpp>

#include <mutex>
#include <optional>
#include <string>

#include "kmm/kmm.h"
#include "kmm/kmm_backend.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_internal.h"
#include "kmm_test_env.h"
#include "test_support.h"

namespace json = boost::json;

namespace {

// Checks the texts shown for keys, the list of keys held during editing, the mouse-look hint and
// the members the QML backend offers for them. kmmKeyToUnicodeKey translates one key name, and
// kmmGetKeyList splits a combination at its plus signs and joins the translated parts again. The
// tests share the process-wide context from kmmCtx(): they install a configuration or a gamepad
// entry there, call the function and reset what they changed.
QString keys(const char* text) { return kmmGetKeyList(QString::fromUtf8(text)); }

}  // namespace

TEST(KmmKeyTexts, NamesAndCombinations) {
  const std::pair<const char*, const char*> cases[] = {
      {"GamepadLeftShoulder", "LB"},
      {"GamepadLeftShoulder.2", "LB.2"},
      {"GamepadRStickLeft", "RS Left"},
      {"LeftStick", "Left stick"},
      {"GamepadStart", "GamepadStart"},  // no label: its translation, here the name
      {"Delete", "Delete key"},
      {"Oem1", ";"},
      {"OemBackSlash", "\\"},  // the US layout's key beside the left Shift
      {"Oem9", "Oem9"},        // not a punctuation key of the table
      {"F1", "F1"},
  };
  // A number after the dot is carried over as it is, so "GamepadLeftShoulder.2" becomes "LB" plus
  // ".2".
  for (const auto& [name, text] : cases) EXPECT_EQ(kmmKeyToUnicodeKey(name), text) << name;

  EXPECT_EQ(keys("Ctrl+Oem1"), "Ctrl + ;");
  // Splits into "A", "" and "B"; the empty part is dropped, so no doubled separator shows.
  EXPECT_EQ(keys("A++B"), "A + B");
  EXPECT_EQ(keys(" + GamepadA.1 +"), "A.1");
  EXPECT_EQ(keys(""), "");
  EXPECT_EQ(keys(" + "), "");
}

TEST(KmmHeldKeys, TheLastTwoHeldKeysWhileEditing) {
  KmmContext& k = kmmCtx();
  k.pressedKeys.clear();
  const auto down = [](const char* key, uint16_t modifiers = 0) { kmmTrackPressedKey(KeyDown, uiKeyCodeFromName(key), modifiers); };
  const auto up = [](const char* key) { kmmTrackPressedKey(KeyUp, uiKeyCodeFromName(key), 0); };

  kmmSetEditing(false);
  down("A");  // held before editing: never recorded, so its release later finds nothing
  kmmSetEditing(true);
  EXPECT_EQ(kmmGetCurrentCombo(), "");
  down("Q");
  EXPECT_EQ(kmmGetCurrentCombo(), "Q");
  down("W");
  down("E");
  down("W");  // a repeat adds nothing
  // The list holds Q, W, E and the text shows the last two. Had the repeat moved W to the end,
  // this would read "E + W".
  EXPECT_EQ(kmmGetCurrentCombo(), "W + E");
  up("W");
  // Q was held all along and comes back into view once W is gone.
  EXPECT_EQ(kmmGetCurrentCombo(), "Q + E");
  // Neither Esc nor a key pressed with the Win modifier is recorded, so the text stays as it was.
  down("Esc");
  down("R", kUiModWin);
  EXPECT_EQ(kmmGetCurrentCombo(), "Q + E");
  up("A");
  EXPECT_EQ(kmmGetCurrentCombo(), "Q + E");
  EXPECT_FALSE(kmmTrackPressedKey(KeyDown, uiKeyCodeFromName("T"), 0)) << "never consumes";
  kmmSetEditing(false);
  // T was recorded although the call returned false. Its release comes after editing ended and is
  // ignored, so the list still holds Q, E, T.
  up("T");
  EXPECT_EQ(kmmGetCurrentCombo(), "E + T") << "switching off keeps the list and records nothing";
  k.pressedKeys.clear();
}

TEST(KmmPanHint, TheFirstMouseLookKeyOfTheActiveScheme) {
  struct Case {
    const char* what;
    std::string controls;
    std::string images = "[]";
    // No value means the package has no entry in gamepadControls, which reads as keyboard
    // controls.
    std::optional<int32_t> gamepadEntry;
    bool valid = true;
    bool result;
    const char* out;  // "keep": unchanged
  };
  const std::string twoPans =
      R"([{"Type": "Tap", "X": 1, "Y": 1, "Key": "A"},
          {"Type": "Pan", "X": 5, "Y": 5, "KeyStartStop": "F1", "KeyStartStop_alt1": "GamepadLeftShoulder"},
          {"Type": "Pan", "X": 9, "Y": 9, "KeyStartStop": "F2"}])";
  const Case cases[] = {
      {"first of two Pans", twoPans, "[]", std::nullopt, true, true, "F1"},
      {"a combination", R"([{"Type": "Pan", "X": 5, "Y": 5, "KeyStartStop": "Ctrl + Oem1"}])", "[]", std::nullopt, true, true, "Ctrl + ;"},
      {"gamepad controls on", twoPans, "[]", 1, true, true, "LB"},
      {"gamepad entry 3 reads as off", twoPans, "[]", 3, true, true, "F1"},
      {"a scheme with images", twoPans,
       R"([{"ImageId": "fire", "ImageType": "Button", "TextureCRC": "0x1", "TextureIndex": 1, "VertexIndex": 0, "TextureCoord": [0.25, 0.25]}])", std::nullopt, true, false,
       "keep"},
      {"no Pan", R"([{"Type": "Tap", "X": 1, "Y": 1, "Key": "A"}])", "[]", std::nullopt, true, false, "keep"},
      {"no controls", "[]", "[]", std::nullopt, true, false, "keep"},
      {"invalid data", twoPans, "[]", std::nullopt, false, false, "keep"},
      {"no start key", R"([{"Type": "Pan", "X": 5, "Y": 5, "KeyStartStop": ""}])", "[]", std::nullopt, true, true, "keep"},
  };
  KmmContext& k = kmmCtx();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::recursive_mutex> lock(k.lock);
      k.currentCfg = kmmCfgFromJson("com.example.game", json::parse(R"({"MetaData": {"ParserVersion": "17"}, "Strings": {},
          "ControlSchemes": [{"Name": "s", "BuiltIn": true, "Selected": true, "GameControls": )" + c.controls +
                                                                       R"(, "Images": )" + c.images + "}]}"));
      // Set after parsing so that the case decides, whatever the parser found.
      k.currentCfg.isValid = c.valid;
      // Emptied first, or an entry from the case before would apply to a case without one.
      k.gamepadControls.clear();
      if (c.gamepadEntry) k.gamepadControls["com.example.game"] = *c.gamepadEntry;
    }
    std::string out = "keep";
    // True alone does not promise a text: for a Pan with an empty KeyStartStop the call returns
    // true and leaves out untouched.
    EXPECT_EQ(kmmGetPanKeyText(out), c.result);
    EXPECT_EQ(out, c.out);
  }
  std::lock_guard<std::recursive_mutex> lock(k.lock);
  k.currentCfg = KmmCfg();
  k.gamepadControls.clear();
}

TEST(KmmBackendObject, KeySlotsAndTheClipboardText) {
  KmmBackend backend;
  // QML gets texts back: a byte array would reach it as an ArrayBuffer.
  const QMetaObject* meta = backend.metaObject();
  // indexOfSlot looks the slot up by its exact signature; without a match it gives -1 and the
  // method is invalid.
  const QMetaMethod toUnicode = meta->method(meta->indexOfSlot("keyToUnicodeKey(QString)"));
  ASSERT_TRUE(toUnicode.isValid());
  EXPECT_EQ(toUnicode.returnType(), int(QMetaType::QString));
  QString text;
  ASSERT_TRUE(QMetaObject::invokeMethod(&backend, "keyToUnicodeKey", Q_RETURN_ARG(QString, text),
                                        Q_ARG(QString, QStringLiteral("GamepadA.1"))));
  EXPECT_EQ(text, "A.1");
  ASSERT_TRUE(QMetaObject::invokeMethod(&backend, "getKeyList", Q_RETURN_ARG(QString, text),
                                        Q_ARG(QString, QStringLiteral("Shift+GamepadB"))));
  EXPECT_EQ(text, "Shift + B");

  int changed = 0;
  QObject::connect(&backend, &KmmBackend::clipboardTextChanged, [&changed] { ++changed; });
  KmmContext& k = kmmCtx();
  k.backend = &backend;
  kmmSetClipboardText("copied \xc3\xa4");
  kmmSetClipboardText("copied \xc3\xa4");
  // backend lives on the stack, so the context's pointer has to be cleared before the test
  // returns.
  k.backend = nullptr;
  EXPECT_EQ(backend.property("clipboardText").toString(), QString::fromUtf8("copied \xc3\xa4"));
  EXPECT_EQ(changed, 2) << "every write announces itself";
}

TEST(KmmBackendObject, GamepadControlsChoiceOfTheAppInFront) {
  // Installing the scheme again reads the data folder.
  kmmtest::dataDir();
  KmmBackend backend;
  int changed = 0;
  QObject::connect(&backend, &KmmBackend::gamepadControlsSelectedChanged, [&changed] { ++changed; });
  KmmContext& k = kmmCtx();
  {
    std::lock_guard<std::recursive_mutex> lock(k.lock);
    k.currentCfg = kmmCfgFromJson("com.example.pad", json::parse(lkvtest::schemeFileText(
                                                          R"([{"Type": "Tap", "X": 1, "Y": 1, "Key": "A", "Key_alt1": "GamepadA"}])")));
    k.currentCfg.isValid = false;
    k.gamepadControls.clear();
  }
  // A map lookup with operator[] would insert an entry here, so the read must get by without one;
  // the next line checks that.
  EXPECT_FALSE(backend.property("gamepadControlsSelected").toBool());
  EXPECT_TRUE(k.gamepadControls.empty()) << "a read of invalid data makes no entry";
  k.currentCfg.isValid = true;
  // True because the Tap carries a gamepad key in Key_alt1.
  EXPECT_TRUE(backend.property("hasGamepadControls").toBool());
  EXPECT_TRUE(backend.setProperty("gamepadControlsSelected", true));
  // The choice is stored as 1 under the package name the configuration was read with, and the
  // signal fires once.
  EXPECT_EQ(k.gamepadControls.at("com.example.pad"), 1);
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(backend.property("gamepadControlsSelected").toBool());
  k.gamepadControls["com.example.pad"] = 3;
  EXPECT_FALSE(backend.property("gamepadControlsSelected").toBool()) << "3 reads as off";
  std::lock_guard<std::recursive_mutex> lock(k.lock);
  k.currentCfg = KmmCfg();
  k.gamepadControls.clear();
}
