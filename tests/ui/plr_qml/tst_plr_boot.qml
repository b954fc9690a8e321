import QtQuick 2.15
import QtTest 1.15
import "qrc:/"

// The boot screen: its progress timed by the last boot (driven here, never waited for), the tips in
// turn, the promotion's button and the duration kept at completion.
Item {
    id: iRoot
    width: 960
    height: 540

    Component {
        id: iBootComponent
        PlrBootProgressBar { anchors.fill: parent }
    }

    TestCase {
        name: "PlrBootProgressBar"
        when: windowShown

        function init() {
            plrBackend.fReset()
        }

        function test_progressOverTheExpectedDuration_data() {
            return [
                // No measured duration: timed for 30000 ms, 90.9 after 30 s.
                { tag: "default duration", duration: 30000, at: 30000, progress: 90.909 },
                { tag: "measured 60 s", duration: 60000, at: 30000, progress: 45.454 },
                { tag: "start", duration: 30000, at: 0, progress: 0 }
            ]
        }
        function test_progressOverTheExpectedDuration(data) {
            plrBackend.answers = { getBootDuration: data.duration }
            var boot = createTemporaryObject(iBootComponent, iRoot)
            compare(boot.pBootDuration, data.duration)
            boot.fTick(boot.pBootStart + data.at)
            fuzzyCompare(boot.pProgress, data.progress, 0.001)
            compare(findChild(boot, "bootProgress").value, boot.pProgress)
        }

        function test_progressCreepsFrom95AndStopsAt99() {
            var boot = createTemporaryObject(iBootComponent, iRoot)
            boot.fTick(boot.pBootStart + 31500)  // 95.45
            verify(boot.pProgress >= 95)
            var at95 = boot.pProgress
            boot.fTick(boot.pBootStart + 60000)
            fuzzyCompare(boot.pProgress, at95 + 0.025, 1e-9)
            for (var i = 0; i < 1000; ++i)
                boot.fTick(boot.pBootStart + 600000)
            compare(boot.pProgress, 99)
            // The timer drives the same step.
            var timer = findChild(boot, "bootProgressTimer")
            compare(timer.interval, 40)
            verify(timer.running)
            timer.triggered()
            compare(boot.pProgress, 99)
        }

        function test_tipsInTurnFromTheFirstAgain() {
            var boot = createTemporaryObject(iBootComponent, iRoot)
            var tip = findChild(boot, "bootTipText")
            var timer = findChild(boot, "bootTipTimer")
            compare(timer.interval, 3000)
            var seen = [tip.text]
            for (var i = 0; i < 6; ++i) {
                timer.triggered()
                seen.push(tip.text)
            }
            compare(seen, [
                "Zoom In/Out in-game, press CTRL+Mousewheel Up/Down.",
                "Get Help and Support, click on the help icon on the top bar.",
                "View your in-game FPS, enable FPS counter from Performance tab in Settings.",
                "Connect your gamepad for an enhanced gaming experience.",
                "Play fullscreen, press F11 and experience greater immersion.",
                "Move in and out of shooting mode, press F1.",
                "Zoom In/Out in-game, press CTRL+Mousewheel Up/Down."
            ])
        }

        function test_textsAndPicture() {
            var boot = createTemporaryObject(iBootComponent, iRoot)
            compare(findChild(boot, "bootLoadingText").text, "Loading...")
            compare(findChild(boot, "bootStartingText").text, "Starting Larkvale, please wait.")
            var picture = findChild(boot, "bootBackground")
            tryCompare(picture, "status", Image.Ready)
            compare(picture.sourceSize, Qt.size(960, 540))
            boot.pOrientation = 1
            tryCompare(picture, "status", Image.Ready)
            compare(picture.sourceSize, Qt.size(540, 960))
        }

        // Every text the screen shows goes through the translation, the promotion's message line too
        // (the promotion's own button text and message come from the cloud as they stand).
        function test_textsFollowTheTranslation() {
            var boot = createTemporaryObject(iBootComponent, iRoot)
            boot.fChangeBootPromotion("", "Get it", "Opening the store")
            findChild(boot, "bootPromotionButton").clicked()
            uiTest.setPseudoTranslation(true)
            try {
                compare(findChild(boot, "bootLoadingText").text, "\u00bbLoading...")
                compare(findChild(boot, "bootStartingText").text, "\u00bbStarting Larkvale, please wait.")
                compare(findChild(boot, "bootTipText").text, "\u00bbZoom In/Out in-game, press CTRL+Mousewheel Up/Down.")
                findChild(boot, "bootTipTimer").triggered()
                compare(findChild(boot, "bootTipText").text,
                        "\u00bbGet Help and Support, click on the help icon on the top bar.")
                compare(findChild(boot, "bootPromotionMessage").text,
                        "Opening the store\n\u00bbAction will resume after boot up")
            } finally {
                uiTest.setPseudoTranslation(false)
            }
            compare(findChild(boot, "bootLoadingText").text, "Loading...")
        }

        function test_completionStoresTheDurationAndStops() {
            uiBackend.confDiscard()
            var boot = createTemporaryObject(iBootComponent, iRoot)
            boot.fChangeBootPromotion("/nonexistent.png", "Play now", "")
            verify(findChild(boot, "bootPromotionButton").visible)
            boot.fBootCompleted(boot.pBootStart + 41234)
            compare(uiBackend.confGetInstanceI32("boot_duration"), 41234)
            verify(!uiBackend.confIsModified())
            verify(!findChild(boot, "bootProgressTimer").running)
            verify(!findChild(boot, "bootTipTimer").running)
            verify(!findChild(boot, "bootPromotionButton").visible)
            // A later tick changes nothing.
            var progress = boot.pProgress
            boot.fTick(boot.pBootStart + 100000)
            compare(boot.pProgress, progress)
        }

        function test_completionLeavesUnsavedSettingsUnsaved() {
            uiBackend.confDiscard()
            uiBackend.confSetString("lkv.media_folder", "/unsaved")
            var boot = createTemporaryObject(iBootComponent, iRoot)
            boot.fBootCompleted(boot.pBootStart + 1000)
            verify(uiBackend.confIsModified())
            verify(uiBackend.confIsPropModified("lkv.media_folder"))
            uiBackend.confDiscard()
        }

        function test_promotionButtonAndItsMessage() {
            var boot = createTemporaryObject(iBootComponent, iRoot)
            boot.fChangeBootPromotion("", "Get it", "Opening the store")
            var button = findChild(boot, "bootPromotionButton")
            verify(button.visible)
            button.clicked()
            compare(plrBackend.fCallsOf("bootPromotionButtonClicked").length, 1)
            verify(!button.visible)
            compare(findChild(boot, "bootPromotionMessage").text, "Opening the store\nAction will resume after boot up")
        }
    }
}
