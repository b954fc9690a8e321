import QtQuick 2.15
import QtTest 1.15

// What the settings pages see of "uiBackend".
Item {
    SignalSpy { id: iMovingSpy; target: uiBackend; signalName: "flickableMovingChanged" }

    TestCase {
        name: "UiBackend"

        function test_namesAndImageTraits() {
            compare(uiBackend.productName, "Larkvale")
            compare(uiBackend.oem, "zyn")
            compare(uiBackend.imageTraitList.length, 4)
            var trait = uiBackend.getImageTrait("Pie64_3")
            verify(trait !== null)
            compare(trait.imageName, "Pie64")
            compare(trait.is64Bit, true)
            compare(trait.supportedGraphicsEngines, ["aga"])
            compare(uiBackend.getImageTrait("Nothing_1"), null)
            // The engine never takes a trait over: it is the backend's after garbage collection too.
            trait = null
            gc()
            compare(uiBackend.getImageTrait("Pie64").imageName, "Pie64")
        }

        function test_flags() {
            iMovingSpy.clear()
            uiBackend.pFlickableMoving = true
            uiBackend.pFlickableMoving = true
            uiBackend.pFlickableMoving = false
            compare(iMovingSpy.count, 2)
            uiBackend.pIsEditingTextfield = true
            compare(uiBackend.pIsEditingTextfield, true)
            uiBackend.pIsEditingTextfield = false
        }

        function test_pendingChangesFromAPage() {
            compare(uiBackend.confGetInstance(), "Pie64")
            compare(uiBackend.confGetInstanceI32("fb_width"), 1280)
            compare(uiBackend.getAbiList(), "x86 32-bit, x86 64-bit")
            uiBackend.confSetInstanceI32("fb_width", 1600)
            uiBackend.confSetString("lkv.locale", "de-DE")
            verify(uiBackend.confIsModified())
            verify(uiBackend.confIsInstancePropModified("fb_width"))
            compare(uiBackend.confGetInstanceI32("fb_width"), 1600)
            compare(uiBackend.confGetI32("lkv.instance.Nougat64.fb_width"), 800)
            uiBackend.confDiscard()
            compare(uiBackend.confGetInstanceI32("fb_width"), 1280)
            compare(uiBackend.confGetString("lkv.locale"), "en-US")
            verify(!uiBackend.confIsModified())
        }
    }
}
