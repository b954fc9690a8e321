// The inner dialog of a message dialog (a bordered panel of header, content and footer), in one of six layouts (UiDialogWindow.DialogTypes) with the
// theme's metrics of that layout. Outside texts (title, subtitle, notice, link, check box) are plain
// text; only the description is rich text, whose links emit hyperlinkClicked. The buttons stand right
// to left in a row that turns into a full-width column when they do not fit (always a column for Tall).
import QtQuick 2.15
import QtQuick.Layouts 1.15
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
        implicitHeight: iDialog.pIsCentred ? iTopArea.height : iHeaderRow.implicitHeight + iDialog.pSize.headerTopPadding
                                                               + iDialog.pSize.headerBottomPadding

        // SimpleNarrow, Simple, DescriptiveNarrow, Descriptive: image, title, close button in one row.
        RowLayout {
            id: iHeaderRow
            visible: !iDialog.pIsCentred
            x: iDialog.pSize.headerLeftPadding
            y: iDialog.pSize.headerTopPadding
            width: iDialog.pInnerWidth - iDialog.pSize.headerLeftPadding - iDialog.pSize.headerRightPadding
            spacing: iDialog.pSize.headerHorizontalSpacing

            UiImage {
                readonly property string pAsset: iDialog.pDialogType === UiDialogWindow.DescriptiveNarrow
                                                 ? iDialog.pDialogHeaderImageSource
                                                 : iDialog.pDialogType === UiDialogWindow.Descriptive ? ""
                                                 : iDialog.pDialogImageSource
                visible: pAsset !== ""
                asset: pAsset
                extn: iDialog.pDialogType === UiDialogWindow.DescriptiveNarrow ? ".svg" : iDialog.pDialogImageExtn
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: iDialog.pSize.headerImageWidth
                Layout.preferredHeight: iDialog.pSize.headerImageHeight
                pImageWidth: iDialog.pSize.headerImageWidth
                pImageHeight: iDialog.pSize.headerImageHeight
            }
            Text {
                objectName: "title"
                Layout.fillWidth: true
                text: iDialog.pTitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: iDialog.pSize.titleFont
                color: iDialog.pColors.title
            }
            UiImageButton {
                objectName: "closeButton"
                visible: iDialog.pCloseBtnVisible
                asset: "CloseIcon"
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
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

    Item {
        id: iContent
        x: 1
        y: iHeader.y + iHeader.height
        width: iDialog.pInnerWidth
        height: implicitHeight
        implicitHeight: iContentRow.implicitHeight + iDialog.pSize.contentTopPadding + iDialog.pSize.contentBottomPadding

        RowLayout {
            id: iContentRow
            x: iDialog.pSize.contentLeftPadding
            y: iDialog.pSize.contentTopPadding
            width: iDialog.pInnerWidth - iDialog.pSize.contentLeftPadding - iDialog.pSize.contentRightPadding
            spacing: iDialog.pSize.contentHorizontalSpacing

            UiImage {
                visible: iDialog.pShowsSideImage
                asset: iDialog.pIsDescriptive ? iDialog.pDialogImageSource : ""
                extn: iDialog.pDialogImageExtn
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: iDialog.pSize.imageWidth
                Layout.preferredHeight: iDialog.pSize.imageHeight
                pImageWidth: iDialog.pSize.imageWidth
                pImageHeight: iDialog.pSize.imageHeight
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: iDialog.pSize.contentVerticalSpacing

                Text {
                    objectName: "centredTitle"
                    visible: iDialog.pIsCentred && text !== ""
                    Layout.fillWidth: true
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
                    Layout.fillWidth: true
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
                    Layout.fillWidth: true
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
                    Layout.fillWidth: true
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
                    Layout.fillWidth: true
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
                    Layout.fillWidth: true
                    sourceComponent: iDialog.pExtraContent
                }
                UiCheckBox {
                    objectName: "checkBox"
                    visible: text !== ""
                    Layout.fillWidth: !iDialog.pIsCentred
                    Layout.alignment: iDialog.pIsCentred ? Qt.AlignHCenter : Qt.AlignLeft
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
        implicitHeight: pCount > 0 ? iGrid.implicitHeight + iDialog.pSize.footerTopPadding + iDialog.pSize.footerBottomPadding : 0

        GridLayout {
            id: iGrid
            objectName: "buttonRow"
            readonly property bool pVertical: iFooter.pVertical
            x: pVertical ? iFooter.pLeft
                         : iDialog.pDialogType === UiDialogWindow.Graphic ? iFooter.pLeft + (iFooter.pAvailable - implicitWidth) / 2
                         : iFooter.pLeft + iFooter.pAvailable - implicitWidth
            y: iDialog.pSize.footerTopPadding
            width: pVertical ? iFooter.pAvailable : implicitWidth
            columns: pVertical ? 1 : Math.max(1, iFooter.pCount)
            layoutDirection: pVertical ? Qt.LeftToRight : Qt.RightToLeft
            columnSpacing: iDialog.pSize.footerHorizontalSpacing
            rowSpacing: iDialog.pSize.footerVerticalSpacing

            Repeater {
                id: iRepeater
                model: iDialog.pButtons
                delegate: UiButton {
                    objectName: "dialogButton" + index
                    readonly property real pEqualWidth: (iFooter.pAvailable - iDialog.pSize.footerHorizontalSpacing * (iFooter.pCount - 1))
                                                        / Math.max(1, iFooter.pCount)
                    pSize: modelData.pSize ? modelData.pSize : UiTheme.buttons.sizes.medium
                    pColor: modelData.pColor ? modelData.pColor : UiTheme.buttons.colors.accent
                    text: modelData.pText
                    Layout.fillWidth: iGrid.pVertical
                    readonly property real pWantedWidth: modelData.pWidth > 0 ? modelData.pWidth : implicitWidth
                    Layout.preferredWidth: iGrid.pVertical ? -1
                                           : iDialog.pDialogType === UiDialogWindow.Graphic ? Math.min(pEqualWidth, pWantedWidth)
                                           : pWantedWidth
                    Layout.alignment: Qt.AlignVCenter
                    onClicked: modelData.clicked()
                }
            }
        }
    }
}
