import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtTest 1.15
import "qrc:/"

// The gallery of the reusable controls: every control as a user sees it normal, under the pointer,
// pressed and disabled, each cell cut from the window as drawn (build/artifacts/ui/controls_gallery.png).
Rectangle {
    id: iRoot
    width: 5 * pCellWidth
    height: (iControls.length + 1) * pCellHeight
    color: UiTheme.colors.primary90

    readonly property int pCellWidth: 200
    readonly property int pCellHeight: 48
    readonly property var pStates: ["normal", "hover", "pressed", "disabled"]
    readonly property var iControls: [
        { name: "UiButton accent", component: iButtonAccent },
        { name: "UiButton outline", component: iButtonOutline },
        { name: "UiButton elided", component: iButtonElided },
        { name: "UiImageButton", component: iImageButton },
        { name: "UiCheckBox", component: iCheckBox },
        { name: "UiRadioButton", component: iRadio },
        { name: "UiToggleButton", component: iToggle },
        { name: "UiImageLabel", component: iImageLabel },
        { name: "UiSettingsButton", component: iSettingsButton },
        { name: "UiText", component: iText },
        { name: "UiTextUrl", component: iTextUrl },
        { name: "UiImageClickable", component: iClickable },
        { name: "UiProgressBar", component: iProgress },
        { name: "UiScrollView", component: iScrollView },
    ]

    Component {
        id: iButtonAccent
        UiButton { pSize: UiTheme.buttons.sizes.medium; pColor: UiTheme.buttons.colors.accent; text: "Save changes" }
    }
    Component {
        id: iButtonOutline
        UiButton {
            pSize: UiTheme.buttons.sizes.medium; pColor: UiTheme.buttons.colors.outline
            asset: "CloseSmall"; text: "Discard"
        }
    }
    Component {
        id: iButtonElided
        UiButton {
            width: 120; pSize: UiTheme.buttons.sizes.small; pColor: UiTheme.buttons.colors.tertiary
            text: "Restart the instance now"
        }
    }
    Component { id: iImageButton; UiImageButton { asset: "CloseIcon"; pImageWidth: 24; pImageHeight: 24 } }
    Component { id: iCheckBox; UiCheckBox { pSize: UiTheme.checkBoxes.sizes.medium; text: "Remember me"; checked: true } }
    Component { id: iRadio; UiRadioButton { text: "OpenGL"; checked: true } }
    Component { id: iToggle; UiToggleButton { text: "Eco mode"; checked: true } }
    Component {
        id: iImageLabel
        UiImageLabel { width: 150; pImageAsset: "CloseSmall"; pText: "Close the app"; pShowRedDot: true }
    }
    Component { id: iSettingsButton; UiSettingsButton { pSettingBtnText: "Display"; pSelected: true; pShowRedDot: true } }
    Component {
        id: iText
        UiText {
            width: 150; text: "A long text that does not fit"; font: UiTheme.fonts.bodyLarge
            color: UiTheme.colors.primary20
        }
    }
    Component {
        id: iTextUrl
        UiTextUrl {
            width: 180; text: "See the <a href=\"https://example.invalid/help\">help article</a>"
            font: UiTheme.fonts.bodyMedium; color: UiTheme.colors.primary20; linkColor: UiTheme.colors.accentNormal
        }
    }
    Component { id: iClickable; UiImageClickable { width: 32; height: 32; asset: "CloseIcon"; pImageWidth: 32; pImageHeight: 32 } }
    Component { id: iProgress; UiProgressBar { width: 180; value: 0.6 } }
    Component {
        id: iScrollView
        UiScrollView {
            width: 180; height: 40
            Column {
                Repeater {
                    model: 6
                    Text { text: "Line " + (index + 1); color: UiTheme.colors.primary20; font: UiTheme.fonts.bodySmall }
                }
            }
        }
    }

    Row {
        id: iHeader
        Text {
            width: iRoot.pCellWidth; height: iRoot.pCellHeight; text: "control"
            verticalAlignment: Text.AlignVCenter; leftPadding: 8
            font: UiTheme.fonts.titleSmall; color: UiTheme.colors.primary30
        }
        Repeater {
            model: iRoot.pStates
            Text {
                width: iRoot.pCellWidth; height: iRoot.pCellHeight; text: modelData
                verticalAlignment: Text.AlignVCenter; leftPadding: 8
                font: UiTheme.fonts.titleSmall; color: UiTheme.colors.primary30
            }
        }
    }

    Column {
        y: iRoot.pCellHeight
        Repeater {
            id: iRows
            model: iRoot.iControls
            Row {
                id: iRow
                property alias cells: iCells
                readonly property var entry: modelData
                Text {
                    width: iRoot.pCellWidth; height: iRoot.pCellHeight; text: modelData.name
                    verticalAlignment: Text.AlignVCenter; leftPadding: 8
                    font: UiTheme.fonts.bodyMedium; color: UiTheme.colors.primary20
                }
                Repeater {
                    id: iCells
                    model: 4
                    Item {
                        width: iRoot.pCellWidth; height: iRoot.pCellHeight
                        property Item control: iLoader.item
                        Loader {
                            id: iLoader
                            x: 8
                            anchors.verticalCenter: parent.verticalCenter
                            sourceComponent: iRow.entry.component
                            enabled: index !== 3
                        }
                    }
                }
            }
        }
    }

    TestCase {
        name: "UiGallery"
        when: windowShown

        function cell(row, column) { return iRows.itemAt(row).cells.itemAt(column) }

        function test_gallery() {
            waitForRendering(iRoot)
            var rows = iRoot.iControls.length
            uiTest.startGallery(5, rows + 1, iRoot.pCellWidth, iRoot.pCellHeight)
            mouseMove(iRoot, iRoot.width - 2, 2)
            // The still cells (grabbing draws the scene as it is now): the header, the names, normal and disabled.
            for (var c = 0; c < 5; ++c)
                verify(uiTest.grabCell(iHeader.children[c], c, 0))
            for (var r = 0; r < rows; ++r) {
                verify(uiTest.grabCell(iRows.itemAt(r).children[0], 0, r + 1))
                verify(uiTest.grabCell(cell(r, 0), 1, r + 1))
                verify(uiTest.grabCell(cell(r, 3), 4, r + 1))
            }
            // Under the pointer, then pressed; released away from the control so nothing is clicked.
            for (r = 0; r < rows; ++r) {
                var hovered = cell(r, 1).control
                var px = Math.min(hovered.width / 2, 12)
                var py = hovered.height / 2
                mouseMove(hovered, px, py)
                verify(uiTest.grabCell(cell(r, 1), 2, r + 1))
                mouseMove(iRoot, iRoot.width - 2, 2)

                var pressed = cell(r, 2).control
                mouseMove(pressed, px, py)
                mousePress(pressed, px, py)
                verify(uiTest.grabCell(cell(r, 2), 3, r + 1))
                mouseMove(iRoot, iRoot.width - 2, 2, -1, Qt.LeftButton)
                mouseRelease(iRoot, iRoot.width - 2, 2)
            }
            uiTest.hideToolTip()
            verify(uiTest.saveGallery("controls_gallery") !== "")
        }
    }
}
