// The inner dialog of a message dialog (a bordered panel of header, content and footer), in one of six layouts (UiDialogWindow.DialogTypes) with the
// theme's metrics of that layout. Outside texts (title, subtitle, notice, link, check box) are plain
// text; only the description is rich text, whose links emit hyperlinkClicked. The buttons stand right
// to left in a row that turns into a full-width column when they do not fit (always a column for Tall).
import QtQuick 2.15
import UiDialogWindow 1.0

Rectangle {
    id: iDialog

    property int pDialogType: UiDialogWindow.Simple
    property string pTitle: ""
    property var pButtonsList: null
    property string pSubtitle: ""
    property string pDescription: ""
    property string pNotice: ""
    property string pDialogImageSource: ""
    property string pDialogImageExtn: ".svg"
    property string pDialogHeaderImageSource: ""
    property string pCheckBoxText: ""
    property bool pCheckBoxState: false
    property bool pCloseBtnVisible: true
    property string pHyperlink: ""
    // Controls of a window's own (for example a choice of options), shown between the texts and the
    // check box; none when null.
    property Component pExtraContent: null

    signal closeButtonClicked()
    signal hyperlinkClicked()
    signal checkBoxClicked(bool checked)

    readonly property var pSizes: [UiTheme.dialogs.sizes.simpleNarrow, UiTheme.dialogs.sizes.simple,
                                   UiTheme.dialogs.sizes.descriptiveNarrow, UiTheme.dialogs.sizes.descriptive,
                                   UiTheme.dialogs.sizes.tall, UiTheme.dialogs.sizes.graphic]
    readonly property QtObject pSize: pSizes[Math.max(0, Math.min(5, pDialogType))]
    readonly property QtObject pColors: UiTheme.dialogs.colors.accent
    readonly property bool pIsDescriptive: pDialogType === UiDialogWindow.Descriptive
                                           || pDialogType === UiDialogWindow.DescriptiveNarrow
    readonly property bool pIsCentred: pDialogType === UiDialogWindow.Tall || pDialogType === UiDialogWindow.Graphic
    readonly property bool pShowsSideImage: pIsDescriptive && pDialogImageSource !== ""
    readonly property var pButtons: pButtonsList ? pButtonsList.pButtons : []
    // The width inside the one-pixel border.
    readonly property real pInnerWidth: pSize.width - 2

    // Shown by the window once it is visible.
    function open() { visible = true }

    visible: false
    width: pSize.width
    height: iHeader.height + iContent.height + iFooter.height + 2
    color: pColors.background
    border.width: 1
    border.color: pColors.border

    Item {
        id: iHeader
        x: 1
        y: 1
        width: iDialog.pInnerWidth
        height: implicitHeight
        implicitHeight: iDialog.pIsCentred ? iTopArea.height : iHeaderRow.height + iDialog.pSize.headerTopPadding
                                                               + iDialog.pSize.headerBottomPadding

        // SimpleNarrow, Simple, DescriptiveNarrow, Descriptive: image, title, close button in one row,
        // the title taking the width the other two leave.
        Row {
            id: iHeaderRow
            visible: !iDialog.pIsCentred
            x: iDialog.pSize.headerLeftPadding
            y: iDialog.pSize.headerTopPadding
            width: iDialog.pInnerWidth - iDialog.pSize.headerLeftPadding - iDialog.pSize.headerRightPadding
            spacing: iDialog.pSize.headerHorizontalSpacing

            UiImage {
                id: iHeaderImage
                readonly property string pAsset: iDialog.pDialogType === UiDialogWindow.DescriptiveNarrow
                                                 ? iDialog.pDialogHeaderImageSource
                                                 : iDialog.pDialogType === UiDialogWindow.Descriptive ? ""
                                                 : iDialog.pDialogImageSource
                visible: pAsset !== ""
                asset: pAsset
                extn: iDialog.pDialogType === UiDialogWindow.DescriptiveNarrow ? ".svg" : iDialog.pDialogImageExtn
                width: iDialog.pSize.headerImageWidth
                height: iDialog.pSize.headerImageHeight
                pImageWidth: iDialog.pSize.headerImageWidth
                pImageHeight: iDialog.pSize.headerImageHeight
            }
            Text {
                objectName: "title"
                width: iHeaderRow.width - (iHeaderImage.visible ? iHeaderImage.width + iHeaderRow.spacing : 0)
                       - (iHeaderClose.visible ? iHeaderClose.width + iHeaderRow.spacing : 0)
                // A one-line title stands in the middle of the image's height.
                height: Math.max(implicitHeight, iHeaderImage.visible ? iHeaderImage.height : 0)
                verticalAlignment: Text.AlignVCenter
                text: iDialog.pTitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: iDialog.pSize.titleFont
                color: iDialog.pColors.title
            }
            UiImageButton {
                id: iHeaderClose
                objectName: "closeButton"
                visible: iDialog.pCloseBtnVisible
                asset: "CloseIcon"
                width: 16
                height: 16
                pImageWidth: 16
                pImageHeight: 16
                onClicked: iDialog.closeButtonClicked()
            }
        }

        // Tall and Graphic: the image centred in an area as high as the image, the close button on top.
        Item {
            id: iTopArea
            visible: iDialog.pIsCentred
            x: iDialog.pSize.headerLeftPadding
            y: iDialog.pSize.headerTopPadding
            width: iDialog.pInnerWidth - iDialog.pSize.headerLeftPadding - iDialog.pSize.headerRightPadding
            height: iDialog.pSize.imageHeight + iDialog.pSize.headerTopPadding + iDialog.pSize.headerBottomPadding

            UiImage {
                anchors.horizontalCenter: parent.horizontalCenter
                visible: iDialog.pDialogImageSource !== ""
                asset: iDialog.pDialogImageSource
                extn: iDialog.pDialogImageExtn
                width: Math.min(iDialog.pSize.imageWidth, parent.width)
                height: iDialog.pSize.imageHeight
                pImageWidth: width
                pImageHeight: height
            }
            UiImageButton {
                objectName: "closeButton"
                visible: iDialog.pCloseBtnVisible && iDialog.pIsCentred
                asset: "CloseIcon"
                readonly property int pMargin: iDialog.pDialogType === UiDialogWindow.Graphic ? 20 : 0
                anchors.top: parent.top
                anchors.right: parent.right
                anchors.topMargin: pMargin
                anchors.rightMargin: pMargin
                width: 16
                height: 16
                pImageWidth: 16
                pImageHeight: 16
                onClicked: iDialog.closeButtonClicked()
            }
        }
    }

    // The texts stand in a column of a fixed width (positioners, not layouts: a wrapped text's height
    // follows its width without the content's height being asked for while it is worked out).
    Item {
        id: iContent
        x: 1
        y: iHeader.y + iHeader.height
        width: iDialog.pInnerWidth
        height: implicitHeight
        implicitHeight: iContentRow.height + iDialog.pSize.contentTopPadding + iDialog.pSize.contentBottomPadding

        Row {
            id: iContentRow
            x: iDialog.pSize.contentLeftPadding
            y: iDialog.pSize.contentTopPadding
            width: iDialog.pInnerWidth - iDialog.pSize.contentLeftPadding - iDialog.pSize.contentRightPadding
            spacing: iDialog.pSize.contentHorizontalSpacing

            UiImage {
                visible: iDialog.pShowsSideImage
                asset: iDialog.pIsDescriptive ? iDialog.pDialogImageSource : ""
                extn: iDialog.pDialogImageExtn
                width: iDialog.pSize.imageWidth
                height: iDialog.pSize.imageHeight
                pImageWidth: iDialog.pSize.imageWidth
                pImageHeight: iDialog.pSize.imageHeight
            }

            Column {
                id: iTexts
                width: iContentRow.width - (iDialog.pShowsSideImage ? iDialog.pSize.imageWidth + iContentRow.spacing : 0)
                spacing: iDialog.pSize.contentVerticalSpacing

                Text {
                    objectName: "centredTitle"
                    visible: iDialog.pIsCentred && text !== ""
                    width: iTexts.width
                    text: iDialog.pTitle
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    font: iDialog.pSize.titleFont
                    color: iDialog.pColors.title
                }
                Text {
                    objectName: "subtitle"
                    visible: text !== ""
                    width: iTexts.width
                    text: iDialog.pSubtitle
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: iDialog.pIsCentred ? Text.AlignHCenter : Text.AlignLeft
                    font: iDialog.pSize.subtitleFont
                    color: iDialog.pColors.subtitle
                }
                Text {
                    objectName: "description"
                    visible: text !== ""
                    width: iTexts.width
                    text: iDialog.pDescription
                    textFormat: Text.RichText
                    wrapMode: Text.Wrap
                    horizontalAlignment: iDialog.pIsCentred ? Text.AlignHCenter : Text.AlignLeft
                    font: iDialog.pSize.descriptionFont
                    color: iDialog.pColors.description
                    linkColor: UiTheme.colors.accentNormal
                    onLinkActivated: iDialog.hyperlinkClicked()
                }
                Text {
                    objectName: "notice"
                    visible: text !== ""
                    width: iTexts.width
                    text: iDialog.pNotice
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: iDialog.pIsCentred ? Text.AlignHCenter : Text.AlignLeft
                    font: iDialog.pSize.noticeFont
                    color: iDialog.pColors.notice
                }
                Text {
                    objectName: "hyperlink"
                    visible: text !== ""
                    width: iTexts.width
                    text: iDialog.pHyperlink
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: iDialog.pIsCentred ? Text.AlignHCenter : Text.AlignLeft
                    font.family: UiTheme.fonts.bodySmall.family
                    font.pixelSize: UiTheme.fonts.bodySmall.pixelSize
                    font.weight: UiTheme.fonts.bodySmall.weight
                    font.underline: true
                    color: UiTheme.colors.accentNormal
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: iDialog.hyperlinkClicked()
                    }
                }
                Loader {
                    objectName: "extraContent"
                    active: iDialog.pExtraContent !== null
                    visible: active
                    width: iTexts.width
                    sourceComponent: iDialog.pExtraContent
                }
                UiCheckBox {
                    objectName: "checkBox"
                    visible: text !== ""
                    x: iDialog.pIsCentred ? (iTexts.width - width) / 2 : 0
                    width: iDialog.pIsCentred ? implicitWidth : iTexts.width
                    pSize: UiTheme.checkBoxes.sizes.medium
                    text: iDialog.pCheckBoxText
                    checked: iDialog.pCheckBoxState
                    onToggled: {
                        iDialog.pCheckBoxState = checked
                        iDialog.checkBoxClicked(checked)
                    }
                }
            }
        }
    }

    Item {
        id: iFooter
        x: 1
        y: iContent.y + iContent.height
        width: iDialog.pInnerWidth
        height: implicitHeight
        readonly property real pLeft: iDialog.pSize.footerLeftPadding
                                      + (iDialog.pShowsSideImage ? iDialog.pSize.imageWidth + iDialog.pSize.contentHorizontalSpacing : 0)
        readonly property real pAvailable: iDialog.pInnerWidth - pLeft - iDialog.pSize.footerRightPadding
        readonly property int pCount: iRepeater.count
        readonly property real pNaturalWidth: {
            var w = 0
            for (var i = 0; i < iRepeater.count; ++i) {
                var item = iRepeater.itemAt(i)
                if (item)
                    w += item.implicitWidth
            }
            return w + iDialog.pSize.footerHorizontalSpacing * Math.max(0, iRepeater.count - 1)
        }
        readonly property bool pVertical: iDialog.pDialogType === UiDialogWindow.Tall || pNaturalWidth > pAvailable

        visible: pCount > 0
        implicitHeight: pCount > 0 ? iGrid.height + iDialog.pSize.footerTopPadding + iDialog.pSize.footerBottomPadding : 0

        // A positioner, not a layout: the buttons' widths are set outright, and the footer's height is
        // read without the buttons being laid out while it is worked out.
        Grid {
            id: iGrid
            objectName: "buttonRow"
            readonly property bool pVertical: iFooter.pVertical
            x: pVertical ? iFooter.pLeft
                         : iDialog.pDialogType === UiDialogWindow.Graphic ? iFooter.pLeft + (iFooter.pAvailable - width) / 2
                         : iFooter.pLeft + iFooter.pAvailable - width
            y: iDialog.pSize.footerTopPadding
            columns: pVertical ? 1 : Math.max(1, iFooter.pCount)
            layoutDirection: pVertical ? Qt.LeftToRight : Qt.RightToLeft
            columnSpacing: iDialog.pSize.footerHorizontalSpacing
            rowSpacing: iDialog.pSize.footerVerticalSpacing
            verticalItemAlignment: Grid.AlignVCenter

            Repeater {
                id: iRepeater
                model: iDialog.pButtons
                delegate: UiButton {
                    objectName: "dialogButton" + index
                    readonly property real pEqualWidth: (iFooter.pAvailable - iDialog.pSize.footerHorizontalSpacing * (iFooter.pCount - 1))
                                                        / Math.max(1, iFooter.pCount)
                    readonly property real pWantedWidth: modelData.pWidth > 0 ? modelData.pWidth : implicitWidth
                    pSize: modelData.pSize ? modelData.pSize : UiTheme.buttons.sizes.medium
                    pColor: modelData.pColor ? modelData.pColor : UiTheme.buttons.colors.accent
                    text: modelData.pText
                    width: iGrid.pVertical ? iFooter.pAvailable
                           : iDialog.pDialogType === UiDialogWindow.Graphic ? Math.min(pEqualWidth, pWantedWidth)
                           : pWantedWidth
                    onClicked: modelData.clicked()
                }
            }
        }
    }
}
