import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15

// The flyer window decodes its picture at the canvas the picture's header gives (within the flyer's
// bound), and at 1x1 a picture it cannot measure, whatever the decoder would make of the file.
Item {
    width: 100
    height: 100

    Image {
        id: iNatural
        source: "qrc:/qrcAssets/AppInstallCoverImage.png"
    }

    TestCase {
        name: "PlrAdsWindow"
        when: windowShown

        function test_thePictureIsDecodedAtItsCheckedCanvas() {
            var component = Qt.createComponent("qrc:/PlrAdsWindow.qml")
            compare(component.status, Component.Ready, component.errorString())
            var win = component.createObject(null, { width: 640, height: 360 })
            verify(win !== null)
            var still = findChild(win.contentItem, "adsImage")
            verify(still !== null)
            tryCompare(iNatural, "status", Image.Ready)
            win.pImageSource = "qrc:/qrcAssets/AppInstallCoverImage.png"
            compare(still.sourceSize, Qt.size(iNatural.implicitWidth, iNatural.implicitHeight))
            win.pImageSource = "file:///nonexistent/flyer.png"
            compare(still.sourceSize, Qt.size(1, 1))
            win.destroy()
        }
    }
}
