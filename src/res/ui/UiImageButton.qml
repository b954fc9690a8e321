// An icon-only button: asset + "_click" while pressed, + "_hover" while hovered (or always the asset
// alone with pDisableClickAndHoveredState); a turning loader while pImageAnimationRunning. Its tooltip
// text comes from its user and shows while hovered.
import QtQuick 2.15
import QtQuick.Controls 2.15
import UiToolTipControl 1.0

Button {
    id: iButton

    property string asset: ""
    property string extn: ".svg"
    property var pMouseCursor
    property bool pImageAnimationRunning: false
    property real pImageWidth: 0
    property real pImageHeight: 0
    property bool pDisableClickAndHoveredState: false
    // The image, for users that look at what it shows.
    readonly property alias pImage: iImage

    implicitWidth: pImageWidth
    implicitHeight: pImageHeight
    padding: 0
    spacing: 0
    hoverEnabled: true
    opacity: enabled ? 1.0 : 0.4
    // A press ends the tooltip.
    UiToolTip.visible: hovered && !pressed

    background: Item {}

    contentItem: UiImage {
        id: iImage
        pImageWidth: iButton.pImageWidth
        pImageHeight: iButton.pImageHeight
        extn: iButton.pImageAnimationRunning ? ".svg" : iButton.extn
        asset: {
            if (iButton.pImageAnimationRunning)
                return "SidebarLoader_white"
            if (iButton.asset === "" || iButton.pDisableClickAndHoveredState)
                return iButton.asset
            if (iButton.pressed)
                return iButton.asset + "_click"
            if (iButton.hovered)
                return iButton.asset + "_hover"
            return iButton.asset
        }
    }

    // The loader's turning, made the first time it runs: a window holds many of these buttons, and
    // seldom a turning one.
    property RotationAnimator pSpin: null
    onPImageAnimationRunningChanged: {
        if (pImageAnimationRunning && !pSpin)
            pSpin = iSpinComponent.createObject(iButton)
    }
    Component {
        id: iSpinComponent
        RotationAnimator {
            target: iImage
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: iButton.pImageAnimationRunning
            // A stopped loader stands upright again (the animator has written its last angle back).
            onRunningChanged: {
                if (!running)
                    iImage.rotation = 0
            }
        }
    }

    // Sets the pointer shape over the button (the arrow without one); presses go on to the button.
    MouseArea {
        id: iCursorArea
        anchors.fill: parent
        cursorShape: iButton.pMouseCursor !== undefined ? iButton.pMouseCursor : Qt.ArrowCursor
        onPressed: mouse.accepted = false
    }
}
