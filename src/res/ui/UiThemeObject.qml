// The one theme of every window: colours, fonts and control metrics. Program code reads it through
// uiGetTheme(), QML through the context property "UiTheme". Only pProductLocale ever changes
// (and pCompositing, once, when the theme is made).
import QtQuick 2.15

QtObject {
    id: iTheme

    property string pProductLocale: "en-US"
    property string pFontFamily: "Rubik"
    // Whether the display blends translucent windows with what lies below (a compositing manager runs);
    // set at start. Without it a transparent pixel shows black: pop-ups draw opaque, without shadows.
    property bool pCompositing: true

    // Shapes that repeat across the groups.
    component ButtonState: QtObject {
        property color background
        property color borderColor
        property color textColor
        property var borderGradient: null
    }
    component ButtonColorSet: QtObject {
        property QtObject normal
        property QtObject hover
        property QtObject click
    }
    component ButtonSize: QtObject {
        property int height
        property int radius
        property int horizontalPadding
        property int spacing
        property font textFont
        property int iconWidth
        property int iconHeight
    }
    component TextFieldState: QtObject {
        property color background
        property color textColor
        property color border
    }
    component TextFieldSize: QtObject {
        property int height
        property int horizontalPadding
        property font textFont
    }
    component CheckSize: QtObject {
        property int iconWidth
        property int iconHeight
        property int spacing
        property font textFont
        property string iconAsset
    }
    component ComboBoxSize: QtObject {
        property int height
        property int indicatorWidth
        property int maxDropDownHeight
        property int indicatorImageWidth: 16
        property int indicatorImageHeight: 16
        property string indicatorAsset: "DownArrow"
        property QtObject textField
    }
    component ComboBoxState: QtObject {
        property color background
        property color border
    }
    component SliderSize: QtObject {
        property int handleWidth
        property int handleHeight
        property int sliderHeight
        property font rangeValueFont
        property font selectedValueFont
        property font recommendedValueFont
    }
    component ToggleSize: QtObject {
        property int iconWidth
        property int iconHeight
        property string iconAsset
        property int spacing
        property font textFont
    }
    component DialogSize: QtObject {
        property int width
        property int headerLeftPadding
        property int headerRightPadding
        property int headerTopPadding
        property int headerBottomPadding
        property int headerHorizontalSpacing
        property int headerVerticalSpacing
        property int contentLeftPadding
        property int contentRightPadding
        property int contentTopPadding
        property int contentBottomPadding
        property int contentHorizontalSpacing
        property int contentVerticalSpacing
        property int footerLeftPadding
        property int footerRightPadding
        property int footerTopPadding
        property int footerBottomPadding
        property int footerHorizontalSpacing
        property int footerVerticalSpacing
        property font titleFont
        property font subtitleFont
        property font descriptionFont
        property font noticeFont
        property int imageWidth
        property int imageHeight
        property int headerImageWidth: 20
        property int headerImageHeight: 20
    }
    component ColorPair: QtObject {
        property color background
        property color backgroundHover
    }
    component TooltipColors: QtObject {
        property color background
        property color border
        property color text
    }

    property QtObject colors: QtObject {
        id: iColors
        property color primary100: "#080A1F"
        property color primary90: "#1B1E38"
        property color primary80: "#232642"
        property color primary70: "#2B2E4C"
        property color primary60: "#373A58"
        property color primary50: "#434664"
        property color primary40: "#565977"
        property color primary30: "#7F82A0"
        property color primary20: "#B6B8CD"
        property color primary10: "#F7FAFF"
        property color subWindowHeader: primary60
        property color subWindowHeaderClick: primary10
        property color subWindowBg: primary70
        property color seperator: primary70
        property color accentNormal: "#1A90FF"
        property color accentHover: "#2EA4FF"
        property color accentClick: "#057CEB"
        property color secondaryNormal: "#F7FAFF"
        property color secondaryHover: "#FFFFFF"
        property color secondaryClick: "#EDF0F5"
        property color tertiaryNormal: primary50
        property color tertiaryHover: primary40
        property color tertiaryClick: primary60
        property color dangerNormal: "#EB553E"
        property color dangerHover: "#FF6952"
        property color dangerClick: "#D7412A"
        property color dangerDark: "#3D2029"
        property color dangerTranslucent: "#CCD7412A"
        property color dangerTransparent: "#33EB553E"
        property color notice: "#AA00FF"
        property color success: "#78D62F"
        property color warning: "#FFB54D"
        property color error: "#EB5D3E"
        property color overlayPrimary: "#D9080A1F"
        property color overLayBlack: "#CC000000"
        property color overLayGray: "#99000000"
        property color overLayBright: "#99FFFFFF"
        property color overLayTint: "#33FFFFFF"
        property color black: "#000000"
        property color transparent: "#00000000"
        property color white: "#FFFFFF"
        property color cloudGradientPrimary: "#334569"
        property color cloudGradientSecondary: "#6C486A"
        property color notificationGradientPrimary: "#DC602A"
        property color notificationGradientSecondary: "#F24D5A"
    }

    property QtObject fonts: QtObject {
        id: iFonts
        property font titleLargest: Qt.font({ family: iTheme.pFontFamily, weight: Font.Medium, pixelSize: 36 })
        property font titleExtraLarge: Qt.font({ family: iTheme.pFontFamily, weight: Font.Medium, pixelSize: 24 })
        property font titleLarge: Qt.font({ family: iTheme.pFontFamily, weight: Font.Medium, pixelSize: 18 })
        property font titleMedium: Qt.font({ family: iTheme.pFontFamily, weight: Font.Medium, pixelSize: 16 })
        property font titleSmall: Qt.font({ family: iTheme.pFontFamily, weight: Font.Medium, pixelSize: 14 })
        property font titleExtraSmall: Qt.font({ family: iTheme.pFontFamily, weight: Font.Medium, pixelSize: 13 })
        property font titleSmallest: Qt.font({ family: iTheme.pFontFamily, weight: Font.Medium, pixelSize: 12 })
        property font bodyLargest: Qt.font({ family: iTheme.pFontFamily, weight: Font.Normal, pixelSize: 18 })
        property font bodyExtraLarge: Qt.font({ family: iTheme.pFontFamily, weight: Font.Normal, pixelSize: 16 })
        property font bodyLarge: Qt.font({ family: iTheme.pFontFamily, weight: Font.Normal, pixelSize: 14 })
        property font bodyMedium: Qt.font({ family: iTheme.pFontFamily, weight: Font.Normal, pixelSize: 13 })
        property font bodySmall: Qt.font({ family: iTheme.pFontFamily, weight: Font.Normal, pixelSize: 12 })
        property font bodyExtraSmall: Qt.font({ family: iTheme.pFontFamily, weight: Font.Normal, pixelSize: 11 })
        property font bodySmallest: Qt.font({ family: iTheme.pFontFamily, weight: Font.Normal, pixelSize: 10 })
        property font bodyTiny: Qt.font({ family: "Rubik", weight: Font.Normal, pixelSize: 9 })
        property font overline: Qt.font({ family: iTheme.pFontFamily, weight: Font.Normal, pixelSize: 10,
                                          capitalization: Font.AllUppercase, letterSpacing: 0.1 })
        property font buttonLarge: Qt.font({ family: iTheme.pFontFamily, weight: Font.Medium, pixelSize: 20 })
        property font buttonMedium: Qt.font({ family: iTheme.pFontFamily, weight: Font.Medium, pixelSize: 15 })
        property font buttonSmall: Qt.font({ family: iTheme.pFontFamily, weight: Font.Medium, pixelSize: 11 })
    }

    property QtObject buttons: QtObject {
        property QtObject sizes: QtObject {
            property QtObject large: ButtonSize { height: 48; radius: 0; horizontalPadding: 20; spacing: 12; textFont: iFonts.buttonLarge; iconWidth: 20; iconHeight: 20 }
            property QtObject medium: ButtonSize { height: 32; radius: 0; horizontalPadding: 16; spacing: 8; textFont: iFonts.buttonMedium; iconWidth: 16; iconHeight: 16 }
            property QtObject small: ButtonSize { height: 23; radius: 0; horizontalPadding: 10; spacing: 6; textFont: iFonts.buttonSmall; iconWidth: 12; iconHeight: 12 }
        }
        property QtObject colors: QtObject {
            property QtObject accent: ButtonColorSet {
                normal: ButtonState { background: iColors.accentNormal; borderColor: iColors.transparent; textColor: iColors.primary10 }
                hover: ButtonState { background: iColors.accentHover; borderColor: iColors.transparent; textColor: iColors.primary10 }
                click: ButtonState { background: iColors.accentClick; borderColor: iColors.transparent; textColor: iColors.primary10 }
            }
            property QtObject secondary: ButtonColorSet {
                normal: ButtonState { background: iColors.secondaryNormal; borderColor: iColors.transparent; textColor: iColors.primary70 }
                hover: ButtonState { background: iColors.secondaryHover; borderColor: iColors.transparent; textColor: iColors.primary70 }
                click: ButtonState { background: iColors.secondaryClick; borderColor: iColors.transparent; textColor: iColors.primary70 }
            }
            property QtObject tertiary: ButtonColorSet {
                normal: ButtonState { background: iColors.primary60; borderColor: iColors.transparent; textColor: iColors.primary10 }
                hover: ButtonState { background: iColors.primary50; borderColor: iColors.transparent; textColor: iColors.primary10 }
                click: ButtonState { background: iColors.primary70; borderColor: iColors.transparent; textColor: iColors.primary10 }
            }
            property QtObject cloudButton: ButtonColorSet {
                normal: ButtonState { background: "#6F5A7C"; borderColor: "#6F5A7C"; textColor: iColors.primary10 }
                hover: ButtonState { background: "#7F698D"; borderColor: "#7F698D"; textColor: iColors.primary10 }
                click: ButtonState { background: "#6F5A7C"; borderColor: iColors.transparent; textColor: iColors.primary10 }
            }
            property QtObject danger: ButtonColorSet {
                normal: ButtonState { background: iColors.dangerNormal; borderColor: iColors.transparent; textColor: iColors.primary10 }
                hover: ButtonState { background: iColors.dangerHover; borderColor: iColors.transparent; textColor: iColors.primary10 }
                click: ButtonState { background: iColors.dangerClick; borderColor: iColors.transparent; textColor: iColors.primary10 }
            }
            property QtObject transparent: ButtonColorSet {
                normal: ButtonState { background: iColors.transparent; borderColor: iColors.transparent; textColor: iColors.primary20 }
                hover: ButtonState { background: iColors.transparent; borderColor: iColors.transparent; textColor: iColors.primary10 }
                click: ButtonState { background: iColors.transparent; borderColor: iColors.transparent; textColor: iColors.primary20 }
            }
            property QtObject outline: ButtonColorSet {
                normal: ButtonState { background: iColors.transparent; borderColor: iColors.primary30; textColor: iColors.primary10 }
                hover: ButtonState { background: iColors.transparent; borderColor: iColors.primary20; textColor: iColors.primary10 }
                click: ButtonState { background: iColors.transparent; borderColor: iColors.primary40; textColor: iColors.primary10 }
            }
            property QtObject accentWhiteBorder: ButtonColorSet {
                normal: ButtonState { background: iColors.accentNormal; borderColor: iColors.white; textColor: iColors.primary10 }
                hover: ButtonState { background: iColors.accentHover; borderColor: iColors.white; textColor: iColors.primary10 }
                click: ButtonState { background: iColors.accentClick; borderColor: iColors.white; textColor: iColors.primary10 }
            }
        }
    }

    property QtObject textFields: QtObject {
        id: iTextFields
        property QtObject sizes: QtObject {
            property QtObject medium: TextFieldSize { height: 32; horizontalPadding: 8; textFont: iFonts.bodyLarge }
            property QtObject small: TextFieldSize { height: 24; horizontalPadding: 8; textFont: iFonts.bodySmall }
            property QtObject extraSmall: TextFieldSize { height: 21; horizontalPadding: 6; textFont: iFonts.bodyExtraSmall }
        }
        property QtObject colors: QtObject {
            property QtObject accent: QtObject {
                property QtObject normal: TextFieldState { background: iColors.primary90; textColor: iColors.primary20; border: iColors.primary50 }
                property QtObject hover: TextFieldState { background: iColors.primary90; textColor: iColors.primary20; border: iColors.accentNormal }
                property QtObject active: TextFieldState { background: iColors.primary90; textColor: iColors.primary10; border: iColors.accentHover }
                property QtObject warning: TextFieldState { background: iColors.primary90; textColor: iColors.primary10; border: iColors.warning }
                property QtObject error: TextFieldState { background: iColors.primary90; textColor: iColors.primary10; border: iColors.dangerNormal }
                property color selection: iColors.primary50
                property color selectionText: iColors.primary10
            }
        }
    }

    property QtObject checkBoxes: QtObject {
        property QtObject sizes: QtObject {
            property QtObject medium: CheckSize { iconWidth: 14; iconHeight: 14; spacing: 8; textFont: iFonts.bodyLarge; iconAsset: "MediumCheckbox" }
            property QtObject small: CheckSize { iconWidth: 12; iconHeight: 12; spacing: 8; textFont: iFonts.bodySmall; iconAsset: "SmallCheckbox" }
        }
    }

    property QtObject radioButtons: QtObject {
        property QtObject sizes: QtObject {
            property QtObject medium: CheckSize { iconWidth: 14; iconHeight: 14; spacing: 8; textFont: iFonts.bodyLarge; iconAsset: "MediumRadio" }
            property QtObject small: CheckSize { iconWidth: 12; iconHeight: 12; spacing: 8; textFont: iFonts.bodySmall; iconAsset: "SmallRadio" }
        }
    }

    property QtObject comboBoxes: QtObject {
        property QtObject sizes: QtObject {
            property QtObject medium: ComboBoxSize { height: 32; indicatorWidth: 32; maxDropDownHeight: 160; textField: iTextFields.sizes.medium }
            property QtObject small: ComboBoxSize { height: 24; indicatorWidth: 24; maxDropDownHeight: 120; textField: iTextFields.sizes.small }
            property QtObject extraSmall: ComboBoxSize { height: 21; indicatorWidth: 24; maxDropDownHeight: 100; textField: iTextFields.sizes.extraSmall }
        }
        property QtObject colors: QtObject {
            property QtObject accent: QtObject {
                property QtObject normal: ComboBoxState { background: iColors.primary90; border: iColors.primary50 }
                property QtObject hover: ComboBoxState { background: iColors.primary90; border: iColors.accentNormal }
                property QtObject error: ComboBoxState { background: iColors.primary90; border: iColors.dangerNormal }
                property color dropDownSelection: iColors.primary100
                property color dropDownHighlight: iColors.primary60
                property QtObject textField: iTextFields.colors.accent
            }
        }
    }

    property QtObject sliders: QtObject {
        property QtObject sizes: QtObject {
            property QtObject medium: SliderSize {
                handleWidth: 20; handleHeight: 20; sliderHeight: 2
                rangeValueFont: iFonts.bodySmall; selectedValueFont: iFonts.bodyLarge; recommendedValueFont: iFonts.bodySmall
            }
            property QtObject small: SliderSize {
                handleWidth: 16; handleHeight: 16; sliderHeight: 2
                rangeValueFont: iFonts.bodyExtraSmall; selectedValueFont: iFonts.bodySmall; recommendedValueFont: iFonts.bodyExtraSmall
            }
        }
        property QtObject colors: QtObject {
            property QtObject accent: QtObject {
                property color handleBackground: iColors.accentNormal
                property color handleBackgroundDisabled: iColors.primary30
                property color handleBorder: iColors.primary80
                property color sliderBackground: iColors.primary20
                property color sliderBackgroundDisabled: iColors.primary50
                property color sliderFill: iColors.accentNormal
                property color sliderFillDisabled: iColors.primary40
                property color rangeValue: iColors.primary20
                property color selectedValue: iColors.primary10
                property color recommendedValue: iColors.primary30
            }
        }
    }

    property QtObject toggleButtons: QtObject {
        property QtObject sizes: QtObject {
            property QtObject medium: ToggleSize { iconWidth: 28; iconHeight: 14; iconAsset: "MediumToggle"; spacing: 8; textFont: iFonts.bodyMedium }
            property QtObject small: ToggleSize { iconWidth: 24; iconHeight: 12; iconAsset: "SmallToggle"; spacing: 4; textFont: iFonts.bodySmall }
        }
    }

    property QtObject dialogs: QtObject {
        property QtObject sizes: QtObject {
            property QtObject simpleNarrow: DialogSize {
                width: 320
                headerLeftPadding: 16; headerRightPadding: 16; headerTopPadding: 16; headerBottomPadding: 0
                headerHorizontalSpacing: 8; headerVerticalSpacing: 0
                contentLeftPadding: 16; contentRightPadding: 16; contentTopPadding: 16; contentBottomPadding: 20
                contentHorizontalSpacing: 0; contentVerticalSpacing: 8
                footerLeftPadding: 16; footerRightPadding: 16; footerTopPadding: 0; footerBottomPadding: 16
                footerHorizontalSpacing: 16; footerVerticalSpacing: 16
                titleFont: iFonts.titleMedium; subtitleFont: iFonts.bodyExtraLarge
                descriptionFont: iFonts.bodyLarge; noticeFont: iFonts.bodyLarge
                imageWidth: 20; imageHeight: 20
            }
            property QtObject simple: DialogSize {
                width: 360
                headerLeftPadding: 16; headerRightPadding: 16; headerTopPadding: 16; headerBottomPadding: 0
                headerHorizontalSpacing: 8; headerVerticalSpacing: 0
                contentLeftPadding: 16; contentRightPadding: 16; contentTopPadding: 16; contentBottomPadding: 20
                contentHorizontalSpacing: 0; contentVerticalSpacing: 8
                footerLeftPadding: 16; footerRightPadding: 16; footerTopPadding: 0; footerBottomPadding: 16
                footerHorizontalSpacing: 16; footerVerticalSpacing: 16
                titleFont: iFonts.titleMedium; subtitleFont: iFonts.bodyExtraLarge
                descriptionFont: iFonts.bodyLarge; noticeFont: iFonts.bodyLarge
                imageWidth: 20; imageHeight: 20
            }
            property QtObject descriptiveNarrow: DialogSize {
                width: 360
                headerLeftPadding: 16; headerRightPadding: 16; headerTopPadding: 16; headerBottomPadding: 0
                headerHorizontalSpacing: 8; headerVerticalSpacing: 0
                contentLeftPadding: 16; contentRightPadding: 16; contentTopPadding: 16; contentBottomPadding: 20
                contentHorizontalSpacing: 16; contentVerticalSpacing: 8
                footerLeftPadding: 16; footerRightPadding: 16; footerTopPadding: 0; footerBottomPadding: 16
                footerHorizontalSpacing: 16; footerVerticalSpacing: 16
                titleFont: iFonts.titleMedium; subtitleFont: iFonts.bodyExtraLarge
                descriptionFont: iFonts.bodyLarge; noticeFont: iFonts.bodyLarge
                imageWidth: 72; imageHeight: 72
            }
            property QtObject descriptive: DialogSize {
                width: 440
                headerLeftPadding: 16; headerRightPadding: 16; headerTopPadding: 16; headerBottomPadding: 0
                headerHorizontalSpacing: 8; headerVerticalSpacing: 0
                contentLeftPadding: 16; contentRightPadding: 16; contentTopPadding: 16; contentBottomPadding: 20
                contentHorizontalSpacing: 16; contentVerticalSpacing: 8
                footerLeftPadding: 16; footerRightPadding: 16; footerTopPadding: 0; footerBottomPadding: 16
                footerHorizontalSpacing: 16; footerVerticalSpacing: 16
                titleFont: iFonts.titleMedium; subtitleFont: iFonts.bodyExtraLarge
                descriptionFont: iFonts.bodyLarge; noticeFont: iFonts.bodyLarge
                imageWidth: 72; imageHeight: 72
            }
            property QtObject tall: DialogSize {
                width: 360
                headerLeftPadding: 20; headerRightPadding: 20; headerTopPadding: 20; headerBottomPadding: 0
                headerHorizontalSpacing: 0; headerVerticalSpacing: 0
                contentLeftPadding: 20; contentRightPadding: 20; contentTopPadding: 20; contentBottomPadding: 20
                contentHorizontalSpacing: 0; contentVerticalSpacing: 8
                footerLeftPadding: 20; footerRightPadding: 20; footerTopPadding: 0; footerBottomPadding: 20
                footerHorizontalSpacing: 0; footerVerticalSpacing: 16
                titleFont: iFonts.titleMedium; subtitleFont: iFonts.bodyExtraLarge
                descriptionFont: iFonts.bodyLarge; noticeFont: iFonts.bodyLarge
                imageWidth: 96; imageHeight: 96
            }
            property QtObject graphic: DialogSize {
                width: 360
                headerLeftPadding: 0; headerRightPadding: 0; headerTopPadding: 0; headerBottomPadding: 0
                headerHorizontalSpacing: 0; headerVerticalSpacing: 0
                contentLeftPadding: 32; contentRightPadding: 32; contentTopPadding: 20; contentBottomPadding: 24
                contentHorizontalSpacing: 0; contentVerticalSpacing: 12
                footerLeftPadding: 32; footerRightPadding: 32; footerTopPadding: 0; footerBottomPadding: 40
                footerHorizontalSpacing: 20; footerVerticalSpacing: 20
                titleFont: iFonts.titleLarge; subtitleFont: iFonts.bodyLarge
                descriptionFont: iFonts.bodyLarge; noticeFont: iFonts.bodyLarge
                imageWidth: 360; imageHeight: 200
            }
        }
        property QtObject colors: QtObject {
            property QtObject accent: QtObject {
                property color background: iColors.primary70
                property color border: iColors.primary60
                property color title: iColors.primary10
                property color subtitle: iColors.primary10
                property color description: iColors.primary20
                property color notice: iColors.warning
            }
        }
    }

    property QtObject tooltips: QtObject {
        property QtObject colors: QtObject {
            property QtObject accent: TooltipColors { background: iColors.primary80; border: iColors.primary60; text: iColors.primary10 }
            property QtObject secondary: TooltipColors { background: "#FFFFFF"; border: "#000000"; text: "#000000" }
        }
    }

    property QtObject scrollBars: QtObject {
        property QtObject colors: QtObject {
            property QtObject accent: ColorPair { background: iColors.primary50; backgroundHover: iColors.primary40 }
            property QtObject secondary: ColorPair { background: iColors.primary10; backgroundHover: iColors.primary10 }
        }
    }
}
