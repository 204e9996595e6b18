import QtQml
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The app bar with the two role tabs over the tab body. A tab's page exists only while
// its tab is shown: leaving a tab destroys its page, returning builds it anew.
Page {
    id: home

    readonly property var pages: [receiverPage, senderPage]

    padding: 0
    Material.background: "#303030"
    Accessible.role: Accessible.Pane
    Accessible.name: "Lumivex"

    header: Column {
        ToolBar {
            width: parent.width
            Material.background: "#212121"
            Material.elevation: 0

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                spacing: 12

                Image {
                    source: "icons/cast.svg"
                    sourceSize: Qt.size(24, 24)
                    Accessible.ignored: true
                }
                Label {
                    text: "Lumivex"
                    font.bold: true
                    font.pixelSize: 20
                    Layout.fillWidth: true
                }
            }
        }

        // The tab controller: two tabs, the receiver's selected at start.
        TabBar {
            id: tabController
            width: parent.width
            currentIndex: 0
            Material.background: "#212121"

            Repeater {
                model: [
                    { text: "Alıcı (TV / Ekran)", icon: "icons/tv.svg" },
                    { text: "Gönderici (Ekran Paylaş)", icon: "icons/screen_share.svg" }
                ]

                TabButton {
                    required property var modelData
                    required property int index

                    text: modelData.text
                    icon.source: modelData.icon
                    display: AbstractButton.TextUnderIcon
                    font.capitalization: Font.MixedCase
                    Accessible.name: text
                    Accessible.onPressAction: tabController.setCurrentIndex(index)
                }
            }

            onCurrentIndexChanged: body.show(currentIndex)
        }
    }

    StackView {
        id: body

        property int shownIndex: 0

        // Replacing the page slides towards the chosen tab; StackView destroys the page
        // that was left once the slide completes.
        function show(index) {
            if (index === shownIndex)
                return
            const operation = index > shownIndex ? StackView.PushTransition : StackView.PopTransition
            shownIndex = index
            replace(null, home.pages[index], {}, operation)
        }

        anchors.fill: parent
        initialItem: receiverPage
    }

    Component {
        id: receiverPage
        ReceiverView {}
    }

    Component {
        id: senderPage
        SenderView {}
    }
}
