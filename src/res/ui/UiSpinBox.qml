// A spin box for decimal values over the integer spin box: the integer value is the real value times
// factor (10 to the power decimalPlaces), shown with exactly decimalPlaces decimals. realValue follows
// every step and every typed value, held within realFrom to realTo (a typed "25" in a box of 0.01 to 10
// gives 10, and the text shows the value kept once the typing ends); setting realValue from outside
// rewrites the text.
import QtQuick 2.15
import QtQuick.Controls 2.15

SpinBox {
    id: iSpin

    property int decimalPlaces: 0
    property real realValue: 0.0
    property real realFrom: 0.0
    property real realTo: 100.0
    property real realStepSize: 1.0
    property real factor: Math.pow(10, decimalPlaces)

    property bool pTyping: false

    function fRewriteText() {
        iInput.text = textFromValue(value, locale)
    }
    // A value within the range, whichever way round its ends are given.
    function fClamp(v) {
        return Math.min(Math.max(v, Math.min(realFrom, realTo)), Math.max(realFrom, realTo))
    }
    // One step up or down, as the arrow buttons and keys do.
    function fStep(up) {
        if (up)
            increase()
        else
            decrease()
        realValue = value / factor
        fRewriteText()
    }

    stepSize: Math.round(realStepSize * factor)
    value: Math.round(realValue * factor)
    from: Math.round(realFrom * factor)
    to: Math.round(realTo * factor)
    editable: true
    implicitWidth: 60
    implicitHeight: 20
    padding: 0
    leftPadding: 0
    rightPadding: 20

    validator: DoubleValidator {
        bottom: Math.min(iSpin.realFrom, iSpin.realTo)
        top: Math.max(iSpin.realFrom, iSpin.realTo)
        decimals: iSpin.decimalPlaces
        notation: DoubleValidator.StandardNotation
    }
    textFromValue: function(value, locale) {
        return Number(value / iSpin.factor).toLocaleString(locale, 'f', iSpin.decimalPlaces)
    }
    valueFromText: function(text, locale) {
        return Math.round(Number.fromLocaleString(locale, text) * iSpin.factor)
    }

    onRealValueChanged: {
        if (!pTyping)
            iInput.text = textFromValue(Math.round(realValue * factor), locale)
    }
    onValueModified: {
        realValue = value / factor
        fRewriteText()
    }

    contentItem: TextInput {
        id: iInput
        objectName: "spinText"
        color: UiTheme.colors.primary10
        font.family: "Segoe UI"
        horizontalAlignment: Qt.AlignHCenter
        verticalAlignment: Qt.AlignVCenter
        readOnly: !iSpin.editable
        validator: iSpin.validator
        inputMethodHints: Qt.ImhFormattedNumbersOnly
        selectByMouse: true
        clip: true
        Component.onCompleted: text = iSpin.textFromValue(iSpin.value, iSpin.locale)
        onTextChanged: {
            if (!activeFocus)
                return
            var typed = iSpin.valueFromText(text, iSpin.locale)
            if (isNaN(typed))
                return
            // The value follows realValue through its binding, so later writes of realValue still reach it.
            iSpin.pTyping = true
            iSpin.realValue = iSpin.fClamp(typed / iSpin.factor)
            iSpin.pTyping = false
        }
        // The typing ended (Return, or the focus went elsewhere): the text shows the value kept.
        onActiveFocusChanged: {
            if (!activeFocus)
                iSpin.fRewriteText()
        }
        Keys.onReturnPressed: {
            iSpin.fRewriteText()
            event.accepted = false
        }
        Keys.onEnterPressed: {
            iSpin.fRewriteText()
            event.accepted = false
        }
    }

    up.indicator: Rectangle {
        x: iSpin.width - width
        y: 0
        implicitWidth: 20
        implicitHeight: 40
        width: 20
        height: iSpin.height / 2
        color: "transparent"
        border.width: 1
        border.color: UiTheme.colors.primary60

        UiImageButton {
            objectName: "upButton"
            anchors.centerIn: parent
            asset: "UpArrow"
            pImageWidth: 8
            pImageHeight: 10
            onClicked: iSpin.fStep(true)
        }
    }

    down.indicator: Rectangle {
        x: iSpin.width - width
        y: iSpin.height / 2
        implicitWidth: 20
        implicitHeight: 40
        width: 20
        height: iSpin.height / 2
        color: "transparent"
        border.width: 1
        border.color: UiTheme.colors.primary60

        UiImageButton {
            objectName: "downButton"
            anchors.centerIn: parent
            asset: "DownArrow"
            pImageWidth: 8
            pImageHeight: 10
            onClicked: iSpin.fStep(false)
        }
    }

    background: Rectangle {
        color: UiTheme.colors.primary80
        border.width: 1
        border.color: UiTheme.colors.primary60
        radius: 1
    }
}
