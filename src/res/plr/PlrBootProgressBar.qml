// The boot screen over the render area until Android has booted: a background picture (or a boot
// promotion's), "Loading...", the product's start line, a progress bar timed by the last boot's
// duration and a line of tips that changes every three seconds. When boot completes the measured
// duration is kept for the next boot.
import QtQuick 2.15
import QtQuick.Controls 2.15

Rectangle {
    id: iBoot
    objectName: "bootProgressBar"

    // The guest's orientation (0 landscape); set by the main window.
    property int pOrientation: 0
    property real pBootStart: 0
    property int pBootDuration: 30000
    property real pProgress: 0
    property int pTipIndex: 0
    property bool pIsComplete: false
    // A boot promotion: its picture (a file path), its button text and the message its click shows.
    property string pPromotionImage: ""
    property string pPromotionButtonText: ""
    property string pPromotionClickMessage: ""
    property bool pPromotionClicked: false
    // The launched app's banner (picture file, name, "category | developer"), shown while no
    // promotion is.
    property string pAppBannerImage: ""
    property string pAppBannerTitle: ""
    property string pAppBannerDetails: ""
    readonly property bool pIsPartnerEdition: uiBackend.oem === "ravo5"

    // A binding, so that a language chosen while the screen shows gives the tips in that language.
    readonly property var pTips: [
        qsTr("Zoom In/Out in-game, press CTRL+Mousewheel Up/Down."),
        qsTr("Get Help and Support, click on the help icon on the top bar."),
        qsTr("View your in-game FPS, enable FPS counter from Performance tab in Settings."),
        qsTr("Connect your gamepad for an enhanced gaming experience."),
        qsTr("Play fullscreen, press F11 and experience greater immersion."),
        qsTr("Move in and out of shooting mode, press F1.")
    ]

    color: UiTheme.colors.black

    // The progress at `now` (ms): linear over 1.1 times the expected duration; from 95 on it only creeps,
    // and it never passes 99 before boot completes.
    function fTick(now) {
        if (pIsComplete)
            return
        var value = 100 * (now - pBootStart) / (1.1 * pBootDuration)
        if (pProgress >= 95)
            value = pProgress + 0.025
        pProgress = Math.min(99, Math.max(pProgress, value))
    }
    function fNextTip() { pTipIndex = (pTipIndex + 1) % pTips.length }

    // Boot has completed at `now` (ms): the timers stop, the promotion goes and the measured duration is
    // stored for the next boot.
    function fBootCompleted(now) {
        if (pIsComplete)
            return
        pIsComplete = true
        iProgressTimer.stop()
        iTipTimer.stop()
        pPromotionImage = ""
        pPromotionButtonText = ""
        iSettingStore.fStore("confSetInstanceI32", "boot_duration", Math.round(now - pBootStart))
    }
    function fChangeBootPromotion(imagePath, buttonText, buttonClickMessage) {
        pPromotionImage = imagePath
        pPromotionButtonText = buttonText
        pPromotionClickMessage = buttonClickMessage
        pPromotionClicked = false
    }

    PlrSettingStore { id: iSettingStore }

    Component.onCompleted: {
        pBootStart = Date.now()
        pBootDuration = plrBackend.getBootDuration()
    }

    Timer {
        id: iProgressTimer
        objectName: "bootProgressTimer"
        interval: 40
        repeat: true
        running: true
        onTriggered: iBoot.fTick(Date.now())
    }
    Timer {
        id: iTipTimer
        objectName: "bootTipTimer"
        interval: 3000
        repeat: true
        running: true
        onTriggered: iBoot.fNextTip()
    }

    Image {
        id: iBackground
        objectName: "bootBackground"
        anchors.fill: parent
        visible: !iBoot.pIsPartnerEdition || iBoot.pPromotionImage !== ""
        fillMode: Image.PreserveAspectCrop
        asynchronous: true
        source: {
            if (iBoot.pPromotionImage !== "")
                return "file://" + iBoot.pPromotionImage
            if (iBoot.pIsPartnerEdition)
                return ""
            return iBoot.pOrientation === 0 ? "qrcAssets/bootBackgroundImage.jpg" : "qrcAssets/bootBackgroundImagePotrait.jpg"
        }
    }

    Rectangle {
        id: iAppBanner
        objectName: "bootAppBanner"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: Math.max(24, parent.height * 0.14)
        width: Math.min(parent.width - 40, 460)
        height: iAppBannerRow.implicitHeight + 32
        visible: iBoot.pPromotionImage === "" && iBoot.pAppBannerImage !== ""
        radius: 12
        color: Qt.rgba(0, 0, 0, 0.6)
        border.color: UiTheme.colors.primary60
        border.width: 1

        Row {
            id: iAppBannerRow
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.margins: 16
            spacing: 16
            Image {
                objectName: "bootAppBannerImage"
                width: 96
                height: 96
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                source: iBoot.pAppBannerImage !== "" ? "file://" + iBoot.pAppBannerImage : ""
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 96 - parent.spacing
                spacing: 6
                Text {
                    objectName: "bootAppBannerTitle"
                    width: parent.width
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                    text: iBoot.pAppBannerTitle
                    font: UiTheme.fonts.titleLarge
                    color: UiTheme.colors.primary10
                }
                Text {
                    objectName: "bootAppBannerDetails"
                    width: parent.width
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                    text: iBoot.pAppBannerDetails
                    font: UiTheme.fonts.bodyMedium
                    color: UiTheme.colors.primary30
                }
            }
        }
    }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Math.max(24, parent.height * 0.12)
        width: Math.min(parent.width - 40, 420)
        spacing: 10

        UiButton {
            objectName: "bootPromotionButton"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: iBoot.pPromotionButtonText !== "" && !iBoot.pPromotionClicked
            pSize: UiTheme.buttons.sizes.medium
            pColor: UiTheme.buttons.colors.accent
            text: iBoot.pPromotionButtonText
            onClicked: {
                plrBackend.bootPromotionButtonClicked()
                if (iBoot.pPromotionClickMessage !== "")
                    iBoot.pPromotionClicked = true
            }
        }
        Text {
            objectName: "bootPromotionMessage"
            width: parent.width
            visible: iBoot.pPromotionClicked
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: iBoot.pPromotionClickMessage + "\n" + qsTr("Action will resume after boot up")
            font: UiTheme.fonts.bodyMedium
            color: UiTheme.colors.primary10
        }
        Text {
            objectName: "bootLoadingText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: qsTr("Loading...")
            font: UiTheme.fonts.titleLarge
            color: UiTheme.colors.primary10
        }
        Text {
            objectName: "bootStartingText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
            text: qsTr("Starting %1, please wait.").arg(uiBackend.productName)
            font: UiTheme.fonts.bodyLarge
            color: UiTheme.colors.primary20
        }
        UiProgressBar {
            objectName: "bootProgress"
            width: parent.width
            from: 0
            to: 100
            value: iBoot.pProgress
        }
        Text {
            objectName: "bootTipText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: iBoot.pTips[iBoot.pTipIndex]
            font: UiTheme.fonts.bodySmall
            color: UiTheme.colors.primary30
        }
    }
}
