// The "About" page: the product, its version and the instance's Android, the update check, the
// support addresses and the legal notice. The addresses and the notice are build settings
// (PlrAboutInfo.js). Texts from the cloud's update answer are shown as plain text, and its links are
// opened only when they are http or https addresses.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import "PlrAboutInfo.js" as PlrAboutInfo

UiSettingPage {
    id: iPage
    objectName: "aboutSettings"

    readonly property string pProduct: uiBackend.productName
    readonly property var pImageTrait: uiBackend.getImageTrait(plrBackend.getVmName())
    // "idle", "checking", "latest", "available" or "failed".
    property string pUpdateState: "idle"
    property string pNewVersion: ""
    property string pChangelogUrl: ""
    property string pDownloadUrl: ""

    function fIsWebAddress(url) {
        return /^https?:\/\/[^\s]+$/i.test(url)
    }
    function fOpenWebAddress(url) {
        if (fIsWebAddress(url))
            Qt.openUrlExternally(url)
        else
            console.warn("PlrAboutSetting: not a web address: " + url)
    }

    function fCheckForUpdate() {
        pUpdateState = "checking"
        plrBackend.checkForUpdate()
    }

    // The cloud's answer to checkForUpdate: an error code and the JSON body.
    function fCheckForUpdateCallback(error, body) {
        var answer = null
        if (error === 0) {
            try {
                answer = JSON.parse(body)
            } catch (e) {
                answer = null
            }
        }
        if (!answer || typeof answer !== "object") {
            pUpdateState = "failed"
            return
        }
        if (String(answer.update_available).toLowerCase() !== "true") {
            pUpdateState = "latest"
            return
        }
        var details = answer.update_details && typeof answer.update_details === "object" ? answer.update_details : {}
        pNewVersion = details.client_version !== undefined ? String(details.client_version) : ""
        pChangelogUrl = details.detailed_changelogs_url !== undefined ? String(details.detailed_changelogs_url) : ""
        pDownloadUrl = details.download_url !== undefined ? String(details.download_url) : ""
        pUpdateState = "available"
    }

    pTitle: qsTr("About")
    Component.onCompleted: {
        // Nothing here is saved.
        pSaveButton.visible = false
        pCompLoaded = true
    }

    component LinkRow: RowLayout {
        id: iLink
        property string pLabel: ""
        property string pText: ""
        property string pName: ""
        signal clicked()
        spacing: 8
        Text {
            visible: iLink.pLabel !== ""
            text: iLink.pLabel
            textFormat: Text.PlainText
            font: UiTheme.fonts.bodyMedium
            color: UiTheme.colors.primary30
        }
        Text {
            objectName: iLink.pName
            text: iLink.pText
            textFormat: Text.PlainText
            font: UiTheme.fonts.bodyMedium
            color: iLinkArea.containsMouse ? UiTheme.colors.accentHover : UiTheme.colors.accentNormal
            MouseArea {
                id: iLinkArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: iLink.clicked()
            }
        }
    }

    UiSettingSection {
        pHeading: iPage.pProduct

        Text {
            objectName: "versionText"
            Layout.fillWidth: true
            text: qsTr("Version %1").arg(plrBackend.version)
            textFormat: Text.PlainText
            font: UiTheme.fonts.bodyLarge
            color: UiTheme.colors.primary20
        }
        Text {
            objectName: "androidText"
            Layout.fillWidth: true
            visible: iPage.pImageTrait !== null
            text: iPage.pImageTrait ? qsTr("Android %1").arg(iPage.pImageTrait.shortDisplayName) : ""
            textFormat: Text.PlainText
            font: UiTheme.fonts.bodyLarge
            color: UiTheme.colors.primary20
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 16
            UiButton {
                objectName: "checkForUpdates"
                visible: iPage.pUpdateState !== "available"
                enabled: iPage.pUpdateState !== "checking"
                opacity: enabled ? 1.0 : 0.4
                pSize: UiTheme.buttons.sizes.medium
                pColor: UiTheme.buttons.colors.tertiary
                text: iPage.pUpdateState === "checking" ? qsTr("Checking") : qsTr("Check for updates")
                onClicked: iPage.fCheckForUpdate()
            }
            Text {
                objectName: "updateStatus"
                Layout.fillWidth: true
                visible: text !== ""
                text: iPage.pUpdateState === "latest" ? qsTr("You are on the latest version")
                    : iPage.pUpdateState === "failed" ? qsTr("Could not check for updates. Please try again later.")
                    : iPage.pUpdateState === "available" ? qsTr("%1 available").arg(iPage.pNewVersion)
                    : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: UiTheme.fonts.bodyLarge
                color: iPage.pUpdateState === "failed" ? UiTheme.colors.warning : UiTheme.colors.primary10
            }
        }
        RowLayout {
            visible: iPage.pUpdateState === "available"
            spacing: 16
            UiButton {
                objectName: "downloadUpdate"
                enabled: iPage.fIsWebAddress(iPage.pDownloadUrl)
                opacity: enabled ? 1.0 : 0.4
                pSize: UiTheme.buttons.sizes.medium
                pColor: UiTheme.buttons.colors.accent
                text: qsTr("Download Update")
                onClicked: iPage.fOpenWebAddress(iPage.pDownloadUrl)
            }
            LinkRow {
                pName: "moreInfo"
                visible: iPage.fIsWebAddress(iPage.pChangelogUrl)
                pText: qsTr("More info")
                onClicked: iPage.fOpenWebAddress(iPage.pChangelogUrl)
            }
        }
    }

    UiSettingSection {
        pHeading: qsTr("Important links")

        LinkRow {
            pLabel: qsTr("Support e-mail:")
            pText: PlrAboutInfo.support_email
            pName: "supportEmail"
            onClicked: uiBackend.openEmail(PlrAboutInfo.support_email)
        }
        LinkRow {
            pLabel: qsTr("Support page:")
            pText: PlrAboutInfo.support_url
            pName: "supportPage"
            onClicked: iPage.fOpenWebAddress(PlrAboutInfo.support_url)
        }
        LinkRow {
            pLabel: qsTr("Web site:")
            pText: PlrAboutInfo.website_url
            pName: "webSite"
            onClicked: iPage.fOpenWebAddress(PlrAboutInfo.website_url)
        }
    }

    UiSettingSection {
        pHeading: qsTr("About and other info")

        UiSettingNote {
            objectName: "legalNotice"
            text: PlrAboutInfo.legal_notice
        }
        LinkRow {
            pName: "termsOfUse"
            pText: qsTr("Terms of use")
            onClicked: uiBackend.openHelpArticle("terms_of_use")
        }
    }
}
