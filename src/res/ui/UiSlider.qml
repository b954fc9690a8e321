// A slider in the theme's colours: an optional header row (selected value at the left, recommended
// value at the right), the track with its filled part and a round handle, and optionally the range
// (from, to) below.
import QtQuick 2.15
import QtQuick.Controls 2.15

Slider {
    id: iSlider

    property QtObject pSize
    property QtObject pColor: UiTheme.sliders.colors.accent
    property string pRecommendedValueText: ""
    property string pSelectedValueText: ""
    property bool pRangeValueVisibility: false

    readonly property bool pHeaderShown: pSelectedValueText !== "" || pRecommendedValueText !== ""

    padding: 0
    background: Item {}
    implicitWidth: 200
    implicitHeight: iContent.implicitHeight

    handle: Rectangle {
        x: iSlider.leftPadding + iSlider.visualPosition * (iSlider.availableWidth - width)
        y: iSlider.pHeaderShown ? iHeader.height : 0
        width: iSlider.pSize.handleWidth
        height: iSlider.pSize.handleHeight
        radius: width / 2
        border.width: 2
        border.color: iSlider.pColor.handleBorder
        color: iSlider.enabled ? iSlider.pColor.handleBackground : iSlider.pColor.handleBackgroundDisabled
    }

    contentItem: Column {
        id: iContent
        leftPadding: 2
        rightPadding: 2

        Item {
            id: iHeader
            visible: iSlider.pHeaderShown
            width: iContent.width - 4
            height: visible ? Math.max(iSelected.implicitHeight, iRecommended.implicitHeight) : 0

            Text {
                id: iSelected
                visible: iSlider.pSelectedValueText !== ""
                anchors.left: parent.left
                text: iSlider.pSelectedValueText
                textFormat: Text.PlainText
                font: iSlider.pSize.selectedValueFont
                color: iSlider.pColor.selectedValue
            }
            Text {
                id: iRecommended
                visible: iSlider.pRecommendedValueText !== ""
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                text: iSlider.pRecommendedValueText
                textFormat: Text.PlainText
                font: iSlider.pSize.recommendedValueFont
                color: iSlider.pColor.recommendedValue
            }
        }

        Item {
            width: iContent.width - 4
            height: iSlider.pSize.handleHeight

            Rectangle {
                id: iTrack
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                height: iSlider.pSize.sliderHeight
                color: iSlider.enabled ? iSlider.pColor.sliderBackground : iSlider.pColor.sliderBackgroundDisabled

                Rectangle {
                    width: iSlider.visualPosition * iTrack.width
                    height: parent.height
                    color: iSlider.enabled ? iSlider.pColor.sliderFill : iSlider.pColor.sliderFillDisabled
                }
            }
        }

        Item {
            visible: iSlider.pRangeValueVisibility
            width: iContent.width - 4
            height: visible ? iFrom.implicitHeight : 0

            Text {
                id: iFrom
                anchors.left: parent.left
                text: iSlider.from
                font: iSlider.pSize.rangeValueFont
                color: iSlider.pColor.rangeValue
            }
            Text {
                anchors.right: parent.right
                text: iSlider.to
                font: iSlider.pSize.rangeValueFont
                color: iSlider.pColor.rangeValue
            }
        }
    }
}
