import QtQml
import QtQuick
import QtQuick.Controls

// The receiver tab's page. Until the receiver screen exists it shows the tab's title.
Pane {
    LoggingCategory {
        id: log
        name: "lumivex.ui"
    }

    Label {
        anchors.centerIn: parent
        text: "Alıcı (TV / Ekran)"
        font.pixelSize: 28
    }

    Component.onCompleted: console.info(log, "page built: receiver")
    Component.onDestruction: console.info(log, "page destroyed: receiver")
}
