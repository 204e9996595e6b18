import QtQml
import QtQuick
import QtQuick.Controls

// The sender tab's page. Until the sender screen exists it shows the tab's title.
Pane {
    LoggingCategory {
        id: log
        name: "lumivex.ui"
    }

    Label {
        anchors.centerIn: parent
        text: "Gönderici (Ekran Paylaş)"
        font.pixelSize: 28
    }

    Component.onCompleted: console.info(log, "page built: sender")
    Component.onDestruction: console.info(log, "page destroyed: sender")
}
