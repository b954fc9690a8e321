// The full-window ad over the render area: the picture (animated when it is a GIF), an "Ad" label, an
// action button when the creative has a text for it, and a round close control that counts down before
// it lets the user close the ad.
import QtQuick 2.15
import QtQuick.Window 2.15

Window {
    id: iAdWindow
    objectName: "adsWindow"
    flags: Qt.Dialog | Qt.FramelessWindowHint
    color: "#E6080A1F"
    title: qsTr("%1 Flyer Window").arg(uiBackend.productName)
    screen: transientParent ? transientParent.screen : Qt.application.screens[0]

    property string pImageSource: ""
    property string pButtonText: ""
    property int pCountdown: 0
    property bool pCloseShown: false
    readonly property bool pIsGif: pImageSource.toLowerCase().endsWith(".gif")
    readonly property Item pImage: pIsGif ? iAnimated : iStill

    function fSetFlyerImage(imagePath, crossButtonDelayMs, isCpmStarAd, buttonText) {
        var path = String(imagePath)
        pImageSource = path === "" ? "" : (path.charAt(0) === "/" ? "file://" : "file:///") + path
        pButtonText = buttonText
        if (crossButtonDelayMs > 0) {
            pCountdown = Math.ceil(crossButtonDelayMs / 1000)
            pCloseShown = false
            iTick.start()
            iCloseDelay.interval = crossButtonDelayMs
            iCloseDelay.start()
        } else {
            pCloseShown = true
        }
    }

    onClosing: {
        iTick.stop()
        iCloseDelay.stop()
    }

    Timer {
        id: iTick
        interval: 1000
        repeat: true
        onTriggered: iAdWindow.pCountdown = Math.max(0, iAdWindow.pCountdown - 1)
    }
    Timer {
        id: iCloseDelay
        onTriggered: {
            iTick.stop()
            iAdWindow.pCloseShown = true
        }
    }

    // The picture: 8/10 of the window's width, or the window's height when that is too tall.
    component FlyerImage: Image {
        anchors.centerIn: parent
        fillMode: Image.PreserveAspectFit
        sourceSize: uiBackend.pictureCanvas(source, 2048)
        width: implicitHeight > 0 && iAdWindow.width * 0.8 * implicitHeight / Math.max(1, implicitWidth) > iAdWindow.height
               ? iAdWindow.height * implicitWidth / implicitHeight : iAdWindow.width * 0.8
        height: implicitWidth > 0 ? width * implicitHeight / implicitWidth : 0
        MouseArea {
            anchors.fill: parent
            onClicked: plrBackend.handleAdsClick(false)
        }
    }
    FlyerImage {
        id: iStill
        objectName: "adsImage"
        visible: !iAdWindow.pIsGif
        source: iAdWindow.pIsGif ? "" : iAdWindow.pImageSource
    }
    AnimatedImage {
        id: iAnimated
        objectName: "adsAnimatedImage"
        anchors.centerIn: parent
        visible: iAdWindow.pIsGif
        // Its canvas (every frame's) is checked when the flyer is kept; an animation's size is its own.
        source: iAdWindow.pIsGif ? iAdWindow.pImageSource : ""
        fillMode: Image.PreserveAspectFit
        width: iAdWindow.width * 0.8
        height: implicitWidth > 0 ? width * implicitHeight / implicitWidth : 0
        MouseArea {
            anchors.fill: parent
            onClicked: plrBackend.handleAdsClick(false)
        }
    }

    Rectangle {
        objectName: "adsLabel"
        width: 24
        height: 20
        x: iAdWindow.pImage.x + iAdWindow.pImage.width - width
        y: iAdWindow.pImage.y
        color: UiTheme.colors.warning
        Text {
            anchors.centerIn: parent
            text: qsTranslate("QObject", "Ad")
            font.pixelSize: 11
            color: UiTheme.colors.black
        }
    }

    Rectangle {
        id: iActionButton
        objectName: "adsActionButton"
        visible: iAdWindow.pButtonText !== ""
        width: Math.max(120, iButtonText.implicitWidth + 32)
        height: 40
        radius: 4
        x: iAdWindow.pImage.x + iAdWindow.pImage.width - width - 36
        y: iAdWindow.pImage.y + iAdWindow.pImage.height - height - 36
        color: UiTheme.colors.primary60
        Text {
            id: iButtonText
            anchors.centerIn: parent
            text: qsTranslate("QObject", iAdWindow.pButtonText)
            color: "white"
            font.pixelSize: 14
            font.bold: true
        }
        MouseArea {
            anchors.fill: parent
            onClicked: plrBackend.handleAdsClick(false)
        }
    }

    // The close control, 24 pixels in from the top-right corner.
    Rectangle {
        objectName: "adsCloseControl"
        width: 40
        height: 40
        radius: 20
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 24
        color: "#80000000"
        border.color: "white"
        border.width: 2
        Text {
            objectName: "adsCountdown"
            anchors.centerIn: parent
            visible: !iAdWindow.pCloseShown
            text: iAdWindow.pCountdown
            color: "white"
            font.pixelSize: 16
        }
        // The close icon: a cross of 16 x 16.
        Item {
            objectName: "adsCloseIcon"
            anchors.centerIn: parent
            width: 16
            height: 16
            visible: iAdWindow.pCloseShown
            Rectangle { anchors.centerIn: parent; width: 20; height: 2; color: "white"; rotation: 45 }
            Rectangle { anchors.centerIn: parent; width: 20; height: 2; color: "white"; rotation: -45 }
        }
        MouseArea {
            anchors.fill: parent
            onClicked: if (iAdWindow.pCloseShown) plrBackend.handleAdsClick(true)
        }
    }
}
