import QtQuick 2.15
import QtTest 1.15

// The theme as every window sees it, and a swatch of it for the eye (artifacts/ui/theme_swatch.png).
Item {
    id: iRoot
    width: 640; height: 360

    Rectangle {
        id: iSwatch
        anchors.fill: parent
        color: UiTheme.colors.primary70
        Column {
            x: 16; y: 16; spacing: 10
            Text { text: "Title large"; font: UiTheme.fonts.titleLarge; color: UiTheme.colors.primary10 }
            Text { text: "Body large: the quick brown fox"; font: UiTheme.fonts.bodyLarge; color: UiTheme.colors.primary20 }
            Text { text: "overline text"; font: UiTheme.fonts.overline; color: UiTheme.colors.primary30 }
            Row {
                spacing: 8
                Repeater {
                    model: ["accent", "secondary", "tertiary", "danger", "outline", "cloudButton"]
                    Rectangle {
                        property QtObject pSet: UiTheme.buttons.colors[modelData]
                        width: iLabel.implicitWidth + 2 * UiTheme.buttons.sizes.medium.horizontalPadding
                        height: UiTheme.buttons.sizes.medium.height
                        radius: UiTheme.buttons.sizes.medium.radius
                        color: pSet.normal.background
                        border.color: pSet.normal.borderColor
                        Text {
                            id: iLabel
                            anchors.centerIn: parent
                            text: modelData
                            font: UiTheme.buttons.sizes.medium.textFont
                            color: parent.pSet.normal.textColor
                        }
                    }
                }
            }
            Row {
                spacing: 4
                Repeater {
                    model: ["primary100", "primary90", "primary80", "primary60", "primary50", "primary40", "primary30",
                            "primary20", "primary10", "accentNormal", "dangerNormal", "notice", "success", "warning", "error"]
                    Rectangle { width: 32; height: 32; color: UiTheme.colors[modelData]; border.color: "black" }
                }
            }
        }
    }

    TestCase {
        name: "Theme"
        when: windowShown

        function test_metricsAndButtonColours() {
            compare(UiTheme.buttons.sizes.medium.height, 32)
            compare(UiTheme.buttons.sizes.large.height, 48)
            compare(UiTheme.buttons.sizes.small.iconWidth, 12)
            compare(UiTheme.buttons.sizes.medium.textFont.pixelSize, 15)
            verify(Qt.colorEqual(UiTheme.buttons.colors.outline.hover.borderColor, "#B6B8CD"))
            verify(Qt.colorEqual(UiTheme.buttons.colors.outline.normal.borderColor, UiTheme.colors.primary30))
            verify(Qt.colorEqual(UiTheme.buttons.colors.secondary.click.textColor, UiTheme.colors.primary70))
            verify(Qt.colorEqual(UiTheme.buttons.colors.cloudButton.click.borderColor, "#00000000"))
            verify(Qt.colorEqual(UiTheme.buttons.colors.transparent.hover.textColor, "#F7FAFF"))
            compare(UiTheme.buttons.colors.accent.normal.borderGradient, null)
            compare(UiTheme.comboBoxes.sizes.small.textField, UiTheme.textFields.sizes.small)
            compare(UiTheme.dialogs.sizes.graphic.imageHeight, 200)
            verify(Qt.colorEqual(UiTheme.dialogs.colors.accent.notice, UiTheme.colors.warning))
            compare(UiTheme.pFontFamily, "Rubik")
        }

        function test_fonts() {
            var overline = UiTheme.fonts.overline
            compare(overline.pixelSize, 10)
            compare(overline.capitalization, Font.AllUppercase)
            // QFont keeps spacing in 1/64 px steps: 0.1 is stored as 0.09375.
            fuzzyCompare(overline.letterSpacing, 0.1, 1 / 64)
            compare(UiTheme.fonts.titleLargest.pixelSize, 36)
            compare(UiTheme.fonts.titleLargest.weight, Font.Medium)
            compare(UiTheme.fonts.bodyTiny.pixelSize, 9)
            compare(UiTheme.fonts.bodyTiny.family, "Rubik")
            compare(UiTheme.fonts.bodyLarge.weight, Font.Normal)
        }

        function test_everyColourNamePresent() {
            var expected = {
                primary100: "#080A1F", primary90: "#1B1E38", primary80: "#232642", primary70: "#2B2E4C",
                primary60: "#373A58", primary50: "#434664", primary40: "#565977", primary30: "#7F82A0",
                primary20: "#B6B8CD", primary10: "#F7FAFF", subWindowHeader: "#373A58",
                subWindowHeaderClick: "#F7FAFF", subWindowBg: "#2B2E4C", seperator: "#2B2E4C",
                accentNormal: "#1A90FF", accentHover: "#2EA4FF", accentClick: "#057CEB",
                secondaryNormal: "#F7FAFF", secondaryHover: "#FFFFFF", secondaryClick: "#EDF0F5",
                tertiaryNormal: "#434664", tertiaryHover: "#565977", tertiaryClick: "#373A58",
                dangerNormal: "#EB553E", dangerHover: "#FF6952", dangerClick: "#D7412A", dangerDark: "#3D2029",
                dangerTranslucent: "#CCD7412A", dangerTransparent: "#33EB553E", notice: "#AA00FF",
                success: "#78D62F", warning: "#FFB54D", error: "#EB5D3E", overlayPrimary: "#D9080A1F",
                overLayBlack: "#CC000000", overLayGray: "#99000000", overLayBright: "#99FFFFFF",
                overLayTint: "#33FFFFFF", black: "#000000", transparent: "#00000000", white: "#FFFFFF",
                cloudGradientPrimary: "#334569", cloudGradientSecondary: "#6C486A",
                notificationGradientPrimary: "#DC602A", notificationGradientSecondary: "#F24D5A"
            }
            var names = Object.keys(expected)
            compare(names.length, 45)
            for (var i = 0; i < names.length; ++i) {
                var value = UiTheme.colors[names[i]]
                verify(value !== undefined, names[i] + " missing")
                verify(Qt.colorEqual(value, expected[names[i]]), names[i] + " is " + value)
            }
        }

        function test_swatchScreenshot() {
            waitForRendering(iSwatch)
            verify(uiTest.saveScreenshot(iSwatch, "theme_swatch") !== "")
        }
    }
}
