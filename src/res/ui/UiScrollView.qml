// A scroll view with thin bars along its right and bottom edges, shown while the content is larger
// than the view and the pointer is over it. Each bar reports its active state (dragged or scrolled)
// to uiBackend.pFlickableMoving, which closes error bubbles while the page moves.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Templates 2.15 as T

T.ScrollView {
    id: iView

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    hoverEnabled: true

    function fReportMoving(active) {
        if (typeof uiBackend !== "undefined" && uiBackend !== null)
            uiBackend.pFlickableMoving = active
    }

    ScrollBar.vertical: UiScrollBar {
        parent: iView
        x: iView.mirrored ? 0 : iView.width - width
        y: iView.topPadding
        height: iView.availableHeight
        policy: iView.contentHeight > iView.availableHeight && iView.hovered ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        onActiveChanged: iView.fReportMoving(active)
    }

    ScrollBar.horizontal: UiScrollBar {
        parent: iView
        x: iView.leftPadding
        y: iView.height - height
        width: iView.availableWidth
        policy: iView.contentWidth > iView.availableWidth && iView.hovered ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        onActiveChanged: iView.fReportMoving(active)
    }
}
