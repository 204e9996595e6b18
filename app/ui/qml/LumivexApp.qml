import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The application root: dark theme with cyan marking selection and primary actions,
// Material's upper-casing off (it ignores Turkish rules: "i" would become "I", not "İ").
Pane {
    id: app

    readonly property string title: "Lumivex"

    anchors.fill: parent
    padding: 0
    font.capitalization: Font.MixedCase
    Material.theme: Material.Dark
    Material.accent: Material.Cyan

    HomeScreen {
        anchors.fill: parent
    }
}
