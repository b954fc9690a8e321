// One banner slot beside the render area: the ad page in a web view that never navigates (a link or a
// new window is the ad's click, opened by the player), loads only http and https pages, refuses
// permissions and downloads, and reaches the player through the web channel object "GmApi".
import QtQuick 2.15
import QtWebEngine 1.10
import QtWebChannel 1.0
import PlrGmApi 1.0

Rectangle {
    id: iSlot
    objectName: "adSlot"
    property string pWebViewUrl: "about:blank"
    property int pAdWidth: -1
    property int pAdHeight: -1
    property alias pWebView: iWebView
    signal closeAdBtnClicked()

    color: UiTheme.colors.black
    border.width: 4
    border.color: UiTheme.colors.primary60

    function runJavaScriptMethod(method) {
        if (iWebView)
            iWebView.runJavaScript(method)
    }
    function fIsWebPage(url) {
        var text = String(url)
        return text.indexOf("http://") === 0 || text.indexOf("https://") === 0
    }

    GmApi {
        id: iGmApi
        WebChannel.id: "GmApi"
    }
    WebChannel {
        id: iChannel
        registeredObjects: [iGmApi]
    }

    WebEngineView {
        id: iWebView
        objectName: "adWebView"
        anchors.fill: parent
        anchors.margins: 4
        url: iSlot.fIsWebPage(iSlot.pWebViewUrl) ? iSlot.pWebViewUrl : "about:blank"
        webChannel: iChannel
        // The page is drawn at its own size, scaled to fit the slot less its border and margins.
        zoomFactor: iSlot.pAdWidth > 0 && iSlot.pAdHeight > 0
                    ? Math.max(0.25, Math.min(5, Math.min((iSlot.width - adsBackend.horizontalAdOffset) / iSlot.pAdWidth,
                                                          (iSlot.height - adsBackend.verticalAdOffset) / iSlot.pAdHeight)))
                    : 1
        settings.javascriptEnabled: true
        settings.showScrollBars: false
        settings.javascriptCanOpenWindows: true
        settings.playbackRequiresUserGesture: true
        userScripts: [
            WebEngineScript {
                name: "qwebchannel"
                sourceUrl: "qrc:///qtwebchannel/qwebchannel.js"
                injectionPoint: WebEngineScript.DocumentCreation
                worldId: WebEngineScript.MainWorld
            }
        ]

        onNavigationRequested: function(request) {
            if (request.navigationType === WebEngineNavigationRequest.LinkClickedNavigation) {
                console.info("WebView :: onNavigationRequested clicked url = " + request.url)
                request.action = WebEngineNavigationRequest.IgnoreRequest
                adsBackend.onAdClicked(String(request.url))
            } else if (!iSlot.fIsWebPage(request.url) && String(request.url) !== "about:blank") {
                request.action = WebEngineNavigationRequest.IgnoreRequest
            }
        }
        onNewViewRequested: function(request) {
            console.info("WebView :: onNewViewRequested clicked url = " + request.requestedUrl)
            adsBackend.onAdClicked(String(request.requestedUrl))
        }
        onFeaturePermissionRequested: function(securityOrigin, feature) {
            grantFeaturePermission(securityOrigin, feature, false)
        }
        onJavaScriptConsoleMessage: function(level, message, lineNumber, sourceID) {
            console.debug("JS: message: " + message)
        }
        Connections {
            target: iWebView.profile
            function onDownloadRequested(download) { download.cancel() }
        }
    }
}
